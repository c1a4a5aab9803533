-- Jobs: the queue of background work. One row per job; `payload` holds the job's typed
-- value as canonical JSON text and `job_type` repeats its variant name for SQL filters.

CREATE TABLE job (
    job_id TEXT PRIMARY KEY,
    job_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'running', 'completed', 'failed', 'cancelled')),
    payload TEXT NOT NULL,
    result TEXT,
    error_message TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 3,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT,
    completed_at TEXT,
    vault_id TEXT REFERENCES vault(vault_id)
);

CREATE INDEX idx_job_status ON job(status);
CREATE INDEX idx_job_type ON job(job_type);
CREATE INDEX idx_job_vault ON job(vault_id);
CREATE INDEX idx_job_created ON job(created_at);

-- The job list of one vault, newest first, with and without a status filter.
CREATE INDEX idx_job_vault_created ON job(vault_id, created_at);
CREATE INDEX idx_job_vault_status_created ON job(vault_id, status, created_at);
