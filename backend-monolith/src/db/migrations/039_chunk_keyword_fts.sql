-- The chunks of document versions and their full-text twin rows.

CREATE TABLE chunk (
    chunk_id TEXT PRIMARY KEY,
    doc_version_id TEXT NOT NULL REFERENCES document_version(doc_version_id),
    ordinal INTEGER NOT NULL,
    start_offset INTEGER NOT NULL,
    end_offset INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    language_code TEXT NOT NULL DEFAULT 'en',
    token_count_est INTEGER,
    text_preview TEXT
);

CREATE INDEX idx_chunk_doc_version ON chunk(doc_version_id);

CREATE VIRTUAL TABLE chunk_fts USING fts5(
    chunk_id UNINDEXED,
    doc_version_id UNINDEXED,
    doc_id UNINDEXED,
    vault_id UNINDEXED,
    doc_type UNINDEXED,
    language_code UNINDEXED,
    title,
    body,
    tokenize = 'unicode61 remove_diacritics 2'
);

-- The rowid of every chunk_fts row, by version: the keyword rows of a version are
-- replaced and deleted by rowid (a search by an UNINDEXED column reads the whole table).
CREATE TABLE chunk_fts_row (
    fts_rowid INTEGER PRIMARY KEY,
    doc_version_id TEXT NOT NULL REFERENCES document_version(doc_version_id),
    chunk_id TEXT NOT NULL
);

CREATE INDEX idx_chunk_fts_row_version ON chunk_fts_row(doc_version_id);
