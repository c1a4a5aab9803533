-- Local vault connections: folders of markdown files tied to a vault, and one hash row per
-- imported file (its note document, content digest and modification time).
CREATE TABLE IF NOT EXISTS local_vault_connection (
    connection_id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vault(vault_id),
    vault_path TEXT NOT NULL,
    vault_name TEXT NOT NULL,
    vault_flavor TEXT NOT NULL DEFAULT 'auto' CHECK (vault_flavor IN ('auto', 'obsidian', 'logseq', 'plain')),
    last_scan_at TEXT,
    note_count INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'idle' CHECK (status IN ('idle', 'scanning', 'error')),
    error_message TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_local_vault_connection_path ON local_vault_connection(vault_id, vault_path);

CREATE TABLE IF NOT EXISTS local_vault_file_hash (
    connection_id TEXT NOT NULL REFERENCES local_vault_connection(connection_id),
    relative_path TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    doc_id TEXT REFERENCES document(doc_id),
    file_mtime TEXT NOT NULL,
    PRIMARY KEY (connection_id, relative_path)
);
