-- Outcome telemetry: the value an agent's work delivered. kind and unit are
-- checked by the outcomes service, not here; metadata is a JSON object.

CREATE TABLE agent_outcomes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT,
    agent_name TEXT NOT NULL,
    kind TEXT NOT NULL,
    value REAL NOT NULL,
    unit TEXT,
    description TEXT,
    attributed_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    metadata TEXT DEFAULT '{}'
);

CREATE INDEX outcomes_kind_time ON agent_outcomes (kind, attributed_at);
