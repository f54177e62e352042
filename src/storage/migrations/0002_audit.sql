-- Append-only audit trail. Each row's hmac covers the previous row's hmac
-- and this row's fields; prev_hmac keeps the previous value for checking.

CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    resource TEXT,
    details TEXT,
    prev_hmac BLOB,
    hmac BLOB NOT NULL
);

CREATE INDEX ix_audit_ts ON audit_log (ts);
