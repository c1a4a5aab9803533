/*
 * Lists one page of a vault's outputs, newest first, each with its latest version, and counts all
 * outputs that match the same filters. query_outputs builds one condition text and one list of
 * values, and both the count and the page statement use them, so placeholders and values must be
 * added in the same order. Each row is read into a ListingRow, which output_from_listing splits
 * into the output and its version. Once the page is complete, one call fills in document types for
 * the citations of all its outputs.
 */
#include "lumeth/backend/services/outputs.h"
#include "lumeth/backend/services/outputs/rows.h"
#include "lumeth/base/rows.h"

namespace lumeth::outputs {
namespace {

// One row of the page: the output's columns, then its latest version's (all NULL when it
// has none).
struct ListingRow {
    // The fields stand in the order of the columns in page_statement; a column added there needs
    // its field here and in the record below.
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
    std::optional<std::string> version_id;
    std::optional<std::int64_t> version_number;
    std::optional<std::string> outline_json;
    std::optional<std::string> body;
    std::optional<std::string> citations_json;
    std::optional<std::string> model_id;
    std::optional<std::string> prompt_version;
    std::optional<std::string> metadata_json;
    std::optional<std::string> version_created_at;
};
LUMETH_RECORD(ListingRow, doc_id, vault_id, source_session_id, output_type, title, goal, tags, status, created_at,
              updated_at, version_id, version_number, outline_json, body, citations_json, model_id, prompt_version,
              metadata_json, version_created_at)

constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM output o JOIN document doc ON o.doc_id = doc.doc_id WHERE doc.vault_id = ? AND "
    "doc.deleted_at IS NULL";

// The page is chosen among the outputs first, and only its rows are joined with their
// latest versions: sorting every output of the vault with its version's body, outline and
// citations attached costs ten times as much on a vault of 10,000.
constexpr std::string_view kPageOutputs =
    "SELECT o.doc_id, doc.vault_id, o.source_session_id, o.output_type, o.title, o.goal, o.tags, o.status, "
    "doc.created_at, doc.updated_at FROM output o JOIN document doc ON o.doc_id = doc.doc_id WHERE doc.vault_id = ? "
    "AND "
    "doc.deleted_at IS NULL";

// The conditions are appended straight after a WHERE clause, so they must be empty or begin with "
// AND ", and may use only the aliases o and doc. LIMIT and OFFSET are the last two placeholders.
// The outer ORDER BY repeats the inner one because a join does not promise to keep a subquery's
// order.
std::string page_statement(const std::string& conditions) {
    return "SELECT p.doc_id, p.vault_id, p.source_session_id, p.output_type, p.title, p.goal, p.tags, p.status, "
           "p.created_at, p.updated_at, ov.version_id, ov.version_number, ov.outline_json, ov.body, ov.citations_json, "
           "ov.model_id, ov.prompt_version, ov.metadata_json, ov.created_at as version_created_at FROM (" +
           std::string(kPageOutputs) + conditions +
           " ORDER BY doc.created_at DESC LIMIT ? OFFSET ?) p LEFT JOIN output_version ov ON p.doc_id = "
           "ov.output_doc_id AND ov.version_number = ( SELECT MAX(version_number) FROM output_version WHERE "
           "output_doc_id = p.doc_id ) ORDER BY p.created_at DESC";
}

// Takes the row by value so that its strings, bodies included, can be moved out and not copied.
OutputWithLatestVersion output_from_listing(ListingRow row) {
    OutputWithLatestVersion output =
        output_from_row({std::move(row.doc_id), std::move(row.vault_id), std::move(row.source_session_id),
                         std::move(row.output_type), std::move(row.title), std::move(row.goal), std::move(row.tags),
                         std::move(row.status), std::move(row.created_at), std::move(row.updated_at)});
    // The left join gives NULLs for an output without a version. These three columns are required
    // for a version, so if one is missing latest_version stays unset.
    if (row.version_id && row.version_number && row.version_created_at)
        output.latest_version = version_from_row(
            {std::move(*row.version_id), *row.version_number, std::move(row.outline_json), std::move(row.body),
             std::move(row.citations_json), std::move(row.model_id), std::move(row.prompt_version),
             std::move(row.metadata_json), std::move(*row.version_created_at)});
    return output;
}

}  // namespace

Result<OutputPage, AppError> query_outputs(db::Pool& pool, const VaultId& vault_id, const OutputFilter& filter,
                                           std::int32_t limit, std::int32_t offset) {
    // The filters are fixed texts with "?" placeholders; every value is bound.
    std::string conditions;
    // The vault id comes first because both statements have its placeholder before the added
    // conditions.
    std::vector<std::string> binds = {vault_id.str()};
    if (filter.status) {
        conditions += " AND o.status = ?";
        binds.emplace_back(output_status_text(*filter.status));
    }
    if (filter.output_type) {
        conditions += " AND o.output_type = ?";
        binds.emplace_back(output_type_text(*filter.output_type));
    }
    auto scoped = scope::sql_in_placeholders(filter.scope, "doc.project_id");
    // An empty text means the scope adds no condition, and then no values may be added either.
    // Otherwise its values go in last, like its placeholders.
    if (!scoped.sql.empty()) {
        conditions += " AND " + scoped.sql;
        binds.insert(binds.end(), scoped.binds.begin(), scoped.binds.end());
    }

    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::internal(conn.error().message));
    db::Connection& c = **conn;
    OutputPage page;
    {
        // The count uses the same aliases as the page statement, so the same conditions fit. The
        // block ends this statement before the next is prepared.
        auto stmt = c.prepare_uncached(std::string(kCount) + conditions);
        if (!stmt) return std::unexpected(AppError::internal(stmt.error().message));
        // Parameters are numbered from 1, while result columns, as in int64(0) below, are numbered
        // from 0.
        int index = 1;
        for (const auto& value : binds) stmt->bind(index++, value);
        auto row = stmt->step();
        if (!row) return std::unexpected(AppError::internal(row.error().message));
        page.total = *row ? stmt->int64(0) : 0;
    }
    auto stmt = c.prepare_uncached(page_statement(conditions));
    if (!stmt) return std::unexpected(AppError::internal(stmt.error().message));
    int index = 1;
    for (const auto& value : binds) stmt->bind(index++, value);
    // After the loop, index is one past the filter values. With only a status filter, vault and
    // status take 1 and 2, LIMIT takes 3 and OFFSET 4.
    stmt->bind(index++, static_cast<std::int64_t>(limit));
    stmt->bind(index, static_cast<std::int64_t>(offset));
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(AppError::internal(row.error().message));
        // A step without a row marks the end of the page; a failed step returned an error above,
        // and the rows read so far are dropped.
        if (!*row) break;
        page.outputs.push_back(output_from_listing(db::read_row<ListingRow>(*stmt)));
    }
    // Holds pointers into page.outputs, so it is filled only after the last push_back; a growing
    // vector would move its elements and leave the pointers dangling.
    std::vector<std::vector<Citation>*> citations;
    for (auto& output : page.outputs)
        if (output.latest_version) citations.push_back(&output.latest_version->citations);
    fill_citation_doc_types(c, vault_id, citations);
    return page;
}

}  // namespace lumeth::outputs
