-- Indexes on the reference columns that the clean-ups of versions and deleted documents
-- search (and through which SQLite checks every delete of a referenced row): anchors by
-- version and chunk, annotations by anchor and document, the transcript version of a
-- session, and the members of a vault.
CREATE INDEX IF NOT EXISTS idx_anchor_doc_version ON anchor(doc_version_id);
CREATE INDEX IF NOT EXISTS idx_anchor_chunk ON anchor(chunk_id);
CREATE INDEX IF NOT EXISTS idx_annotation_anchor ON annotation(anchor_id);
CREATE INDEX IF NOT EXISTS idx_annotation_target_doc ON annotation(target_doc_id);
CREATE INDEX IF NOT EXISTS idx_think_session_transcript_version ON think_session(transcript_version_id);
CREATE INDEX IF NOT EXISTS idx_user_vault_vault ON user_vault(vault_id);
-- The relation list pages a vault's relations newest first: walking this index in order
-- spares sorting (and counting the evidence of) every relation of the vault per page.
CREATE INDEX IF NOT EXISTS idx_relation_vault_created ON relation(vault_id, created_at);
