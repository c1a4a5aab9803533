-- The message pages of a session: newest first by (created_at, message_id).

CREATE INDEX idx_think_session_message_session_created_id
    ON think_session_message(session_doc_id, created_at, message_id);
