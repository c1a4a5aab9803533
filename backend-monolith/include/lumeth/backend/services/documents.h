// Documents and their versions: the one `document` row per item and its `document_version`
// rows, read and written for every kind (notes, sources, outputs, think sessions). Other
// areas reach these two tables only through this header: the indexing jobs (which version
// to index, new and rewritten versions), projects (moving documents), retrieval (the fields
// of found documents) and the job system (a document's vault). Read functions take a
// connection (a caller's transaction included) or the pool; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/indexing/version_guard.h"

namespace lumeth::documents {

// A live document: not soft-deleted.
struct LiveDocument {
    std::string doc_id;
    std::string vault_id;
    std::string doc_type;  // "note", "source", "output" or "think_session"
    std::optional<std::string> project_id;
};
LUMETH_RECORD(LiveDocument, doc_id, vault_id, doc_type, project_id)

// One stored version with its document's vault, kind, project and deletion stamp.
struct DocumentVersionText {
    std::string doc_version_id;
    std::string doc_id;
    std::string vault_id;
    std::string doc_type;
    std::optional<std::string> project_id;
    std::optional<std::string> deleted_at;  // of the document
    std::int64_t version_number = 1;
    std::optional<std::string> content_ref;          // a note version's body
    std::optional<std::string> normalized_text_ref;  // the text indexed for the version
    std::string language_code;
    std::string created_at;
};
LUMETH_RECORD(DocumentVersionText, doc_version_id, doc_id, vault_id, doc_type, project_id, deleted_at, version_number,
              content_ref, normalized_text_ref, language_code, created_at)

// A document moved to another project (none: no project) by an effect of another area;
// its vectors must follow it.
struct DocumentMove {
    std::string doc_id;
    std::optional<std::string> project_id;
};

// The text of a version as indexing writes it: `content_ref` and `normalized_text_ref` both
// hold `text`.
struct VersionText {
    std::string created_at;
    std::string text;
    std::string language_code;
};

// --- reads ------------------------------------------------------------------------------

Result<std::optional<LiveDocument>, AppError> find_live_document(db::Connection& conn, const std::string& doc_id);
// The vault of a live document; none when it is missing or deleted.
Result<std::optional<std::string>, AppError> live_document_vault(db::Pool& pool, const std::string& doc_id);

// One version by its id; none when no such version exists.
Result<std::optional<DocumentVersionText>, AppError> find_document_version(db::Connection& conn,
                                                                           const DocVersionId& version_id);
// The version with the highest number of a document; none when it has no version.
Result<std::optional<DocumentVersionText>, AppError> latest_document_version(db::Connection& conn,
                                                                             const DocId& doc_id);
// The version of the document with that number; none when it has none.
Result<std::optional<std::string>, AppError> version_id_by_number(db::Connection& conn, const std::string& doc_id,
                                                                  std::int64_t version_number);
// Every version id of the document, in the order the database returns them.
Result<std::vector<std::string>, AppError> version_ids(db::Connection& conn, const std::string& doc_id);
// Whether the text of a version is still the one its document shows: Current while the
// document is live and no version has a higher number, Superseded once one has, Gone when
// the version or its document is deleted. The indexes ask it before every write.
db::DbResult<indexing::VersionState> version_state(db::Connection& conn, const std::string& doc_version_id);

// Up to `limit` live documents of the vault whose id sorts after `after`, in id order.
Result<std::vector<LiveDocument>, AppError> live_documents_after(db::Connection& conn, const std::string& vault_id,
                                                                 const std::string& after, std::size_t limit);

// The kinds of the vault's documents among `doc_ids`, deleted ones included, as (doc id,
// doc type) pairs; one statement whatever the number of ids (an id given twice is bound twice).
db::DbResult<std::vector<std::pair<std::string, std::string>>> document_kinds(
    db::Connection& conn, const std::string& vault_id, const std::vector<std::string>& doc_ids);

// --- writes -----------------------------------------------------------------------------

// The document row of a new item; its created_at and updated_at are the same instant.
struct NewDocument {
    std::string doc_id;
    std::string vault_id;
    std::string doc_type;  // "note", "source", "output" or "think_session"
    std::optional<std::string> project_id;
    std::string created_at;
};
db::DbResult<void> insert_document(db::Connection& conn, const NewDocument& document);
// Stamps a document's updated_at; false when no document has that id.
db::DbResult<bool> touch_document(db::Connection& conn, const std::string& doc_id, const std::string& now);
// Soft-deletes a live document (deleted_at and updated_at both `now`); false when it is
// missing or already deleted.
db::DbResult<bool> soft_delete(db::Connection& conn, const std::string& doc_id, const std::string& now);

// Appends a version numbered one above the document's highest (1 for the first).
Result<void, AppError> append_version(db::Connection& conn, const std::string& doc_id, const std::string& version_id,
                                      const VersionText& text);
// Appends a version numbered one above the document's highest (1 for the first) whose
// content_ref holds a note's text as written; normalized_text_ref stays NULL.
db::DbResult<void> append_content_version(db::Connection& conn, const std::string& doc_id,
                                          const std::string& version_id, const std::string& created_at,
                                          const std::string& content_ref, const std::string& language_code);
// Appends a version numbered one above the document's highest (1 for the first) holding
// text extracted from a source: only normalized_text_ref is written (content_ref NULL,
// language_code and hash_full their defaults).
db::DbResult<void> append_extracted_version(db::Connection& conn, const std::string& doc_id,
                                            const std::string& version_id, const std::string& created_at,
                                            const std::string& text);
// Inserts a version with the given number.
Result<void, AppError> insert_version(db::Connection& conn, const std::string& doc_id, const std::string& version_id,
                                      std::int64_t version_number, const VersionText& text);
// Rewrites the text and language of an existing version in place.
Result<void, AppError> rewrite_version_text(db::Connection& conn, const std::string& version_id,
                                            const std::string& text, const std::string& language_code);

// Moves a live document of the vault to a project (none: no project) and stamps its
// updated_at; false when no such live document exists.
Result<bool, AppError> set_document_project(db::Connection& conn, const VaultId& vault_id, const std::string& doc_id,
                                            const std::optional<std::string>& project_id, const std::string& now);
// Moves every live document of a project to no project; gives the moved ids.
Result<std::vector<std::string>, AppError> clear_project_documents(db::Connection& conn, const VaultId& vault_id,
                                                                   const std::string& project_id,
                                                                   const std::string& now);

// The live documents of a project by kind: notes (insight notes apart), sources, insight
// notes (decisions) and outputs.
struct ProjectDocumentCounts {
    std::int64_t notes = 0;
    std::int64_t sources = 0;
    std::int64_t decisions = 0;
    std::int64_t outputs = 0;
};
Result<ProjectDocumentCounts, AppError> count_project_documents(db::Connection& conn, const VaultId& vault_id,
                                                                const std::string& project_id);

// --- the fields of found documents (retrieval) --------------------------------------------
// Each read runs one statement on the caller's connection (which may interrupt it).

// The fields retrieval shows of a document, from its kind table, its latest version, its
// latest output version and its insight row.
struct DocumentFieldsRow {
    std::string doc_id;
    std::string doc_type;
    std::optional<std::string> created_at;
    std::optional<std::string> project_id;
    std::optional<std::string> decision_id;  // the doc id of an insight note tagged as a decision
    std::optional<std::string> language_code;
    std::optional<std::string> title;
    std::optional<std::string> body;
    std::optional<std::string> note_type;
    std::optional<std::string> note_source_type;
    std::optional<std::string> verification_state;  // the insight's status
    std::optional<std::string> source_type_inner;   // the source's type
};
LUMETH_RECORD(DocumentFieldsRow, doc_id, doc_type, created_at, project_id, decision_id, language_code, title, body,
              note_type, note_source_type, verification_state, source_type_inner)

// The live documents of the vault among `doc_ids` (archived insights and session-made draft
// insights left out).
db::DbResult<std::vector<DocumentFieldsRow>> load_document_fields(db::Connection& conn, const std::string& vault_id,
                                                                  const std::vector<std::string>& doc_ids);
// (version id, doc id) of the live documents of the vault among the versions.
db::DbResult<std::vector<std::pair<std::string, std::string>>> doc_ids_of_versions(
    db::Connection& conn, const std::string& vault_id, const std::vector<std::string>& version_ids);
// The live notes of the vault among `doc_ids` whose tags column matches any LIKE pattern.
db::DbResult<std::vector<std::string>> notes_matching_tag_patterns(db::Connection& conn, const std::string& vault_id,
                                                                   const std::vector<std::string>& doc_ids,
                                                                   const std::vector<std::string>& patterns);

// A live document of the vault as drafting evidence shows it: its title (the note's or
// source's title, the session's topic or the output's title; empty when none) and a passage
// (the first 500 characters of a note's body text (notes::note_body_excerpt) or a source's
// description; empty for the other kinds).
struct EvidenceDocumentRow {
    std::string doc_id;
    std::string doc_type;
    std::string title;
    std::string snippet;
};
LUMETH_RECORD(EvidenceDocumentRow, doc_id, doc_type, title, snippet)
// The live documents of the vault among `doc_ids`, in no particular order; one statement
// whatever the number of ids (an id given twice is bound twice).
db::DbResult<std::vector<EvidenceDocumentRow>> evidence_documents(db::Connection& conn, const std::string& vault_id,
                                                                  const std::vector<std::string>& doc_ids);

// A note kept in a local-vault folder with its wikilinks (as stored, JSON text).
struct LinkedNoteRow {
    std::string doc_id;
    std::string title;
    std::string relative_path;
    std::optional<std::string> wikilinks;
};
LUMETH_RECORD(LinkedNoteRow, doc_id, title, relative_path, wikilinks)
db::DbResult<std::vector<LinkedNoteRow>> local_vault_notes(db::Connection& conn, const std::string& vault_id,
                                                           const std::vector<std::string>& doc_ids);

}  // namespace lumeth::documents
