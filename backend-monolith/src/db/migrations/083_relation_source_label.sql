-- Relation source label: nothing to do here; the tables are created in their final form by migration 017.
-- The documents of a local vault's files are looked up (and each document delete is
-- checked) through this index.
CREATE INDEX IF NOT EXISTS idx_local_vault_file_hash_doc ON local_vault_file_hash(doc_id);
