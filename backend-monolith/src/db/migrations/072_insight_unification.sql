PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;

-- Insight unification: memory notes, compiled-knowledge notes and decisions become
-- insights. Each keeps its document id; its note row turns into a note of type 'insight'
-- with the insight's title, body and tags, and the older tables go.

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

-- Lists are stored as compact JSON arrays of strings: a stored list keeps its strings in
-- order, and anything that is not a JSON array becomes [].

-- Memory notes: the newest statement of the memory, with its reasoning below a rule, is
-- the body (the note's body when the memory has no statement); the evidence is the first
-- five snippets of that version.
INSERT INTO insight (doc_id, title, body, tags_json, status, origin, source_session_ids_json, source_doc_ids_json,
                     evidence_snippets_json, created_at, updated_at)
SELECT n.doc_id,
       COALESCE(NULLIF(TRIM(n.title, ' ' || char(9, 10, 13)), ''), 'Untitled'),
       CASE WHEN latest.statement IS NULL THEN n.body
            WHEN NULLIF(TRIM(latest.reasoning, ' ' || char(9, 10, 13)), '') IS NULL THEN latest.statement
            ELSE latest.statement || char(10, 10) || '---' || char(10) || '_Reasoning: ' || latest.reasoning || '_'
       END,
       CASE WHEN json_valid(n.tags) THEN
            CASE WHEN json_type(n.tags) = 'array'
                 THEN (SELECT json_group_array(t.value) FROM json_each(n.tags) AS t WHERE t.type = 'text')
                 ELSE '[]' END
            ELSE '[]' END,
       CASE m.status WHEN 'active' THEN 'active'
                     WHEN 'needs_review' THEN 'draft'
                     WHEN 'disputed' THEN 'draft'
                     WHEN 'superseded' THEN 'archived'
                     ELSE 'active' END,
       'manual',
       '[]',
       '[]',
       CASE WHEN latest.memory_version_id IS NULL THEN '[]' ELSE
            (SELECT json_group_array(e.snippet)
             FROM (SELECT snippet FROM memory_evidence
                   WHERE memory_version_id = latest.memory_version_id AND snippet IS NOT NULL
                   ORDER BY ordinal LIMIT 5) AS e)
       END,
       d.created_at,
       d.updated_at
FROM note AS n
JOIN document AS d ON d.doc_id = n.doc_id
LEFT JOIN memory AS m ON m.doc_id = n.doc_id
LEFT JOIN memory_version AS latest ON latest.memory_id = m.memory_id
     AND latest.version_number = (SELECT MAX(v.version_number) FROM memory_version AS v WHERE v.memory_id = m.memory_id)
WHERE n.note_type = 'memory';

-- Compiled knowledge: written by the system; published is active, a draft or one awaiting
-- review is a draft; the linked sessions and sources are the insight's sources.
INSERT INTO insight (doc_id, title, body, tags_json, status, origin, source_session_ids_json, source_doc_ids_json,
                     evidence_snippets_json, created_at, updated_at)
SELECT n.doc_id,
       n.title,
       n.body,
       CASE WHEN json_valid(n.tags) THEN
            CASE WHEN json_type(n.tags) = 'array'
                 THEN (SELECT json_group_array(t.value) FROM json_each(n.tags) AS t WHERE t.type = 'text')
                 ELSE '[]' END
            ELSE '[]' END,
       CASE ck.status WHEN 'published' THEN 'active'
                      WHEN 'draft' THEN 'draft'
                      WHEN 'needs_review' THEN 'draft'
                      ELSE 'active' END,
       'system',
       CASE WHEN json_valid(ck.linked_session_ids) THEN
            CASE WHEN json_type(ck.linked_session_ids) = 'array'
                 THEN (SELECT json_group_array(s.value) FROM json_each(ck.linked_session_ids) AS s WHERE s.type = 'text')
                 ELSE '[]' END
            ELSE '[]' END,
       CASE WHEN json_valid(ck.linked_source_ids) THEN
            CASE WHEN json_type(ck.linked_source_ids) = 'array'
                 THEN (SELECT json_group_array(s.value) FROM json_each(ck.linked_source_ids) AS s WHERE s.type = 'text')
                 ELSE '[]' END
            ELSE '[]' END,
       '[]',
       d.created_at,
       d.updated_at
FROM note AS n
JOIN document AS d ON d.doc_id = n.doc_id
LEFT JOIN compiled_knowledge AS ck ON ck.doc_id = n.doc_id
WHERE n.note_type = 'compiled_knowledge';

-- Live decisions: the statement is the title; the body is the decision record (the
-- decision, its context, its rationale and its next actions); a key decision is tagged
-- "key-decision"; resolved and archived decisions are archived; the evidence documents
-- are the insight's source documents. Deleted decisions stay deleted documents.
INSERT INTO insight (doc_id, title, body, tags_json, status, origin, source_session_ids_json, source_doc_ids_json,
                     evidence_snippets_json, created_at, updated_at)
SELECT c.doc_id,
       c.title,
       '## Decision' || char(10, 10) || c.title
           || char(10, 10) || '## Context' || char(10, 10) || c.context
           || CASE WHEN c.rationale IS NULL THEN ''
                   ELSE char(10, 10) || '## Rationale' || char(10, 10) || c.rationale END
           || CASE WHEN c.next_actions IS NULL THEN ''
                   ELSE char(10, 10) || '## Next Actions' || char(10, 10) || c.next_actions END,
       CASE WHEN c.is_key THEN '["key-decision"]' ELSE '[]' END,
       CASE c.status WHEN 'draft' THEN 'draft'
                     WHEN 'active' THEN 'active'
                     WHEN 'resolved' THEN 'archived'
                     WHEN 'archived' THEN 'archived'
                     ELSE 'active' END,
       'manual',
       '[]',
       (SELECT json_group_array(e.evidence_doc_id)
        FROM (SELECT evidence_doc_id FROM decision_evidence
              WHERE decision_doc_id = c.doc_id ORDER BY ordinal, evidence_doc_id) AS e),
       '[]',
       c.created_at,
       c.updated_at
FROM (SELECT dec.doc_id,
             COALESCE(NULLIF(TRIM(dec.statement, ' ' || char(9, 10, 13)), ''), 'Untitled Decision') AS title,
             COALESCE(dec.background, '_None recorded._') AS context,
             NULLIF(TRIM(dec.rationale, ' ' || char(9, 10, 13)), '') AS rationale,
             CASE WHEN json_valid(dec.next_actions) THEN
                  CASE WHEN json_type(dec.next_actions) = 'array'
                       THEN (SELECT group_concat(a.line, char(10))
                             FROM (SELECT '- ' || TRIM(value, ' ' || char(9, 10, 13)) AS line
                                   FROM json_each(dec.next_actions) WHERE type = 'text' ORDER BY key) AS a)
                       END
                  END AS next_actions,
             dec.status,
             dec.is_key,
             d.created_at,
             d.updated_at
      FROM decision AS dec
      JOIN document AS d ON d.doc_id = dec.doc_id
      WHERE d.deleted_at IS NULL) AS c;

-- The tables are rebuilt under the definitions of a new database. With the legacy rename
-- the references of other tables keep naming `document` and `note`, so they point at the
-- new tables; a rename in the current mode would rewrite them to the old names.
PRAGMA legacy_alter_table=ON;

-- Documents of the old decision kind are notes now.
ALTER TABLE document RENAME TO document_legacy;
CREATE TABLE document (
    doc_id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vault(vault_id),
    doc_type TEXT NOT NULL CHECK (doc_type IN ('note', 'source', 'think_session', 'output')),
    project_id TEXT REFERENCES project(project_id),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    deleted_at TEXT
);
INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at, updated_at, deleted_at)
SELECT doc_id, vault_id, CASE doc_type WHEN 'decision' THEN 'note' ELSE doc_type END, project_id, created_at,
       updated_at, deleted_at
FROM document_legacy;
DROP TABLE document_legacy;
CREATE INDEX idx_document_new_vault ON document(vault_id);
CREATE INDEX idx_document_new_type ON document(doc_type);
CREATE INDEX idx_document_new_project ON document(project_id) WHERE project_id IS NOT NULL;
CREATE INDEX idx_document_new_vault_project ON document(vault_id, project_id);
CREATE INDEX idx_document_new_created_at ON document(created_at);
CREATE INDEX idx_document_new_type_created ON document(doc_type, created_at);
CREATE INDEX idx_document_vault_updated ON document(vault_id, updated_at);
CREATE INDEX idx_document_vault_created ON document(vault_id, created_at);
CREATE INDEX idx_document_notes_listing ON document(vault_id, doc_type, deleted_at, updated_at);

-- Memory and compiled-knowledge notes become insight notes carrying the insight's title,
-- body and tags; every live decision gets an insight note of its own.
ALTER TABLE note RENAME TO note_legacy;
CREATE TABLE note (
    doc_id TEXT PRIMARY KEY REFERENCES document(doc_id),
    note_type TEXT NOT NULL DEFAULT 'standard' CHECK (note_type IN ('standard', 'inbox', 'daily_brief', 'insight')),
    title TEXT NOT NULL,
    body TEXT,
    tags TEXT,
    source_type TEXT CHECK (source_type IN ('manual', 'imported', 'generated', 'local_vault'))
);
INSERT INTO note (doc_id, note_type, title, body, tags, source_type)
SELECT n.doc_id,
       CASE WHEN i.doc_id IS NULL THEN n.note_type ELSE 'insight' END,
       CASE WHEN i.doc_id IS NULL THEN n.title ELSE i.title END,
       CASE WHEN i.doc_id IS NULL THEN n.body ELSE i.body END,
       CASE WHEN i.doc_id IS NULL THEN n.tags ELSE i.tags_json END,
       n.source_type
FROM note_legacy AS n
LEFT JOIN insight AS i ON i.doc_id = n.doc_id AND n.note_type IN ('memory', 'compiled_knowledge');
INSERT INTO note (doc_id, note_type, title, body, tags, source_type)
SELECT i.doc_id, 'insight', i.title, i.body, i.tags_json, 'generated'
FROM insight AS i
JOIN decision AS dec ON dec.doc_id = i.doc_id
WHERE NOT EXISTS (SELECT 1 FROM note AS n WHERE n.doc_id = i.doc_id);
DROP TABLE note_legacy;
CREATE INDEX idx_note_new_doc ON note(doc_id);
CREATE INDEX idx_note_listing_type ON note(note_type, doc_id);

PRAGMA legacy_alter_table=OFF;

-- A decision that never had a version gets its record as version 1, so that it can be
-- indexed and edited like every insight.
INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, language_code)
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4'
           || substr(lower(hex(randomblob(2))), 2) || '-'
           || substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) || '-'
           || lower(hex(randomblob(6))),
       i.doc_id, 1, i.created_at, COALESCE(i.body, ''), 'en'
FROM insight AS i
JOIN decision AS dec ON dec.doc_id = i.doc_id
WHERE NOT EXISTS (SELECT 1 FROM document_version AS dv WHERE dv.doc_id = i.doc_id);

DROP TABLE memory_evidence;
DROP TABLE memory_version;
DROP TABLE memory_entity_link;
DROP TABLE memory_conflict;
DROP TABLE memory;
DROP TABLE compiled_knowledge;
DROP TABLE decision_evidence;
DROP TABLE decision;

COMMIT;

PRAGMA foreign_keys=ON;
