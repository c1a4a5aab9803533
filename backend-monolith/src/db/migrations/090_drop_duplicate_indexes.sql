-- Drop duplicate indexes: each of these holds the same keys as another index of its table,
-- or the first keys of one (which serves every lookup and order it served), and every
-- index costs a page write per inserted row. The planner takes the other index instead.
DROP INDEX IF EXISTS idx_entity_mention_doc_id;          -- = idx_entity_mention_doc (doc_id)
DROP INDEX IF EXISTS idx_entity_mention_entity_id;       -- = idx_entity_mention_entity (entity_id)
DROP INDEX IF EXISTS idx_entity_mention_entity;          -- first key of uq_entity_mention_entity_doc
DROP INDEX IF EXISTS idx_entity_mention_entity_doc;      -- = uq_entity_mention_entity_doc (entity_id, doc_id)
DROP INDEX IF EXISTS idx_relation_evidence_relation_anchor;  -- = uq_relation_evidence_relation_anchor
DROP INDEX IF EXISTS idx_relation_evidence_relation;     -- first key of uq_relation_evidence_relation_anchor
DROP INDEX IF EXISTS idx_note_new_doc;                   -- = the primary key of note (doc_id)
DROP INDEX IF EXISTS idx_document_version_doc;           -- first key of UNIQUE (doc_id, version_number)
DROP INDEX IF EXISTS idx_job_status;                     -- first key of idx_job_not_before (status, not_before_ts)
DROP INDEX IF EXISTS idx_job_vault;                      -- first key of idx_job_vault_created (vault_id, created_at)
DROP INDEX IF EXISTS idx_document_new_vault;             -- first key of idx_document_vault_updated (vault_id, updated_at)
DROP INDEX IF EXISTS idx_document_new_type;              -- first key of idx_document_new_type_created (doc_type, created_at)
