-- Installed skill packs. config is a JSON object of knob overrides.

CREATE TABLE installed_skill_packs (
    id TEXT PRIMARY KEY,
    pack_slug TEXT NOT NULL,
    version TEXT NOT NULL,
    config TEXT NOT NULL DEFAULT '{}',
    installed_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    UNIQUE (pack_slug)
);
