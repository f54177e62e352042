-- MiniMax keys issued for the China region authenticate only against its
-- own host, so the seeded provider points there. An endpoint set by hand
-- is left alone.

UPDATE llm_providers
SET endpoint = 'https://api.minimaxi.com',
    updated_at = (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
WHERE id = 'minimax-system'
  AND endpoint = 'https://api.minimax.io';
