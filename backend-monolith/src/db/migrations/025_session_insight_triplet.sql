-- The latest insight triplet of each think session (assumptions, tensions, next steps,
-- pain signals, a principle candidate) as JSON, with the model and provider that made it
-- and the note it was last saved into. Created here in its final form (migration 60 says
-- so for its provider_name column).

CREATE TABLE session_insight_triplet (
    session_id TEXT PRIMARY KEY REFERENCES document(doc_id) ON DELETE CASCADE,
    json_payload TEXT NOT NULL,
    generated_at TEXT NOT NULL,
    model_id TEXT,
    evidence_policy TEXT NOT NULL,
    saved_note_id TEXT,
    updated_at TEXT NOT NULL,
    provider_name TEXT DEFAULT NULL
);

CREATE INDEX idx_insights_session ON session_insight_triplet(session_id);
