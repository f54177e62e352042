-- JSON array of tags (role/planner, role/worker, role/critic, domain/...).
-- NULL and '[]' both mean untagged.

ALTER TABLE personas ADD COLUMN tags TEXT;
