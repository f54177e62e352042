-- Agent personas and the persona attached to a session (at most one).
-- tool_allowlist is a JSON array of tool names: NULL allows every tool.

CREATE TABLE personas (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    system_prompt TEXT NOT NULL DEFAULT '',
    default_model TEXT,
    tool_allowlist TEXT,
    escalation_tier TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    archived BOOLEAN NOT NULL DEFAULT FALSE,
    UNIQUE (name)
);

CREATE INDEX personas_active_name_idx ON personas (name) WHERE NOT archived;

CREATE TABLE session_personas (
    session_id TEXT NOT NULL PRIMARY KEY,
    persona_id TEXT NOT NULL REFERENCES personas(id) ON DELETE RESTRICT,
    attached_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE INDEX session_personas_persona_idx ON session_personas (persona_id);
