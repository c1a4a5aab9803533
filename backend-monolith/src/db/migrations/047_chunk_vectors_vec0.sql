-- The vector index of chunks (sqlite-vec), and the record of which chunk has a vector,
-- from which model and of which real dimension.

CREATE VIRTUAL TABLE chunk_vectors USING vec0(
    chunk_id TEXT,
    embedding float[1536],
    doc_version_id TEXT,
    vault_id TEXT,
    doc_type TEXT,
    language_code TEXT,
    project_id TEXT,
    +text TEXT
);

-- vector_rowid is the rowid of the chunk's row in chunk_vectors, NULL once that row has
-- been removed: vectors are deleted and updated by rowid (vec0 finds rows by its metadata
-- columns only by reading the whole table).
CREATE TABLE vector_ref (
    vector_ref_id TEXT PRIMARY KEY,
    chunk_id TEXT NOT NULL REFERENCES chunk(chunk_id),
    point_id TEXT NOT NULL,
    embedding_model_id TEXT NOT NULL,
    embedding_dim INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    vector_rowid INTEGER
);

CREATE INDEX idx_vector_ref_chunk ON vector_ref(chunk_id);
CREATE INDEX idx_vector_ref_vector_rowid ON vector_ref(vector_rowid);
