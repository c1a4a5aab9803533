-- What graph extraction writes per document: entity mentions, the anchors it keeps, and
-- its artifacts per document version.

CREATE TABLE entity_mention (
    mention_id TEXT PRIMARY KEY,
    entity_id TEXT NOT NULL REFERENCES entity(entity_id),
    doc_id TEXT NOT NULL REFERENCES document(doc_id),
    doc_version_id TEXT REFERENCES document_version(doc_version_id),
    anchor_id TEXT REFERENCES anchor(anchor_id)
);

CREATE INDEX idx_entity_mention_entity_id ON entity_mention(entity_id);
CREATE INDEX idx_entity_mention_doc_id ON entity_mention(doc_id);
CREATE INDEX idx_entity_mention_entity_doc ON entity_mention(entity_id, doc_id);
CREATE INDEX idx_entity_mention_doc ON entity_mention(doc_id);
CREATE INDEX idx_entity_mention_entity ON entity_mention(entity_id);
CREATE UNIQUE INDEX uq_entity_mention_entity_doc ON entity_mention(entity_id, doc_id);
-- The clean-ups of versions and anchors look mentions up by these two references.
CREATE INDEX idx_entity_mention_doc_version ON entity_mention(doc_version_id);
CREATE INDEX idx_entity_mention_anchor ON entity_mention(anchor_id);

CREATE TABLE kg_anchor (
    anchor_id TEXT PRIMARY KEY REFERENCES anchor(anchor_id),
    doc_id TEXT NOT NULL REFERENCES document(doc_id),
    rule_pack_version TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_kg_anchor_doc ON kg_anchor(doc_id);

CREATE TABLE derived_artifact (
    artifact_id TEXT PRIMARY KEY,
    doc_id TEXT NOT NULL REFERENCES document(doc_id),
    doc_version_id TEXT REFERENCES document_version(doc_version_id),
    artifact_type TEXT NOT NULL,
    json_payload TEXT NOT NULL,
    model_id TEXT,
    prompt_version TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    is_stale BOOLEAN NOT NULL DEFAULT 0
);

-- The deletions of a document's and a version's artifacts.
CREATE INDEX idx_derived_artifact_doc ON derived_artifact(doc_id, doc_version_id);
CREATE INDEX idx_derived_artifact_version ON derived_artifact(doc_version_id);
