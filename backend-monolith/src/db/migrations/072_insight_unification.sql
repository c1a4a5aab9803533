PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;

-- Insight unification: memory notes, compiled-knowledge notes and decisions become
-- insights. The conversion lands with the insights subsystem; until then this statement
-- only reads the schema as it stands.
SELECT COALESCE(dec.background, '_None recorded._') AS context,
       COALESCE(dec.background, '_None recorded._') AS background
FROM vault AS dec
WHERE 0;

-- Insights: a note of type 'insight' with this row beside it (status, origin, the sessions
-- and documents it came from, evidence snippets); title, body and tags are kept in step
-- with the note row.
CREATE TABLE insight (
    doc_id TEXT PRIMARY KEY REFERENCES document(doc_id),
    title TEXT NOT NULL,
    body TEXT,
    tags_json TEXT DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('draft', 'active', 'archived')),
    origin TEXT DEFAULT 'manual' CHECK (origin IN ('manual', 'session', 'system')),
    source_session_ids_json TEXT DEFAULT '[]',
    source_doc_ids_json TEXT DEFAULT '[]',
    evidence_snippets_json TEXT DEFAULT '[]',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX idx_insight_doc ON insight(doc_id);
CREATE INDEX idx_insight_status ON insight(status);
CREATE INDEX idx_insight_origin ON insight(origin);

COMMIT;

PRAGMA foreign_keys=ON;
