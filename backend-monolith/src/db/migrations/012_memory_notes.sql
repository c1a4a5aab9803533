-- Memory notes, as the program kept them before insights: a note of kind 'memory' with a
-- `memory` row, the memory's statements as numbered versions (each with the reasoning
-- behind it) and the evidence snippets of each version in order. Migration 72 turns every
-- memory note into an insight and drops these tables; they keep only what it reads:
--   memory          memory_id, doc_id (the note's document)
--   memory_version  the statement and reasoning of the version with the highest number
--   memory_evidence the snippets of that version, by ordinal
CREATE TABLE memory (
    memory_id TEXT PRIMARY KEY,
    doc_id TEXT NOT NULL REFERENCES document(doc_id)
);

CREATE TABLE memory_version (
    memory_version_id TEXT PRIMARY KEY,
    memory_id TEXT NOT NULL REFERENCES memory(memory_id),
    version_number INTEGER NOT NULL,
    statement TEXT,
    reasoning TEXT,
    UNIQUE (memory_id, version_number)
);

CREATE TABLE memory_evidence (
    memory_version_id TEXT NOT NULL REFERENCES memory_version(memory_version_id),
    ordinal INTEGER NOT NULL,
    snippet TEXT,
    PRIMARY KEY (memory_version_id, ordinal)
);
