-- Users of external IM platforms mapped to accounts, and external IM
-- conversations mapped to the sessions that carry them.
-- tenant_external_id is the IM workspace's own id, not an internal tenant.

CREATE TABLE im_identities (
    provider TEXT NOT NULL,
    tenant_external_id TEXT NOT NULL,
    user_external_id TEXT NOT NULL,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    PRIMARY KEY (provider, tenant_external_id, user_external_id)
);

CREATE INDEX ix_im_identities_user ON im_identities (user_id);

CREATE TABLE im_conversations (
    provider TEXT NOT NULL,
    tenant_external_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    PRIMARY KEY (provider, tenant_external_id, conversation_id)
);

CREATE INDEX ix_im_conversations_session ON im_conversations (session_id);
