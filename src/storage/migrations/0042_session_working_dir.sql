-- Per-session workspace root of the coding tools (an absolute path on the
-- server). NULL or empty keeps the global default.

ALTER TABLE sessions ADD COLUMN working_dir TEXT;
