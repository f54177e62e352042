-- Export watermark per named sink: the highest audit_log id sent to it.

CREATE TABLE audit_export_state (
    sink_name TEXT PRIMARY KEY,
    last_exported_id INTEGER NOT NULL DEFAULT 0,
    last_exported_at TEXT
);
