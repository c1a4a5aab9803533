-- The knowledge graph: entities, their aliases, relations between entities and the
-- anchors that are evidence of a relation.

CREATE TABLE entity (
    entity_id TEXT PRIMARY KEY,
    canonical_name TEXT NOT NULL,
    entity_type TEXT NOT NULL CHECK (entity_type IN ('person', 'organization', 'concept', 'place', 'event', 'work', 'technology', 'other')),
    vault_id TEXT NOT NULL REFERENCES vault(vault_id),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    revision INTEGER NOT NULL DEFAULT 1,
    is_hidden BOOLEAN NOT NULL DEFAULT 0,
    ds_kind TEXT NOT NULL DEFAULT 'thought' CHECK (ds_kind IN ('thought', 'question', 'session', 'source', 'note')),
    is_graph_anchor INTEGER NOT NULL DEFAULT 0,
    graph_anchored_at TEXT
);

CREATE INDEX idx_entity_vault ON entity(vault_id);
CREATE INDEX idx_entity_vault_canonical ON entity(vault_id, canonical_name COLLATE NOCASE);
CREATE INDEX idx_entity_revision ON entity(entity_id, revision);
CREATE INDEX idx_entity_is_hidden ON entity(vault_id, is_hidden);
CREATE INDEX idx_entity_graph_anchor ON entity(vault_id, is_graph_anchor, graph_anchored_at) WHERE is_graph_anchor = 1;

CREATE TABLE entity_alias (
    alias_id TEXT PRIMARY KEY,
    entity_id TEXT NOT NULL REFERENCES entity(entity_id),
    alias_text TEXT NOT NULL,
    language_code TEXT NOT NULL DEFAULT 'en',
    is_verified BOOLEAN NOT NULL DEFAULT 0
);

CREATE INDEX idx_entity_alias_entity_id ON entity_alias(entity_id);
CREATE INDEX idx_entity_alias_text ON entity_alias(alias_text COLLATE NOCASE);
CREATE UNIQUE INDEX uq_entity_alias_entity_alias_nocase ON entity_alias(entity_id, alias_text COLLATE NOCASE);

CREATE TABLE relation (
    relation_id TEXT PRIMARY KEY,
    entity_id_from TEXT NOT NULL REFERENCES entity(entity_id),
    relation_type TEXT NOT NULL,
    entity_id_to TEXT NOT NULL REFERENCES entity(entity_id),
    status TEXT NOT NULL DEFAULT 'inferred' CHECK (status IN ('inferred', 'accepted', 'edited', 'rejected')),
    confidence REAL,
    vault_id TEXT NOT NULL REFERENCES vault(vault_id),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    revision INTEGER NOT NULL DEFAULT 1,
    asserted_at TEXT,
    superseded_at TEXT,
    superseded_by_id TEXT REFERENCES relation(relation_id),
    source_relation_label TEXT
);

CREATE INDEX idx_relation_from ON relation(entity_id_from);
CREATE INDEX idx_relation_to ON relation(entity_id_to);
CREATE INDEX idx_relation_revision ON relation(relation_id, revision);
CREATE INDEX idx_relation_vault_lookup ON relation(vault_id, entity_id_from, entity_id_to, relation_type);
CREATE INDEX idx_relation_asserted ON relation(asserted_at);
CREATE INDEX idx_relation_superseded ON relation(superseded_at) WHERE superseded_at IS NOT NULL;
CREATE INDEX idx_relation_active_temporal ON relation(vault_id, status) WHERE superseded_at IS NULL AND status != 'rejected';
CREATE INDEX idx_relation_from_entity_active ON relation(entity_id_from, status) WHERE superseded_at IS NULL;
CREATE INDEX idx_relation_to_entity_active ON relation(entity_id_to, status) WHERE superseded_at IS NULL;
-- Deleting a relation looks for rows that name it as their successor.
CREATE INDEX idx_relation_superseded_by ON relation(superseded_by_id);

CREATE TABLE relation_evidence (
    relation_evidence_id TEXT PRIMARY KEY,
    relation_id TEXT NOT NULL REFERENCES relation(relation_id),
    anchor_id TEXT NOT NULL REFERENCES anchor(anchor_id)
);

CREATE INDEX idx_relation_evidence_relation ON relation_evidence(relation_id);
CREATE INDEX idx_relation_evidence_relation_anchor ON relation_evidence(relation_id, anchor_id);
CREATE UNIQUE INDEX uq_relation_evidence_relation_anchor ON relation_evidence(relation_id, anchor_id);
-- Deleting an anchor, and the clean-ups that go by anchor, look evidence up by its anchor.
CREATE INDEX idx_relation_evidence_anchor ON relation_evidence(anchor_id);

-- A journal of the user's hand edits of the graph (creations, updates, added aliases,
-- merges), and the pending-cleanup markers of graph refactoring. Nothing reads it back;
-- rows are only appended, so the target ids carry no foreign keys.
CREATE TABLE user_override (
    override_id TEXT PRIMARY KEY,
    target_type TEXT NOT NULL,
    target_id TEXT NOT NULL,
    override_payload TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    source_review_item_id TEXT
);
