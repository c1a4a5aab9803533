-- Product events: what a user did and the one-time activation milestones. Rows are only
-- inserted; the one read is the check that an activation event is not recorded twice.

CREATE TABLE analytics_event (
    event_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES user(user_id),
    vault_id TEXT REFERENCES vault(vault_id),
    event_type TEXT NOT NULL,
    metadata TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_analytics_event_user ON analytics_event(user_id);
CREATE INDEX idx_analytics_event_type ON analytics_event(event_type);
CREATE INDEX idx_analytics_event_created ON analytics_event(created_at);
-- Deleting a vault row checks its events through this one.
CREATE INDEX idx_analytics_event_vault ON analytics_event(vault_id);
