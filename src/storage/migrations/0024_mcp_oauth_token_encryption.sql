-- The refresh token sealed at rest. At most one of refresh_token and
-- refresh_token_encrypted is set; the token writer keeps that rule because
-- SQLite cannot add such a constraint to an existing table.

ALTER TABLE mcp_oauth_tokens ADD COLUMN refresh_token_encrypted BLOB;
