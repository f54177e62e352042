-- Webhook tokens are kept as SHA-256 hex digests with a short display
-- prefix of the plaintext. SQL has no SHA-256, so rows written earlier are
-- rewritten by the server at start-up; this only adds the column.

ALTER TABLE scheduler_webhook_tokens ADD COLUMN token_prefix TEXT;
