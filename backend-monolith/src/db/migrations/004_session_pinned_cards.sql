-- Documents pinned to a think session, and the messages of think sessions.

CREATE TABLE session_pinned_card (
    session_id TEXT NOT NULL REFERENCES document(doc_id),
    doc_id TEXT NOT NULL REFERENCES document(doc_id),
    pinned_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (session_id, doc_id)
);

CREATE INDEX idx_session_pinned_card_session ON session_pinned_card(session_id);
CREATE INDEX idx_session_pinned_card_doc ON session_pinned_card(doc_id);

CREATE TABLE think_session_message (
    message_id TEXT PRIMARY KEY,
    session_doc_id TEXT NOT NULL REFERENCES document(doc_id),
    role TEXT NOT NULL CHECK (role IN ('user', 'assistant', 'system')),
    content TEXT NOT NULL,
    referenced_card_ids TEXT,
    model_id TEXT,
    coaching_intent TEXT,
    coaching_question_text TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_think_session_message_session ON think_session_message(session_doc_id, created_at);
