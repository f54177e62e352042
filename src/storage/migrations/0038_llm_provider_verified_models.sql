-- Models that answered a live connectivity probe, as a JSON array. NULL
-- means never probed and the model picker offers the whole models list.

ALTER TABLE llm_providers ADD COLUMN verified_models TEXT;
