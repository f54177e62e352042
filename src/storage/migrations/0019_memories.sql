-- Long-term memory with one embedding per row (little-endian f32 values,
-- no header), and one trace per recall. Similarity is computed by the
-- program over a scan; there is no vector index.

CREATE TABLE memories (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    content TEXT NOT NULL,
    content_embedding BLOB NOT NULL,
    tags TEXT NOT NULL DEFAULT '[]',
    ttl_at TEXT,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    last_recalled_at TEXT,
    recall_count INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX memories_kind_idx ON memories (kind);
CREATE INDEX memories_ttl_idx ON memories (ttl_at) WHERE ttl_at IS NOT NULL;

CREATE TABLE recall_traces (
    id TEXT PRIMARY KEY,
    session_id TEXT,
    query_embedding BLOB NOT NULL,
    memories_recalled TEXT NOT NULL DEFAULT '[]',
    recalled_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

CREATE INDEX recall_traces_recalled_at_idx ON recall_traces (recalled_at DESC);
CREATE INDEX recall_traces_session_idx ON recall_traces (session_id) WHERE session_id IS NOT NULL;
