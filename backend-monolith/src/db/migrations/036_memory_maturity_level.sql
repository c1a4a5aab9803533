-- Memory maturity: where a memory stands ('active', 'needs_review', 'disputed' or
-- 'superseded'). Migration 72 maps it to the status of the insight the memory becomes.
ALTER TABLE memory ADD COLUMN status TEXT NOT NULL DEFAULT 'active';
