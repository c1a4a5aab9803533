-- The routing preset of a user: one strategy word; no row reads as 'balanced'.

CREATE TABLE IF NOT EXISTS user_routing_preset (
    user_id TEXT PRIMARY KEY REFERENCES user(user_id),
    preset TEXT NOT NULL DEFAULT 'balanced',
    updated_at TEXT NOT NULL
);
