-- Session reasoning snapshot: what the latest thought expansion of a think session found
-- (its sub-queries, kept evidence, tensions, open assumptions and thesis hints) as JSON,
-- one row per session. last_message_hash holds the hash of the expansion's query.

CREATE TABLE session_reasoning_snapshot (
    session_id TEXT PRIMARY KEY REFERENCES document(doc_id) ON DELETE CASCADE,
    snapshot_json TEXT NOT NULL,
    message_count INTEGER NOT NULL DEFAULT 0,
    last_message_hash TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_session_snapshot_session ON session_reasoning_snapshot(session_id);
