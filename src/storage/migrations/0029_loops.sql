-- Session-scoped recurring agent turns. Ids are 16-byte UUID blobs.
-- expires_at is created_at plus ttl_secs, computed once at creation.

CREATE TABLE loops (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    prompt TEXT NOT NULL,
    pacing_kind TEXT NOT NULL DEFAULT 'fixed' CHECK (pacing_kind IN ('fixed', 'dynamic')),
    interval_secs INTEGER NOT NULL,
    max_ticks INTEGER NOT NULL DEFAULT 50,
    ttl_secs INTEGER NOT NULL DEFAULT 86400,
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'paused', 'budget_exhausted', 'done', 'cancelled', 'failed')),
    created_by TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    expires_at TEXT NOT NULL,
    next_tick_at TEXT NOT NULL,
    ticks_run INTEGER NOT NULL DEFAULT 0,
    consecutive_failures INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

-- The loop controller's boot replay scans the active loops.
CREATE INDEX loops_status_next_tick_idx ON loops (status, next_tick_at) WHERE status = 'active';

-- At most one live (active or paused) loop per session.
CREATE UNIQUE INDEX loops_one_live_per_session ON loops (session_id) WHERE status IN ('active', 'paused');
