-- Memory entity links: the entities a memory was about. Migration 72 drops the table
-- without reading it (entity extraction finds the entities of the insight again), so it
-- keeps only the pair.
CREATE TABLE memory_entity_link (
    memory_id TEXT NOT NULL REFERENCES memory(memory_id),
    entity_id TEXT NOT NULL,
    PRIMARY KEY (memory_id, entity_id)
);
