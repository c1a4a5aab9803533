-- The user's preferences, one row per user at most (a user without a row has every
-- switch on). Written only by services/preferences; the language lives in `user`.
-- The use case, the two graph switches and the session switches of later versions
-- (migrations 20, 64, 79, 80 and 85) are part of the table from the start.

CREATE TABLE user_preference (
    user_id TEXT PRIMARY KEY REFERENCES user(user_id),
    include_citations BOOLEAN NOT NULL DEFAULT 1,
    primary_use_case TEXT,
    auto_detect_language BOOLEAN DEFAULT 1,
    auto_graph_refactor BOOLEAN NOT NULL DEFAULT 1,
    auto_promote_session_artifacts BOOLEAN NOT NULL DEFAULT 1,
    auto_combine_session_graph BOOLEAN NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
