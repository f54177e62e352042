-- Team names become unique among active teams only, so archiving a team
-- frees its name. SQLite cannot drop a table-level UNIQUE in place, so the
-- table is rebuilt; ids and values are carried over unchanged. The runner
-- wraps this in its transaction and checks foreign keys before commit.

PRAGMA defer_foreign_keys = ON;

CREATE TABLE expert_teams_rebuilt (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    lead_persona_id TEXT NOT NULL REFERENCES personas(id) ON DELETE RESTRICT,
    member_persona_ids TEXT NOT NULL,
    recommended_pack_slugs TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    archived BOOLEAN NOT NULL DEFAULT FALSE,
    glossary_md TEXT
);

INSERT INTO expert_teams_rebuilt (id, name, description, lead_persona_id, member_persona_ids, recommended_pack_slugs, created_at, archived, glossary_md)
SELECT id, name, description, lead_persona_id, member_persona_ids, recommended_pack_slugs, created_at, archived, glossary_md
FROM expert_teams;

DROP TABLE expert_teams;

ALTER TABLE expert_teams_rebuilt RENAME TO expert_teams;

CREATE UNIQUE INDEX expert_teams_active_name_idx ON expert_teams (name) WHERE NOT archived;
