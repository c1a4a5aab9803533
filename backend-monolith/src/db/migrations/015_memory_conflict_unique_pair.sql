-- Memory conflicts: pairs of memories found to contradict each other, each pair once.
-- Migration 72 drops the table without reading it (conflicts between insights are found
-- again by the session conflict checks), so it keeps only the pair.
CREATE TABLE memory_conflict (
    memory_id_a TEXT NOT NULL REFERENCES memory(memory_id),
    memory_id_b TEXT NOT NULL REFERENCES memory(memory_id),
    UNIQUE (memory_id_a, memory_id_b)
);
