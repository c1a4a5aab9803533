// Outputs: drafted writing pieces, each a document of kind output with an `output` row
// and numbered `output_version` rows. This service owns those two tables: creation,
// loading (alone, in a vault, or a page of a vault), updates of title, goal, tags and
// status, new versions, the draft an ended session opens, soft deletion, the version
// readers, the refresh of citation kinds, the terms of recent outputs that writing
// suggestions avoid, and the output indexer.
// Every write runs in one IMMEDIATE transaction that also stamps the document and queues
// its job. Functions take the shared pool; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/indexers.h"
#include "lumeth/backend/services/outputs/records.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::outputs {

inline constexpr std::size_t kMaxTitleChars = 500;
inline constexpr std::size_t kMaxGoalChars = 2000;
inline constexpr std::size_t kMaxVersionBodyChars = 500000;

// --- reads ------------------------------------------------------------------------------

// The live output with its latest version (citation kinds refreshed from the output's
// vault); none when there is no such output or its document is deleted. Does not look
// at the caller's vault. Internal "Database error: {}" on a failed read.
[[nodiscard]] Result<std::optional<OutputWithLatestVersion>, AppError> load_output(db::Pool& pool,
                                                                                   const DocId& output_id);
// load_output for a caller of `vault_id`: a missing, deleted or foreign output is
// NotFound "Output not found: {id}" alike.
[[nodiscard]] Result<OutputWithLatestVersion, AppError> load_vault_output(db::Pool& pool, const VaultId& vault_id,
                                                                          const DocId& output_id);

// Sets the doc_type of each citation whose document is in the vault (deleted ones too);
// other citations keep their stored kind. A failed lookup changes nothing.
void fill_citation_doc_types(db::Connection& conn, const VaultId& vault_id, std::vector<Citation>& citations);
// The same for the citations of several versions, with one lookup.
void fill_citation_doc_types(db::Connection& conn, const VaultId& vault_id,
                             const std::vector<std::vector<Citation>*>& lists);

struct VersionSummary {
    std::string version_id;
    std::int32_t version_number = 0;
    std::string created_at;
};
LUMETH_RECORD(VersionSummary, version_id, version_number, created_at)
// Every version of the output, newest first. Internal "Failed to list versions: {}".
[[nodiscard]] Result<std::vector<VersionSummary>, AppError> list_versions(db::Pool& pool, const DocId& output_id);
// One version of the output, citation kinds refreshed from the vault. NotFound "Version
// not found: {id}"; Internal "Failed to get version: {}".
[[nodiscard]] Result<OutputVersion, AppError> get_version(db::Pool& pool, const VaultId& vault_id,
                                                          const DocId& output_id, const std::string& version_id);

// One page of the vault's live outputs, newest created first, with the count of all that
// match. `limit` and `offset` already clamped.
struct OutputPage {
    std::vector<OutputWithLatestVersion> outputs;
    std::int64_t total = 0;
};
LUMETH_RECORD(OutputPage, outputs, total)
struct OutputFilter {
    scope::ScopeFilter scope = scope::All{};
    std::optional<OutputStatus> status;
    std::optional<OutputType> output_type;
};
[[nodiscard]] Result<OutputPage, AppError> query_outputs(db::Pool& pool, const VaultId& vault_id,
                                                         const OutputFilter& filter, std::int32_t limit,
                                                         std::int32_t offset);

// Title, goal and tags of the vault's most recently changed live outputs (tags as stored).
struct RecentOutput {
    std::string title;
    std::optional<std::string> goal;
    std::optional<std::string> tags;
};
LUMETH_RECORD(RecentOutput, title, goal, tags)
// Internal with the database's text alone on a failed read.
[[nodiscard]] Result<std::vector<RecentOutput>, AppError> recent_outputs(db::Pool& pool, const VaultId& vault_id,
                                                                         std::int64_t limit);

// --- writes -----------------------------------------------------------------------------

// A new output as the creation route checked it: the title trimmed, the kind parsed.
struct NewOutput {
    OutputType output_type = OutputType::Standard;
    std::string title;
    std::optional<std::string> goal;
    std::vector<std::string> tags;
    std::optional<std::string> project_id;         // checked with validate_project_assignment
    std::optional<std::string> source_session_id;  // must name a live session of the vault
};
// Writes the document, the output row (status draft, no version) and queues IndexDocument
// in one transaction, then loads the output. The project's errors; BadRequest "Invalid
// source_session_id: {id}"; Internal "Failed to begin transaction: {}", "Failed to create
// document: {}", "Failed to create output: {}", "Failed to commit transaction: {}",
// "Output not found after creation".
[[nodiscard]] Result<OutputWithLatestVersion, AppError> create_output(db::Pool& pool, const VaultId& vault_id,
                                                                      const NewOutput& output);

// The draft an ended session opens, written on the caller's transaction: the document
// (kind output, the session's project), the output row (status draft, tags "[]", the
// session as its source) and IndexDocument for it. The transaction stays open whatever
// happens; Internal "Failed to create output document: {}", "Failed to create output: {}"
// or the queue's error.
struct SessionDraft {
    std::string doc_id;
    OutputType output_type = OutputType::Short;
    std::string title;
    std::optional<std::string> goal;
    std::optional<std::string> project_id;
    std::string source_session_id;
    std::string created_at;
};
[[nodiscard]] Result<void, AppError> insert_session_draft(db::Transaction& tx, const VaultId& vault_id,
                                                          const SessionDraft& draft);

// Applies the present members (title already checked by the caller; status trimmed and
// parsed, BadRequest "Invalid status: {}" before any write), stamps the document and queues
// IndexDocument in one transaction, then reloads the output. A `base` is compared with the
// output as stored, in that transaction: save_base::changed_elsewhere() and nothing written
// when a member differs. NotFound "Output not found:
// {id}"; Internal "Failed to begin transaction: {}", "Failed to commit output update: {}",
// "Output not found after update".
[[nodiscard]] Result<OutputWithLatestVersion, AppError> update_output(db::Pool& pool, const DocId& output_id,
                                                                      const UpdateOutputRequest& changes);

// Stores the next version of the output (its number taken inside the write lock, so
// concurrent saves get consecutive numbers), stamps the document with the version's
// created_at and queues IndexDocument, in one transaction. The output row is unchanged. A
// `base_version_number` that is not the latest number (0 for none) is refused in that
// transaction with save_base::changed_elsewhere(), and nothing is stored.
// NotFound "Output not found: {id}"; Conflict "Version number conflict. Please retry.";
// Internal "Failed to begin transaction: {}", "Failed to create version: {}", "Failed to
// commit version: {}".
[[nodiscard]] Result<OutputVersion, AppError> create_output_version(db::Pool& pool, const DocId& output_id,
                                                                    const CreateVersionRequest& request);

// Soft-deletes the output's document, dismisses its pending conflicts and queues
// DeleteDocument, all in one transaction; versions stay. NotFound "Output not found: {id}"
// (also when it went in between); Internal "Failed to begin transaction: {}", "Failed to
// dismiss output conflicts: {}", "Failed to commit output delete: {}", or the queue's error.
[[nodiscard]] Result<void, AppError> delete_output(db::Pool& pool, const DocId& output_id);

// --- version metadata -------------------------------------------------------------------
// `output_version.metadata_json` holds one JSON object (reviews keep their state there).
// It is written as compact JSON with the members of every object in ascending byte order;
// a NULL column, text that is not JSON and a value that is not an object read as {}.

struct VersionMetadata {
    std::string version_id;
    Json metadata;  // always an object
};
// The latest version's id and metadata; none while the output has no version. Internal
// "Database error: {}".
[[nodiscard]] Result<std::optional<VersionMetadata>, AppError> read_latest_version_metadata(db::Pool& pool,
                                                                                          const DocId& output_id);

// A change of one version's metadata object; an error leaves the column as it was.
using MetadataChange = std::function<Result<void, AppError>(Json& metadata)>;
// Reads the metadata of `version_id`, applies `change` and writes the object back, all in
// one IMMEDIATE transaction, so two changes of one version never drop each other's members.
// False (nothing written, `change` not called) when the version does not exist. Internal
// "Database error: {}", "Failed to update metadata_json: {}", "Failed to commit metadata: {}",
// or the change's own error.
[[nodiscard]] Result<bool, AppError> update_version_metadata(db::Pool& pool, const std::string& version_id,
                                                             const MetadataChange& change);

// --- indexing ---------------------------------------------------------------------------

// The indexer of outputs: the output rendered from its title, goal, tags and latest
// version (body and outline), kept in the document version numbered like that output
// version (0 while it has none), rewritten in place when it exists.
Result<std::optional<jobs::IndexPlan>, AppError> index_output(const jobs::IndexerContext& ctx,
                                                              const std::string& doc_id, const std::string& vault_id);

}  // namespace lumeth::outputs
