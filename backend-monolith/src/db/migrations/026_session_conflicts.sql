-- Contradictions found in a think session: between the session and earlier insights or
-- decisions, or between two statements of the same session. One row per signature and
-- session, so a repeated detection of the same pair inserts nothing.

CREATE TABLE session_conflict (
    conflict_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES document(doc_id) ON DELETE CASCADE,
    conflict_type TEXT NOT NULL CHECK (conflict_type IN ('session_vs_past', 'within_session')),
    summary TEXT NOT NULL,
    evidence_a_json TEXT NOT NULL,
    evidence_b_json TEXT NOT NULL,
    coaching_json TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'resolved', 'dismissed', 'deferred')),
    resolution_json TEXT,
    signature TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_conflict_session_status ON session_conflict(session_id, status);
CREATE UNIQUE INDEX idx_conflict_session_signature ON session_conflict(session_id, signature);
