-- Routing policies also cover graph extraction.
-- The session graph tables join this migration with the session concept map.
PRAGMA foreign_keys=OFF;

CREATE TABLE routing_policy_new (
    policy_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES user(user_id),
    task_type TEXT NOT NULL CHECK (task_type IN ('chat', 'embedding', 'structured', 'summary', 'translation', 'extraction', 'graph_extraction')),
    provider_name TEXT NOT NULL,
    model TEXT,
    priority INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (user_id, task_type, priority)
);

INSERT INTO routing_policy_new SELECT * FROM routing_policy;
DROP TABLE routing_policy;
ALTER TABLE routing_policy_new RENAME TO routing_policy;

CREATE INDEX idx_routing_policy_user ON routing_policy(user_id);
CREATE INDEX idx_routing_policy_task ON routing_policy(user_id, task_type);

PRAGMA foreign_keys=ON;

-- The concept map of each think session, with the items the user hid.
CREATE TABLE session_graph (
    session_id TEXT NOT NULL,
    vault_id TEXT NOT NULL,
    nodes_json TEXT NOT NULL DEFAULT '[]',
    edges_json TEXT NOT NULL DEFAULT '[]',
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    hidden_node_ids_json TEXT NOT NULL DEFAULT '[]',
    hidden_edge_keys_json TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (session_id, vault_id)
);
