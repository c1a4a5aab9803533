-- The claim ledger: the statements a user holds (facts, beliefs, principles, preferences,
-- constraints, hypotheses, decisions), their ordered evidence items and their links to
-- graph entities. Created here in their final form, the unique indexes included.

CREATE TABLE IF NOT EXISTS claim (
    claim_id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vault(vault_id),
    claim_kind TEXT NOT NULL CHECK (claim_kind IN ('fact', 'belief', 'principle', 'preference', 'constraint', 'hypothesis', 'decision')),
    statement TEXT NOT NULL,
    reasoning TEXT,
    confidence TEXT NOT NULL DEFAULT 'medium' CHECK (confidence IN ('high', 'medium', 'low')),
    verification_state TEXT NOT NULL DEFAULT 'unverified' CHECK (verification_state IN ('verified', 'unverified', 'disputed', 'superseded')),
    scope TEXT NOT NULL DEFAULT 'workspace' CHECK (scope IN ('workspace', 'personal', 'project')),
    project_id TEXT REFERENCES project(project_id),
    -- Where the claim came from: 'session', 'note', 'decision', 'memory', 'user_input', ...
    source_type TEXT,
    source_id TEXT,
    asserted_at TEXT NOT NULL DEFAULT (datetime('now')),
    superseded_at TEXT,
    superseded_by_id TEXT REFERENCES claim(claim_id),
    outcome_at TEXT,
    outcome_notes TEXT,
    owner_user_id TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_claim_vault ON claim(vault_id);
CREATE INDEX IF NOT EXISTS idx_claim_kind ON claim(claim_kind);
CREATE INDEX IF NOT EXISTS idx_claim_owner ON claim(owner_user_id);
CREATE INDEX IF NOT EXISTS idx_claim_scope ON claim(scope);
CREATE INDEX IF NOT EXISTS idx_claim_project ON claim(project_id) WHERE project_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_claim_verification ON claim(verification_state);
CREATE INDEX IF NOT EXISTS idx_claim_source ON claim(source_type, source_id) WHERE source_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_claim_superseded ON claim(superseded_by_id) WHERE superseded_by_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_claim_active ON claim(vault_id, claim_kind, verification_state)
    WHERE deleted_at IS NULL AND verification_state != 'superseded';
CREATE INDEX IF NOT EXISTS idx_claim_asserted ON claim(asserted_at);

-- The evidence items of a claim, numbered from 0 in the order they were given.
CREATE TABLE IF NOT EXISTS claim_evidence (
    evidence_id TEXT PRIMARY KEY,
    claim_id TEXT NOT NULL REFERENCES claim(claim_id),
    -- The kind of the supporting item: 'note', 'source', 'session', 'decision', 'memory', ...
    source_type TEXT NOT NULL,
    source_id TEXT NOT NULL,
    chunk_id TEXT,
    doc_version_id TEXT,
    snippet_text TEXT NOT NULL,
    ordinal INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_claim_evidence_claim ON claim_evidence(claim_id);
CREATE INDEX IF NOT EXISTS idx_claim_evidence_source ON claim_evidence(source_type, source_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_claim_evidence_ordinal_unique ON claim_evidence(claim_id, ordinal);

-- A claim's links to graph entities, each in one role.
CREATE TABLE IF NOT EXISTS claim_entity_link (
    link_id TEXT PRIMARY KEY,
    claim_id TEXT NOT NULL REFERENCES claim(claim_id),
    entity_id TEXT NOT NULL REFERENCES entity(entity_id),
    role TEXT NOT NULL DEFAULT 'related' CHECK (role IN ('subject', 'object', 'related')),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_claim_entity_link_claim ON claim_entity_link(claim_id);
CREATE INDEX IF NOT EXISTS idx_claim_entity_link_entity ON claim_entity_link(entity_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_claim_entity_link_unique ON claim_entity_link(claim_id, entity_id, role);
