-- One JSON settings object per key (read by the skills service), and the
-- skills that agents propose for the owner's approval.

CREATE TABLE tenant_settings (
    tenant_id TEXT PRIMARY KEY,
    settings TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE TABLE skill_proposals (
    id TEXT PRIMARY KEY,
    proposed_by TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    version TEXT NOT NULL,
    manifest_json TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'rejected', 'installed')),
    reason TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    decided_at TEXT,
    decided_by TEXT,
    UNIQUE (name, version)
);

CREATE INDEX skill_proposals_status_idx ON skill_proposals (status);
CREATE INDEX skill_proposals_created_idx ON skill_proposals (created_at DESC);
