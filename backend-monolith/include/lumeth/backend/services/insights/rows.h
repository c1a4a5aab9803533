// The rows of a new insight as the insights service writes them (document, version 1,
// note row of type insight, insight row) and the jobs that follow, on a caller's
// transaction. Shared by the store and the decision writer, whose error texts differ.
// Stateless; the connection's own thread rules apply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::insights {

struct NewInsightRows {
    std::string doc_id;
    std::string version_id;
    std::optional<std::string> project_id;
    std::string title;
    std::optional<std::string> body;
    std::string tags_json;
    std::string status;
    std::string origin;
    std::string source_session_ids_json;
    std::string source_doc_ids_json;
    std::string evidence_snippets_json;
    std::string source_type;  // of the note row
    std::string language_code;
    std::string now;  // every timestamp of the rows
};

// The context of each insert's error ("Failed to create document: " ...).
struct RowErrorTexts {
    std::string_view document;
    std::string_view version;
    std::string_view note;
    std::string_view insight;
};

// Whether the new insight goes to indexing and entity extraction at once.
enum class InsightJobs { Queue, None };

// Inserts the four rows (the version's content_ref is the body, or '' without one) and,
// with InsightJobs::Queue, IndexNote then ExtractEntities, all on the caller's transaction.
Result<void, AppError> write_new_insight(db::Transaction& tx, const VaultId& vault_id, const NewInsightRows& rows,
                                         const RowErrorTexts& texts, InsightJobs jobs);

// Whether writing an insight with this status and origin sends it to indexing and entity
// extraction: an active insight, or a draft of origin system.
bool indexes_on_write(std::string_view status, std::string_view origin);

}  // namespace lumeth::insights
