-- Routing policies: the provider (and model) a user wants for each kind of LLM task.
-- The older provider setting table joins this migration with the provider settings API.

CREATE TABLE routing_policy (
    policy_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES user(user_id),
    task_type TEXT NOT NULL CHECK (task_type IN ('chat', 'embedding', 'structured', 'summary')),
    provider_name TEXT NOT NULL,
    model TEXT,
    priority INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (user_id, task_type, priority)
);

CREATE INDEX idx_routing_policy_user ON routing_policy(user_id);
CREATE INDEX idx_routing_policy_task ON routing_policy(user_id, task_type);
