-- Language-model backends the router is built from. models and
-- default_for_models are JSON arrays of model ids; a lower fallback_order
-- is tried first. api_key_env names an environment variable, never a key.

CREATE TABLE llm_providers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    endpoint TEXT NOT NULL,
    models TEXT NOT NULL DEFAULT '[]',
    default_for_models TEXT NOT NULL DEFAULT '[]',
    fallback_order INTEGER NOT NULL DEFAULT 100,
    api_key_env TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE UNIQUE INDEX ux_llm_providers_name ON llm_providers (name);
CREATE INDEX ix_llm_providers_fallback ON llm_providers (fallback_order);
