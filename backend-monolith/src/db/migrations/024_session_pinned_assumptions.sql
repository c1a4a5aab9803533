-- Assumptions pinned to a think session: the statement with its status and origin, its
-- evidence references in order, and an audit row for every change (the assumption's JSON
-- before and after). Deletion is soft; nothing here is ever removed by the application.

CREATE TABLE session_pinned_assumption (
    assumption_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES document(doc_id) ON DELETE CASCADE,
    text TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'to_validate' CHECK (status IN ('to_validate', 'validated')),
    origin_type TEXT NOT NULL,
    origin_id TEXT NOT NULL,
    linked_entities_json TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT
);

CREATE INDEX idx_pins_session ON session_pinned_assumption(session_id, deleted_at);

CREATE TABLE session_pinned_assumption_evidence (
    evidence_id TEXT PRIMARY KEY,
    assumption_id TEXT NOT NULL REFERENCES session_pinned_assumption(assumption_id) ON DELETE CASCADE,
    source_type TEXT NOT NULL,
    source_id TEXT NOT NULL,
    chunk_id TEXT,
    doc_version_id TEXT,
    snippet_text TEXT NOT NULL,
    ordinal INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_pin_evidence_assumption ON session_pinned_assumption_evidence(assumption_id, ordinal);

CREATE TABLE session_pinned_assumption_edit (
    edit_id TEXT PRIMARY KEY,
    assumption_id TEXT NOT NULL REFERENCES session_pinned_assumption(assumption_id) ON DELETE CASCADE,
    actor_user_id TEXT,
    action TEXT NOT NULL,
    before_json TEXT,
    after_json TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_pin_edits_assumption ON session_pinned_assumption_edit(assumption_id, created_at DESC);
