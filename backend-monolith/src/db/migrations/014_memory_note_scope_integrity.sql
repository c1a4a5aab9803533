-- Memory note scope integrity: one memory per memory note, so that migration 72 makes at
-- most one insight of each note.
CREATE UNIQUE INDEX idx_memory_doc ON memory(doc_id);
