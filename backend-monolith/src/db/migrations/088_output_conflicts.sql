-- Conflicts found between an output draft and the user's earlier insights, decisions or
-- outputs. Kept apart from session conflicts; dismissed when their output is deleted.

CREATE TABLE output_conflict (
    conflict_id TEXT PRIMARY KEY,
    output_id TEXT NOT NULL REFERENCES document(doc_id) ON DELETE CASCADE,
    output_version_id TEXT NOT NULL,
    conflict_type TEXT NOT NULL CHECK (conflict_type IN ('output_vs_memory', 'output_vs_decision', 'output_vs_past_output')),
    source_kind TEXT NOT NULL CHECK (source_kind IN ('memory', 'decision', 'past_output')),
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

CREATE UNIQUE INDEX idx_output_conflict_output_signature ON output_conflict(output_id, signature);
CREATE INDEX idx_output_conflict_output_status ON output_conflict(output_id, status);
