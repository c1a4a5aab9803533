-- Documents of type output: the doc_type check of migration 001 already allows 'output'.
-- The output list pages a vault's documents newest created first.
CREATE INDEX idx_document_vault_created ON document(vault_id, created_at);
