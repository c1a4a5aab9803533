-- Job sort key: the second key of the claim order within a claim class, ascending.

ALTER TABLE job ADD COLUMN sort_key INTEGER NOT NULL DEFAULT 0;

-- The claim order: due pending jobs by claim class, sort key, creation time and rowid. The
-- class expression is the one the claim statement orders by, character for character.
CREATE INDEX idx_job_claim ON job(status, (CASE job_type WHEN 'ReindexVault' THEN 0 WHEN 'ExtractEntities' THEN 0 WHEN 'IndexNote' THEN 1 WHEN 'IndexDocument' THEN 1 WHEN 'EmbedChunks' THEN 2 WHEN 'ParsePdf' THEN 2 WHEN 'ParseDocx' THEN 2 WHEN 'FetchYouTubeTranscript' THEN 2 WHEN 'TranscribeAudio' THEN 2 WHEN 'ExtractImageText' THEN 2 WHEN 'VerifyRelations' THEN 9 WHEN 'PackageSession' THEN 9 WHEN 'GenerateSessionSummary' THEN 9 WHEN 'MergeSessionGraph' THEN 9 WHEN 'GenerateMemorySuggestions' THEN 10 ELSE 5 END), sort_key, created_at);
