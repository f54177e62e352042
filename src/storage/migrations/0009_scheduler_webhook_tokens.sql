-- Tokens that authenticate the scheduler's webhook routes, one route each.

CREATE TABLE scheduler_webhook_tokens (
    token TEXT PRIMARY KEY,
    route_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    last_used_at TEXT
);

CREATE INDEX ix_scheduler_webhook_tokens_route ON scheduler_webhook_tokens (route_id);
