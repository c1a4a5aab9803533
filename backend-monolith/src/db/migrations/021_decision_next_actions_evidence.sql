-- Decisions, as the program kept them before insights, in their last form: a document of
-- kind 'decision' with a `decision` row (its statement, rationale, status, next actions as
-- a JSON array of texts, and whether it is a key decision, the column of migration 27),
-- and the documents given as its evidence in order. Migration 72 turns every live
-- decision into an insight and drops both tables; they keep only what it reads.
CREATE TABLE decision (
    doc_id TEXT PRIMARY KEY REFERENCES document(doc_id),
    statement TEXT,
    rationale TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    next_actions TEXT,
    is_key INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE decision_evidence (
    decision_doc_id TEXT NOT NULL REFERENCES decision(doc_id),
    evidence_doc_id TEXT NOT NULL REFERENCES document(doc_id),
    ordinal INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (decision_doc_id, evidence_doc_id)
);
