-- Outbound authentication settings of an MCP server (JSON), and the OAuth
-- tokens held for it, one row per server.

ALTER TABLE mcp_servers ADD COLUMN auth TEXT;

CREATE TABLE mcp_oauth_tokens (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL REFERENCES mcp_servers(id) ON DELETE CASCADE,
    access_token TEXT NOT NULL,
    refresh_token TEXT,
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    UNIQUE (server_id)
);

CREATE INDEX ix_mcp_oauth_tokens_server ON mcp_oauth_tokens (server_id);
