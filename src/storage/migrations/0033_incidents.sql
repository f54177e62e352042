-- The self-healing pipeline: deduplicated alerts, root-cause analyses (the
-- newest one is in force) and repair attempts. Ids are 16-byte UUID blobs.

CREATE TABLE incidents (
    id TEXT PRIMARY KEY,
    source TEXT NOT NULL,
    external_id TEXT NOT NULL,
    title TEXT NOT NULL,
    severity TEXT NOT NULL CHECK (severity IN ('critical', 'high', 'medium', 'low')),
    project TEXT NOT NULL DEFAULT '',
    environment TEXT,
    occurred_at TEXT NOT NULL,
    raw_payload TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'analyzing', 'awaiting_approval', 'repairing', 'resolved', 'failed', 'dismissed')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

-- At most one live incident per alert; terminal rows leave the index so a
-- new alert after the resolution opens a fresh incident.
CREATE UNIQUE INDEX incidents_live_dedup_idx ON incidents (source, external_id) WHERE status NOT IN ('resolved', 'failed', 'dismissed');
CREATE INDEX incidents_status_idx ON incidents (status);

CREATE TABLE incident_rcas (
    id TEXT PRIMARY KEY,
    incident_id TEXT NOT NULL REFERENCES incidents(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL,
    summary TEXT NOT NULL,
    root_cause TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0,
    action_items TEXT NOT NULL DEFAULT '[]',
    raw_markdown TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE INDEX incident_rcas_incident_idx ON incident_rcas (incident_id);

CREATE TABLE incident_repairs (
    id TEXT PRIMARY KEY,
    incident_id TEXT NOT NULL REFERENCES incidents(id) ON DELETE CASCADE,
    rca_id TEXT NOT NULL REFERENCES incident_rcas(id) ON DELETE CASCADE,
    session_id TEXT NOT NULL,
    ok BOOLEAN NOT NULL,
    summary TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE INDEX incident_repairs_incident_idx ON incident_repairs (incident_id);
