// The stored forms of an output row (with its document's columns) and of a version row,
// and how they become records: unknown kinds read as standard, unknown statuses as draft,
// unreadable tags, outlines and citations as empty lists. Shared by the outputs service's
// files; pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumeth/backend/services/outputs/records.h"

namespace lumeth::outputs {

// o.doc_id, doc.vault_id, o.source_session_id, o.output_type, o.title, o.goal, o.tags,
// o.status, doc.created_at, doc.updated_at.
struct OutputRow {
    std::string doc_id;
    std::string vault_id;
    std::optional<std::string> source_session_id;
    std::string output_type;
    std::string title;
    std::optional<std::string> goal;
    std::optional<std::string> tags;
    std::string status;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(OutputRow, doc_id, vault_id, source_session_id, output_type, title, goal, tags, status, created_at,
              updated_at)

// version_id, version_number, outline_json, body, citations_json, model_id,
// prompt_version, metadata_json, created_at.
struct VersionRow {
    std::string version_id;
    std::int64_t version_number = 0;
    std::optional<std::string> outline_json;
    std::optional<std::string> body;
    std::optional<std::string> citations_json;
    std::optional<std::string> model_id;
    std::optional<std::string> prompt_version;
    std::optional<std::string> metadata_json;
    std::string created_at;
};
LUMETH_RECORD(VersionRow, version_id, version_number, outline_json, body, citations_json, model_id, prompt_version,
              metadata_json, created_at)

// The output without its latest version.
OutputWithLatestVersion output_from_row(OutputRow row);
// The version with its citations as stored (kinds not refreshed).
OutputVersion version_from_row(VersionRow row);

}  // namespace lumeth::outputs
