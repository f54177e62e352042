-- Optional grouping of sessions, outcomes, installed packs and policies.
-- A NULL workspace_id means no workspace; deleting one ungroups its rows.

CREATE TABLE workspaces (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    archived BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    UNIQUE (name)
);

ALTER TABLE sessions ADD COLUMN workspace_id TEXT REFERENCES workspaces(id) ON DELETE SET NULL;
CREATE INDEX sessions_workspace_idx ON sessions (workspace_id);

ALTER TABLE agent_outcomes ADD COLUMN workspace_id TEXT REFERENCES workspaces(id) ON DELETE SET NULL;
CREATE INDEX agent_outcomes_workspace_idx ON agent_outcomes (workspace_id);

ALTER TABLE installed_skill_packs ADD COLUMN workspace_id TEXT REFERENCES workspaces(id) ON DELETE SET NULL;
CREATE INDEX installed_skill_packs_workspace_idx ON installed_skill_packs (workspace_id);

ALTER TABLE hotl_policies ADD COLUMN workspace_id TEXT REFERENCES workspaces(id) ON DELETE SET NULL;
CREATE INDEX hotl_policies_workspace_idx ON hotl_policies (workspace_id);
