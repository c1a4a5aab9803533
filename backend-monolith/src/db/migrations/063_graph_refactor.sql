-- Graph refactor: the cleanup plans of a vault's knowledge graph, the log of the actions
-- that execution applied or failed to apply, and the stored quality scores. Written only
-- by services/graph_refactor. `plan_type` (migration 84 in older versions) is part of the
-- plan table from the start.

CREATE TABLE graph_refactor_plan (
    plan_id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vault(vault_id),
    job_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'executing', 'completed', 'failed', 'expired')),
    plan_json TEXT NOT NULL,
    snapshot_hash TEXT NOT NULL,
    model_id TEXT,
    prompt_version TEXT NOT NULL,
    action_count INTEGER NOT NULL DEFAULT 0,
    approved_count INTEGER,
    executed_count INTEGER,
    execution_result TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    executed_at TEXT,
    expires_at TEXT,
    plan_type TEXT NOT NULL DEFAULT 'refactor'
);
CREATE INDEX idx_graph_refactor_plan_vault ON graph_refactor_plan(vault_id, created_at DESC);
CREATE INDEX idx_graph_refactor_plan_type ON graph_refactor_plan(vault_id, plan_type, created_at DESC);

CREATE TABLE graph_refactor_action_log (
    log_id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL REFERENCES graph_refactor_plan(plan_id),
    action_id TEXT NOT NULL,
    action_type TEXT NOT NULL,
    target_id TEXT NOT NULL,
    before_state TEXT NOT NULL,
    after_state TEXT,
    status TEXT NOT NULL DEFAULT 'applied' CHECK (status IN ('applied', 'reverted', 'failed', 'skipped')),
    applied_at TEXT,
    reverted_at TEXT
);
CREATE INDEX idx_graph_refactor_action_log_plan ON graph_refactor_action_log(plan_id);

CREATE TABLE graph_quality_snapshot (
    snapshot_id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vault(vault_id),
    score INTEGER NOT NULL,
    breakdown_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_graph_quality_snapshot_vault ON graph_quality_snapshot(vault_id, created_at DESC);
