-- Promote session insight artifacts: insight notes of sessions saved as standard notes
-- before they were filed as insights become insights, so that they are used as supporting
-- content like every other insight. A note that several sessions were saved into takes
-- the first of them (in id order) as its source session. On a database without such notes
-- nothing changes.
INSERT INTO insight (doc_id, title, body, tags_json, status, origin, source_session_ids_json, source_doc_ids_json,
                     evidence_snippets_json, created_at, updated_at)
SELECT n.doc_id, n.title, n.body, COALESCE(n.tags, '[]'), 'active', 'session',
       json_array(MIN(sit.session_id)), json_array(MIN(sit.session_id)), '[]',
       COALESCE(d.created_at, datetime('now')), COALESCE(d.updated_at, datetime('now'))
FROM session_insight_triplet sit
JOIN note n ON n.doc_id = sit.saved_note_id
JOIN document d ON d.doc_id = n.doc_id
WHERE sit.saved_note_id IS NOT NULL
  AND d.deleted_at IS NULL
  AND n.note_type = 'standard'
  AND NOT EXISTS (SELECT 1 FROM insight i WHERE i.doc_id = n.doc_id)
GROUP BY n.doc_id;

UPDATE note SET note_type = 'insight', source_type = 'generated'
WHERE doc_id IN (SELECT sit.saved_note_id
                 FROM session_insight_triplet sit
                 JOIN document d ON d.doc_id = sit.saved_note_id
                 WHERE sit.saved_note_id IS NOT NULL AND d.deleted_at IS NULL)
  AND EXISTS (SELECT 1 FROM insight i WHERE i.doc_id = note.doc_id);
