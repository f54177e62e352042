-- A key stored directly (sealed at rest) for providers registered through
-- the web interface. When set it takes precedence over api_key_env.

ALTER TABLE llm_providers ADD COLUMN api_key TEXT;
