-- Outputs (writing pieces) and their numbered versions.

CREATE TABLE output (
    doc_id TEXT PRIMARY KEY REFERENCES document(doc_id),
    output_type TEXT NOT NULL CHECK (output_type IN ('short', 'standard', 'deep')),
    title TEXT NOT NULL,
    goal TEXT,
    tags TEXT,
    status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'generating', 'complete')),
    source_session_id TEXT REFERENCES think_session(doc_id)
);

CREATE INDEX idx_output_type ON output(output_type);
CREATE INDEX idx_output_status ON output(status);
CREATE INDEX idx_output_source_session ON output(source_session_id);

CREATE TABLE output_version (
    version_id TEXT PRIMARY KEY,
    output_doc_id TEXT NOT NULL REFERENCES output(doc_id),
    version_number INTEGER NOT NULL DEFAULT 1,
    outline_json TEXT,
    body TEXT,
    citations_json TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    model_id TEXT,
    prompt_version TEXT,
    metadata_json TEXT,
    UNIQUE (output_doc_id, version_number)
);

CREATE INDEX idx_output_version_doc ON output_version(output_doc_id);
