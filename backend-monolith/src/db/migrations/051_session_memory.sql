-- Feature flags, and the flag that switches session compounding (off at first).
-- The session memory tables join this migration with the session subsystems.

CREATE TABLE IF NOT EXISTS feature_flag (
    flag_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    enabled INTEGER NOT NULL DEFAULT 0,
    rollout_percentage INTEGER NOT NULL DEFAULT 0,
    allowed_users TEXT,
    allowed_vaults TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT OR IGNORE INTO feature_flag
    (flag_id, name, description, enabled, rollout_percentage, allowed_users, allowed_vaults, created_at, updated_at)
VALUES
    ('session_compounding_enabled', 'Session Compounding',
     'Auto-create session_synthesis compiled knowledge on session end and surface prior session memories.',
     0, 0, '[]', '[]', datetime('now'), datetime('now'));

-- A memory of an earlier session that the user turned off for one session: the insight
-- (ck_doc_id) stays out of that session's memories, at most one row per pair.
CREATE TABLE IF NOT EXISTS session_memory_dismissal (
    dismissal_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    ck_doc_id TEXT NOT NULL,
    dismissed_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (session_id, ck_doc_id)
);
