-- The search index beside chunk_vectors, derived from it row for row and written in the
-- same transactions: chunk_vector_code holds a 2-bit code of each vector (what the
-- in-memory scan reads at start-up), chunk_vector_copy the vector itself with the fields a
-- hit carries (what the exact re-ranking reads by rowid, which chunk_vectors answers only
-- slowly). vector_rowid is the rowid of the vector's row in chunk_vectors.

CREATE TABLE chunk_vector_code (
    vector_rowid INTEGER PRIMARY KEY,
    vault_id TEXT NOT NULL,
    doc_type TEXT NOT NULL,
    project_id TEXT NOT NULL,
    code BLOB NOT NULL
);

CREATE TABLE chunk_vector_copy (
    vector_rowid INTEGER PRIMARY KEY,
    chunk_id TEXT NOT NULL,
    doc_version_id TEXT NOT NULL,
    vault_id TEXT NOT NULL,
    doc_type TEXT NOT NULL,
    language_code TEXT NOT NULL,
    project_id TEXT NOT NULL,
    text TEXT NOT NULL,
    embedding BLOB NOT NULL
);
