-- The knowledge-health issues a user dismissed, one row per vault and issue id (the id as
-- the client sent it back). Dismissing an id again only refreshes the time; a dismissal in
-- one vault never hides the issue of the same id in another.
CREATE TABLE knowledge_health_issue_dismissal (
    issue_id TEXT NOT NULL,
    vault_id TEXT NOT NULL REFERENCES vault(vault_id) ON DELETE CASCADE,
    dismissed_at TEXT NOT NULL,
    PRIMARY KEY (issue_id, vault_id)
);

CREATE INDEX idx_knowledge_health_issue_dismissal_vault_id ON knowledge_health_issue_dismissal(vault_id);
