-- Makes a session's token sum since a point in time a range scan (the loop
-- token budget needs it). Rows without a session are left out.

CREATE INDEX IF NOT EXISTS ix_token_usage_session_ts ON token_usage (session_id, ts) WHERE session_id IS NOT NULL;
