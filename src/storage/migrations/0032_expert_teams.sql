-- Named compositions of personas with a lead, and the team attached to a
-- session (at most one). member_persona_ids is an ordered JSON array of
-- persona ids including the lead; only the lead has a foreign key.

CREATE TABLE expert_teams (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    lead_persona_id TEXT NOT NULL REFERENCES personas(id) ON DELETE RESTRICT,
    member_persona_ids TEXT NOT NULL,
    recommended_pack_slugs TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    archived BOOLEAN NOT NULL DEFAULT FALSE,
    UNIQUE (name)
);

CREATE INDEX expert_teams_active_name_idx ON expert_teams (name) WHERE NOT archived;

CREATE TABLE session_teams (
    session_id TEXT NOT NULL PRIMARY KEY,
    team_id TEXT NOT NULL REFERENCES expert_teams(id) ON DELETE RESTRICT,
    attached_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE INDEX session_teams_team_idx ON session_teams (team_id);
