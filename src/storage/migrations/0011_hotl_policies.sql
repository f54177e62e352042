-- Human-on-the-loop budgets per scope, and the ledger the enforcer sums
-- within a policy's rolling window. Policy ids are 16-byte UUID blobs.

CREATE TABLE hotl_policies (
    id TEXT PRIMARY KEY,
    scope TEXT NOT NULL,
    window_seconds INTEGER NOT NULL,
    max_count INTEGER,
    max_usd REAL,
    escalate_to TEXT,
    created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE INDEX hotl_policies_scope ON hotl_policies (scope);

CREATE TABLE hotl_usage_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scope TEXT NOT NULL,
    amount REAL NOT NULL,
    escalated BOOLEAN DEFAULT FALSE,
    occurred_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE INDEX hotl_usage_scope_time ON hotl_usage_log (scope, occurred_at);
