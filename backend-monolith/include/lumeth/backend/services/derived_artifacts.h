// Derived artifacts: the machine-made results kept per document and version (graph
// extraction and verification results, session exports, improvement bundles), one
// `derived_artifact` row each. Their writers add rows through this area, each first marking
// the document's earlier rows of the same type stale, so one current row per type remains;
// when the text they came from is rewritten or deleted, the rows go with it. Each function
// runs its one statement on a pooled connection of its own. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/pool.h"
#include "lumeth/indexing/cleanup.h"

namespace lumeth::derived_artifacts {

struct NewArtifact {
    std::string artifact_id;
    std::string doc_id;
    std::optional<std::string> doc_version_id;
    std::string artifact_type;
    std::string json_payload;
    std::optional<std::string> model_id;
    std::optional<std::string> prompt_version;
    std::string created_at;
};

// Marks the document's current rows of `artifact_type` stale.
db::DbResult<void> mark_stale(db::Pool& pool, const std::string& doc_id, std::string_view artifact_type);
db::DbResult<void> mark_stale(db::Connection& conn, const std::string& doc_id, std::string_view artifact_type);
// Adds a current (not stale) row.
db::DbResult<void> insert_artifact(db::Pool& pool, const NewArtifact& artifact);
db::DbResult<void> insert_artifact(db::Connection& conn, const NewArtifact& artifact);

// Replaces the document's rows of the artifact's type with this one, on the caller's
// connection (its transaction).
db::DbResult<void> replace_artifact(db::Connection& conn, const NewArtifact& artifact);

// The payloads of the document's `artifact_type` rows added after its newest row of
// `since_type` (all of them when it has none), oldest first; stale rows included.
db::DbResult<std::vector<std::string>> payloads_since(db::Pool& pool, const std::string& doc_id,
                                                      std::string_view artifact_type, std::string_view since_type);

// The payload of the newest row of `artifact_type` (greatest created_at text, stale rows
// included) of a live document of the vault; none when it has none.
db::DbResult<std::optional<std::string>> newest_payload(db::Pool& pool, const std::string& doc_id,
                                                        const std::string& vault_id, std::string_view artifact_type);

// The artifacts of a rewritten version, or every artifact of a deleted document.
indexing::CleanupHook artifact_cleanup_hook();

}  // namespace lumeth::derived_artifacts
