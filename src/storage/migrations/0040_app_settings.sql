-- Owner-level settings edited at run time that do not warrant a table of
-- their own. Values are JSON; an absent key means the built-in default.

CREATE TABLE app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
