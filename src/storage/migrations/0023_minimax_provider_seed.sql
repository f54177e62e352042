-- MiniMax is opt-in: no default models, last in the fallback order. An
-- existing row with this id or name is left alone.

INSERT INTO llm_providers (id, name, kind, endpoint, models, default_for_models, fallback_order, api_key_env, created_at, updated_at)
VALUES ('minimax-system', 'minimax', 'minimax', 'https://api.minimax.io', '["MiniMax-M1","MiniMax-M2","MiniMax-M2.5","MiniMax-M2.7","abab6.5-chat"]', '[]', 200, 'MINIMAX_API_KEY', (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')), (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')))
ON CONFLICT DO NOTHING;
