-- Persona names become unique among active personas only, so archiving a
-- persona frees its name. The table is rebuilt as for expert teams; ids and
-- values (tags included) are carried over unchanged.

PRAGMA defer_foreign_keys = ON;

CREATE TABLE personas_rebuilt (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    system_prompt TEXT NOT NULL DEFAULT '',
    default_model TEXT,
    tool_allowlist TEXT,
    escalation_tier TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    archived BOOLEAN NOT NULL DEFAULT FALSE,
    tags TEXT
);

INSERT INTO personas_rebuilt (id, name, system_prompt, default_model, tool_allowlist, escalation_tier, created_at, archived, tags)
SELECT id, name, system_prompt, default_model, tool_allowlist, escalation_tier, created_at, archived, tags
FROM personas;

DROP TABLE personas;

ALTER TABLE personas_rebuilt RENAME TO personas;

CREATE UNIQUE INDEX personas_active_name_idx ON personas (name) WHERE NOT archived;
