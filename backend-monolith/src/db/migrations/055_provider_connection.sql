-- Provider connections: one row per user, provider and scope, with encrypted secrets.

CREATE TABLE provider_connection (
    connection_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES user(user_id),
    provider_id TEXT NOT NULL,
    auth_method TEXT NOT NULL CHECK (auth_method IN ('api_key', 'oauth', 'local_endpoint')),
    scope TEXT NOT NULL DEFAULT 'user' CHECK (scope IN ('user', 'shared', 'system')),
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'needs_reauth', 'disabled', 'broken')),
    secret_encrypted_json TEXT,
    config_json TEXT,
    expires_at TEXT,
    last_validated_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (user_id, provider_id, scope)
);

CREATE INDEX idx_provider_connection_user ON provider_connection(user_id);
CREATE INDEX idx_provider_connection_provider ON provider_connection(provider_id);
CREATE INDEX idx_provider_connection_status ON provider_connection(status);
CREATE INDEX idx_provider_connection_expires ON provider_connection(expires_at) WHERE expires_at IS NOT NULL;
