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
