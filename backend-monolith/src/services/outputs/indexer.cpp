/*
 * Renders an output with its latest version into one text, stores that text as a document version
 * and returns the plan for indexing it. Reads and writes share one immediate transaction, and the
 * plan is built only after the commit, so it names a version that is stored. The stored version
 * takes the number of the output's latest version, or 0 when there is none, and that number
 * decides between rewriting a row and inserting one. An output that does not exist gives an empty
 * plan, not an error.
 */
#include "lumeth/backend/services/outputs.h"

#include "lumeth/backend/services/documents.h"
#include "lumeth/domain/indexing/language.h"
#include "lumeth/domain/indexing/text_render.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"

namespace lumeth::outputs {
namespace {

// The fields stand in the order of the columns that index_output selects; change both together.
struct OutputRow {
    std::optional<std::string> title;
    std::optional<std::string> goal;
    std::optional<std::string> tags;
};
LUMETH_RECORD(OutputRow, title, goal, tags)

struct LatestVersion {
    std::string version_id;
    std::int64_t version_number = 0;
    std::optional<std::string> body;
    std::optional<std::string> outline_json;
    std::optional<std::string> created_at;
};
LUMETH_RECORD(LatestVersion, version_id, version_number, body, outline_json, created_at)

}  // namespace

Result<std::optional<jobs::IndexPlan>, AppError> index_output(const jobs::IndexerContext& ctx,
                                                              const std::string& doc_id,
                                                              const std::string& vault_id) {
    auto conn = ctx.pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    // Two indexing jobs of one output may run at once (a create, then an edit): the version
    // row is looked up and written under the write lock, so the second finds the first's.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::database_error(tx.error());
    auto output = db::query_row<OutputRow>(**conn, "SELECT title, goal, tags FROM output WHERE doc_id = ?", doc_id);
    if (!output) return lumeth::database_error(output.error());
    // Nothing has been written yet, so leaving without a commit loses nothing.
    if (!*output) return std::optional<jobs::IndexPlan>{};
    const std::string title = (*output)->title.value_or("");
    auto latest = db::query_row<LatestVersion>(
        **conn,
        "SELECT version_id, version_number, body, outline_json, created_at FROM output_version "
        "WHERE output_doc_id = ? ORDER BY version_number DESC LIMIT 1",
        doc_id);
    if (!latest) return lumeth::database_error(latest.error());
    const auto& v = *latest;
    const std::string text = indexing::render_output_text(title, (*output)->goal, (*output)->tags,
                                                          v ? v->body : std::nullopt, v ? v->outline_json : std::nullopt);
    const std::string language(indexing::detect_language(text));

    // Number 0 stands for an output that has no version yet.
    const std::int64_t number = v ? v->version_number : 0;
    auto existing = TRY(documents::version_id_by_number(**conn, doc_id, number));
    std::string version_id;
    // Tested before !v, so an output without versions that is indexed twice finds its row 0 the
    // second time and rewrites it. The row keeps its id.
    if (existing) {
        version_id = *existing;
        TRY(documents::rewrite_version_text(**conn, version_id, text, language));
    } else if (!v) {
        // No output version supplies an id or a time here, so both are made now.
        version_id = new_uuid_v4();
        TRY(documents::insert_version(**conn, doc_id, version_id, 0, {now_rfc3339(), text, language}));
    } else {
        // The document version takes over the id, number and creation time of the output version,
        // so both records share one id. A missing time is stored as an empty string.
        version_id = v->version_id;
        TRY(documents::insert_version(**conn, doc_id, version_id, number, {v->created_at.value_or(""), text, language}));
    }
    // A failed commit returns an error and no plan, so nothing is indexed for a version that was
    // not saved.
    if (auto committed = tx->commit(); !committed) return lumeth::database_error(committed.error());
    return std::optional<jobs::IndexPlan>(jobs::IndexPlan{
        .target = {doc_id, version_id, vault_id, "output", language, title},
        .text = text,
        .rewritten = existing.has_value(),
        .after = {},
    });
}

}  // namespace lumeth::outputs
