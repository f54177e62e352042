-- Optional Markdown glossary shared by a team, injected into its turns.
-- Its size limit is enforced where it is written.

ALTER TABLE expert_teams ADD COLUMN glossary_md TEXT;
