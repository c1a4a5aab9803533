-- Job not before: the earliest time (epoch milliseconds) at which a retried job may be
-- claimed again; NULL counts as due at once.

ALTER TABLE job ADD COLUMN not_before_ts INTEGER;

CREATE INDEX IF NOT EXISTS idx_job_not_before ON job(status, not_before_ts);
