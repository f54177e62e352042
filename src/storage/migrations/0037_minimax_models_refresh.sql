-- Newer MiniMax models, MiniMax-M1 still first so the implicit default does
-- not change. A list the owner has edited is left alone.

UPDATE llm_providers
SET models = '["MiniMax-M1","MiniMax-M2","MiniMax-M2.1","MiniMax-M2.5","MiniMax-M2.7","MiniMax-M3","abab6.5-chat"]',
    updated_at = (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
WHERE id = 'minimax-system'
  AND models = '["MiniMax-M1","MiniMax-M2","MiniMax-M2.5","MiniMax-M2.7","abab6.5-chat"]';
