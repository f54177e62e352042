-- Bounds of a dynamic loop's requested delay, and a token budget summed
-- from token_usage since the loop started (0 means no limit). The interval
-- defaults form a band around the usual fixed interval of 300 s, so rows
-- that never set them stay valid.

ALTER TABLE loops ADD COLUMN min_interval_secs INTEGER NOT NULL DEFAULT 10;
ALTER TABLE loops ADD COLUMN max_interval_secs INTEGER NOT NULL DEFAULT 3600;
ALTER TABLE loops ADD COLUMN max_total_tokens INTEGER NOT NULL DEFAULT 500000;
