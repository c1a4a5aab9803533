-- Compiled knowledge: a note of kind 'compiled_knowledge' that the system wrote from
-- sessions and sources, with its publication status ('draft', 'needs_review' or
-- 'published') and the think sessions and source documents it links (JSON arrays of
-- document ids). Migration 72 turns every such note into an insight and drops the table;
-- it keeps only what that migration reads.
CREATE TABLE compiled_knowledge (
    doc_id TEXT PRIMARY KEY REFERENCES document(doc_id),
    status TEXT NOT NULL DEFAULT 'draft',
    linked_session_ids TEXT,
    linked_source_ids TEXT
);
