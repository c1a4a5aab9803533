-- Accounts: users, their vaults and the membership of a user in a vault.
-- The tables of the other subsystems join this migration as those subsystems land.

CREATE TABLE user (
    user_id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    display_name TEXT,
    preferred_language TEXT NOT NULL DEFAULT 'en',
    onboarding_completed BOOLEAN NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE vault (
    vault_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT
);

CREATE TABLE user_vault (
    user_id TEXT NOT NULL REFERENCES user(user_id),
    vault_id TEXT NOT NULL REFERENCES vault(vault_id),
    role TEXT NOT NULL DEFAULT 'owner' CHECK (role IN ('owner', 'editor', 'viewer')),
    PRIMARY KEY (user_id, vault_id)
);

-- Projects group the documents of a vault; archived projects refuse new documents and
-- deleted ones are kept as rows.
CREATE TABLE project (
    project_id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vault(vault_id),
    name TEXT NOT NULL,
    description TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT,
    color TEXT,
    icon TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    archived_at TEXT
);
CREATE INDEX idx_project_vault ON project(vault_id);
CREATE INDEX idx_project_archived ON project(archived_at);
CREATE INDEX idx_project_sort ON project(vault_id, sort_order);

-- One row per item of a vault; what the item is lives in a kind table with the same doc_id.
CREATE TABLE document (
    doc_id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vault(vault_id),
    doc_type TEXT NOT NULL CHECK (doc_type IN ('note', 'source', 'think_session', 'output')),
    project_id TEXT REFERENCES project(project_id),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT
);
CREATE INDEX idx_document_new_vault ON document(vault_id);
CREATE INDEX idx_document_new_type ON document(doc_type);
CREATE INDEX idx_document_new_project ON document(project_id) WHERE project_id IS NOT NULL;
CREATE INDEX idx_document_new_vault_project ON document(vault_id, project_id);
CREATE INDEX idx_document_new_created_at ON document(created_at);
CREATE INDEX idx_document_new_type_created ON document(doc_type, created_at);
-- The note list pages a vault's documents newest first.
CREATE INDEX idx_document_vault_updated ON document(vault_id, updated_at);
-- The note list: the live documents of one kind in a vault, newest change first.
CREATE INDEX idx_document_notes_listing ON document(vault_id, doc_type, deleted_at, updated_at);

-- The texts of a document, numbered from 1.
CREATE TABLE document_version (
    doc_version_id TEXT PRIMARY KEY,
    doc_id TEXT NOT NULL REFERENCES document(doc_id),
    version_number INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    content_ref TEXT,
    normalized_text_ref TEXT,
    language_code TEXT NOT NULL DEFAULT 'en',
    hash_full TEXT,
    UNIQUE (doc_id, version_number)
);
CREATE INDEX idx_document_version_doc ON document_version(doc_id);

CREATE TABLE note (
    doc_id TEXT PRIMARY KEY REFERENCES document(doc_id),
    note_type TEXT NOT NULL DEFAULT 'standard' CHECK (note_type IN ('standard', 'inbox', 'daily_brief', 'insight')),
    title TEXT NOT NULL,
    body TEXT,
    tags TEXT,
    source_type TEXT CHECK (source_type IN ('manual', 'imported', 'generated', 'local_vault'))
);
CREATE INDEX idx_note_new_doc ON note(doc_id);
-- The notes of one kind are counted from their own index entries.
CREATE INDEX idx_note_listing_type ON note(note_type, doc_id);

-- A think session is a document of kind think_session with this row beside it.
CREATE TABLE think_session (
    doc_id TEXT PRIMARY KEY REFERENCES document(doc_id),
    topic TEXT NOT NULL,
    purpose TEXT CHECK (purpose IN ('ideation', 'analysis', 'synthesis', 'decision', 'learning', 'general')),
    expected_output TEXT,
    language_code TEXT NOT NULL DEFAULT 'en',
    status TEXT NOT NULL DEFAULT 'active',
    started_at TEXT NOT NULL,
    ended_at TEXT,
    output_summary TEXT,
    transcript_version_id TEXT REFERENCES document_version(doc_version_id),
    summary_status TEXT,
    insight_status TEXT,
    summary_provider TEXT,
    summary_model_id TEXT,
    summary_json TEXT,
    brief_json TEXT,
    brief_updated_at TEXT,
    context_json TEXT,
    scope_mode TEXT NOT NULL DEFAULT 'all' CHECK (scope_mode IN ('global', 'project', 'projects', 'all')),
    scope_project_ids TEXT
);
CREATE INDEX idx_think_session_scope ON think_session(scope_mode);

-- A span of a document's text: the target of annotations and of graph evidence.
CREATE TABLE anchor (
    anchor_id TEXT PRIMARY KEY,
    doc_id TEXT NOT NULL REFERENCES document(doc_id),
    doc_version_id TEXT REFERENCES document_version(doc_version_id),
    chunk_id TEXT REFERENCES chunk(chunk_id),
    start_offset INTEGER NOT NULL,
    end_offset INTEGER NOT NULL,
    quote TEXT,
    page_number INTEGER,
    timestamp_start REAL,
    timestamp_end REAL
);
CREATE INDEX IF NOT EXISTS idx_anchor_doc ON anchor(doc_id);

CREATE TABLE annotation (
    annotation_id TEXT PRIMARY KEY,
    target_doc_id TEXT NOT NULL REFERENCES document(doc_id),
    anchor_id TEXT REFERENCES anchor(anchor_id),
    annotation_type TEXT NOT NULL CHECK (annotation_type IN ('highlight', 'comment', 'bookmark')),
    comment TEXT,
    color TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Dismissed suggestions that must not come back: a rule type and a signature, for one vault
-- (NULL: every vault), until `expires_at` (SQLite's datetime form; NULL: for good).
CREATE TABLE suppression_rule (
    rule_id TEXT PRIMARY KEY,
    rule_type TEXT NOT NULL,
    signature_hash TEXT NOT NULL,
    payload TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    expires_at TEXT,
    reason TEXT,
    vault_id TEXT REFERENCES vault(vault_id),
    user_id TEXT REFERENCES user(user_id)
);
CREATE INDEX IF NOT EXISTS idx_suppression_rule_vault_signature
    ON suppression_rule(vault_id, rule_type, signature_hash);
-- The rules a user made, and the check of every delete of a user row.
CREATE INDEX IF NOT EXISTS idx_suppression_rule_user ON suppression_rule(user_id);
