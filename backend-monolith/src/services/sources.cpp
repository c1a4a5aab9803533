/*
 * Lists, reads, edits, deletes, uploads and indexes the sources of a vault, each stored as a
 * document row and a source row sharing one doc_id. The listing and the detail first read the
 * joined rows, then load pipeline jobs and averages and build the state of each source from them.
 * Edits, deletions and uploads use one immediate transaction that also queues the follow-up jobs,
 * so rows and jobs commit together. index_source takes its text from the newest version, the
 * description or the stored file, fills in blank metadata and returns a plan whose last step marks
 * the extraction completed.
 */
#include "lumeth/backend/services/sources.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <unordered_map>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/domain/indexing/language.h"
#include "lumeth/indexing/stored_text_files.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/sql_functions.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::sources {
namespace {

// Cap on the text index_source puts in a first version and in the index plan, applied after
// trimming.
constexpr std::size_t kSourceTextChars = 200'000;
constexpr std::size_t kSourceDescriptionChars = 5'000;
constexpr std::chrono::seconds kFileReadTimeLimit{30};

// The fields, the LUMETH_RECORD list and the SELECT in index_source name the columns in the same
// order; change all three together.
struct SourceRow {
    std::optional<std::string> title, description, url, file_path, file_name, mime_type;
};
LUMETH_RECORD(SourceRow, title, description, url, file_path, file_name, mime_type)

std::optional<std::string> source_mime_type(const SourceRow& source) {
    if (source.mime_type) {
        std::string_view head = *source.mime_type;
        // Parameters are dropped: "text/html; charset=utf-8" becomes "text/html". Without a
        // semicolon find gives npos and the whole value stays. If nothing is left, the file name
        // decides.
        head = head.substr(0, head.find(';'));
        auto trimmed = trim_white_space(head);
        if (!trimmed.empty()) return ascii_lower(trimmed);
    }
    if (source.file_name) {
        auto guessed = guess_mime_type(*source.file_name);
        if (!guessed.empty()) return ascii_lower(guessed);
    }
    return std::nullopt;
}

// The stored file's text, or nothing when it cannot be read as text within the time limit.
std::optional<std::string> read_source_file(const std::filesystem::path& path, const std::string& mime_type) {
    // The promise is shared with the detached thread, and path and type are copied into it, so a
    // reader that finishes after this function has returned still writes to live memory.
    auto result = std::make_shared<std::promise<indexing::StoredTextOutcome>>();
    auto outcome = result->get_future();
    // The reader is left to finish on its own when it overruns the limit.
    std::thread([result, path, mime_type] {
        result->set_value(indexing::read_stored_text_file(path, mime_type));
    }).detach();
    // A future taken from a promise does not block when destroyed, unlike one from std::async, so
    // returning here really ends the wait.
    if (outcome.wait_for(kFileReadTimeLimit) != std::future_status::ready) return std::nullopt;
    auto read = outcome.get();
    // Every outcome other than text is folded into nothing, so the caller cannot tell a timeout
    // from an unreadable file.
    if (auto* text = std::get_if<indexing::StoredText>(&read)) return std::move(text->text);
    return std::nullopt;
}

// One statement on a pooled connection of its own.
template <typename... Args>
Result<void, AppError> execute(db::Pool& pool, std::string_view sql, const Args&... args) {
    // Consecutive calls do not share a transaction: what an earlier one wrote stays when a later
    // one fails.
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    if (auto done = (*conn)->execute(sql, args...); !done) return lumeth::database_error(done.error());
    return {};
}

}  // namespace

// --- the source record ---------------------------------------------------------------------

namespace {

// The columns of a source row as the detail and the listing select them, in record order.
struct SourceItemRow {
    std::string doc_id;
    std::string source_type;
    std::optional<std::string> url;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
    std::optional<std::int64_t> file_size_bytes;
    std::optional<std::string> title;
    std::optional<std::string> description;
    // Holds a short excerpt in the listing and the full newest text in the detail, depending on
    // the expression passed to item_columns.
    std::optional<std::string> content_preview;
    std::optional<std::string> extraction_status;
    std::optional<std::string> extraction_error;
    std::optional<std::string> language_code;
    // This and created_at come from the document row, the other columns from the source row.
    std::optional<std::string> project_id;
    std::string created_at;
};
LUMETH_RECORD(SourceItemRow, doc_id, source_type, url, file_name, mime_type, file_size_bytes, title, description,
              content_preview, extraction_status, extraction_error, language_code, project_id, created_at)

constexpr std::string_view kNewestText =
    "(SELECT dv.normalized_text_ref FROM document_version dv WHERE dv.doc_id = s.doc_id ORDER BY dv.version_number "
    "DESC LIMIT 1)";

// The selected columns with the preview expression in its place.
std::string item_columns(std::string_view preview) {
    // The preview takes the ninth place, where SourceItemRow has content_preview. The enclosing
    // statement must name its tables s and d, since kNewestText also refers to s.doc_id.
    return fmt::format(
        "s.doc_id, s.source_type, s.url, s.file_name, s.mime_type, s.file_size_bytes, s.title, s.description, {}, "
        "s.extraction_status, s.extraction_error, s.language_code, d.project_id, d.created_at",
        preview);
}

// SourceItem is filled by position, with the pipeline between language_code and project_id. The
// row is emptied here, so callers build the pipeline from its status and error beforehand.
SourceItem assemble_item(SourceItemRow row, SourcePipeline pipeline) {
    return SourceItem{std::move(row.doc_id),        std::move(row.source_type),       std::move(row.url),
                      std::move(row.file_name),     std::move(row.mime_type),         row.file_size_bytes,
                      std::move(row.title),         std::move(row.description),       std::move(row.content_preview),
                      std::move(row.extraction_status), std::move(row.extraction_error), std::move(row.language_code),
                      std::move(pipeline),          std::move(row.project_id),        std::move(row.created_at)};
}

// "pdfs" is a filter rather than a value compared with source_type: list_source_items turns it
// into files with the PDF MIME type.
constexpr std::string_view kSourceTypes[] = {"web", "file", "audio", "video", "pdfs"};

// The live source of the vault, inside the caller's transaction.
constexpr std::string_view kFindLiveSource =
    "SELECT s.doc_id FROM source s JOIN document d ON s.doc_id = d.doc_id WHERE s.doc_id = ? AND d.vault_id = ? AND "
    "d.deleted_at IS NULL";

// Runs on the connection that already holds the caller's immediate transaction, so the source
// cannot be deleted between this check and the writes. A source of another vault gets the same
// answer as an unknown id.
Result<void, AppError> require_live_source(db::Connection& conn, const VaultId& vault_id,
                                           const std::string& source_id) {
    auto found = conn.exists(kFindLiveSource, source_id, vault_id.str());
    if (!found) return lumeth::database_error(found.error());
    if (!*found) return std::unexpected(AppError::not_found("Source not found: " + source_id));
    return {};
}

// A metadata member as it will be stored: trimmed, NULL when blank, refused when too long.
Result<std::optional<std::string>, AppError> checked_text(const std::string& value, std::string_view field,
                                                          std::size_t max_chars) {
    const std::string_view trimmed = trim_white_space(value);
    // An empty optional inside a successful result means "store NULL", which is different from a
    // refused value.
    if (trimmed.empty()) return std::optional<std::string>{};
    // Measured after trimming, so surrounding white space does not count towards the limit.
    if (char_count(trimmed) > max_chars)
        return std::unexpected(
            AppError::bad_request(fmt::format("{} exceeds maximum length of {} characters", field, max_chars)));
    return std::optional<std::string>(trimmed);
}

}  // namespace

std::pair<std::int32_t, std::int32_t> clamp_list_window(std::optional<std::int32_t> limit,
                                                        std::optional<std::int32_t> offset) {
    // A missing limit gives 20, 0 gives 1 and 500 gives 100; an offset of -5 gives 0.
    return {std::clamp(limit.value_or(20), 1, 100), std::max(offset.value_or(0), 0)};
}

// Expects a limit and an offset already brought into range by clamp_list_window. They are used
// here as given, and SQLite takes a negative LIMIT as no limit at all.
Result<SourceList, AppError> list_source_items(db::Pool& pool, const VaultId& vault_id, const SourceListFilter& filter,
                                               std::int32_t limit, std::int32_t offset) {
    // Conditions are fixed texts with "?" placeholders; every value of the request is bound.
    std::vector<std::string> conditions = {"d.vault_id = ?", "d.deleted_at IS NULL"};
    // Placeholders are positional, so each value must be pushed in the order its condition is
    // added.
    std::vector<std::string> binds = {vault_id.str()};

    // A missing or blank type leaves the listing unfiltered by type.
    const std::string type = ascii_lower(trim_white_space(filter.type.value_or("")));
    if (!type.empty()) {
        if (std::find(std::begin(kSourceTypes), std::end(kSourceTypes), type) == std::end(kSourceTypes))
            return std::unexpected(AppError::bad_request(
                fmt::format("Invalid source type '{}'. Must be one of: {}", type, fmt::join(kSourceTypes, ", "))));
        if (type == "pdfs") {
            // These two conditions hold their values as literals and therefore add nothing to
            // binds.
            conditions.emplace_back("s.source_type = 'file'");
            conditions.emplace_back("LOWER(COALESCE(s.mime_type, '')) = 'application/pdf'");
        } else {
            conditions.emplace_back("s.source_type = ?");
            binds.push_back(type);
        }
    }

    if (auto condition = scope::lenient_scope_condition(filter.scope_mode, filter.project_id, filter.project_ids,
                                                        "d.project_id");
        !condition.sql.empty()) {
        conditions.push_back(std::move(condition.sql));
        // The scope may bring several values; they go in as a group, after the type and before the
        // search patterns.
        binds.insert(binds.end(), condition.binds.begin(), condition.binds.end());
    }

    const auto term = trim_optional(filter.search);
    const bool searching = term.has_value();
    if (term) {
        // SQLite's LOWER folds ASCII only: both sides go through the full Unicode
        // lower-casing. "%" and "_" in the term keep their LIKE meaning.
        conditions.push_back(fmt::format(
            "({0}(COALESCE(s.title, '')) LIKE ? OR {0}(COALESCE(s.file_name, '')) LIKE ? OR {0}(COALESCE(s.url, '')) "
            "LIKE ? OR {0}(COALESCE(s.description, '')) LIKE ? OR {0}(COALESCE({1}, s.description, '')) LIKE ?)",
            db::kUnicodeLowerFunction, kNewestText));
        const std::string pattern = "%" + to_lower_root(*term) + "%";
        // One copy for each of the five LIKE placeholders above. A term "Budget" is bound as
        // "%budget%" five times.
        for (int i = 0; i < 5; ++i) binds.push_back(pattern);
    }
    const std::string where = fmt::format("{}", fmt::join(conditions, " AND "));

    SourceList list;
    std::vector<SourceItemRow> rows;
    {
        // The connection lives in this block and is released before the job queries below, which
        // draw on the pool themselves. Holding it longer would make one request need two
        // connections at once.
        auto conn = pool.acquire();
        if (!conn) return lumeth::internal_error("Failed to count sources: ", conn.error());
        // COALESCE falls back on the description when there is no newest text (NULL); a newest
        // text that is empty gives an empty preview.
        const std::string preview = fmt::format("COALESCE(SUBSTR({}, 1, {}), SUBSTR(s.description, 1, {}))",
                                                kNewestText, kListPreviewChars, kListPreviewChars);
        // Appends to rows until the statement is exhausted, and serves both branches below. An
        // error part way ends the whole listing, so a partial page is not returned.
        auto read_page = [&](db::Stmt& stmt) -> Result<void, AppError> {
            while (true) {
                auto row = stmt.step();
                if (!row) return lumeth::internal_error("Failed to list sources: ", row.error());
                if (!*row) return {};
                rows.push_back(db::read_row<SourceItemRow>(stmt));
            }
        };
        if (!searching) {
            // The count and the page each follow the vault's index on its own.
            auto count = (*conn)->prepare_uncached(
                "SELECT COUNT(*) as cnt FROM source s JOIN document d ON s.doc_id = d.doc_id WHERE " + where);
            if (!count) return lumeth::internal_error("Failed to count sources: ", count.error());
            // SQLite numbers bind parameters from 1.
            int index = 1;
            for (const auto& value : binds) count->bind(index++, value);
            auto row = count->step();
            if (!row) return lumeth::internal_error("Failed to count sources: ", row.error());
            list.total = *row ? count->int64(0) : 0;

            auto page = (*conn)->prepare_uncached(fmt::format(
                "SELECT {} FROM source s JOIN document d ON s.doc_id = d.doc_id WHERE {} ORDER BY d.updated_at DESC "
                "LIMIT ? OFFSET ?",
                item_columns(preview), where));
            if (!page) return lumeth::internal_error("Failed to list sources: ", page.error());
            // The page is a separate statement, so the numbering starts again, with the limit and
            // offset following the values of the WHERE clause.
            index = 1;
            for (const auto& value : binds) page->bind(index++, value);
            page->bind(index++, static_cast<std::int64_t>(limit));
            page->bind(index++, static_cast<std::int64_t>(offset));
            TRY(read_page(*page));
        } else {
            // A search reads every text once: the matching ids in page order give the
            // total and the page, whose columns a second statement reads by id.
            auto matching = (*conn)->prepare_uncached(
                "SELECT s.doc_id FROM source s JOIN document d ON s.doc_id = d.doc_id WHERE " + where +
                " ORDER BY d.updated_at DESC");
            if (!matching) return lumeth::internal_error("Failed to count sources: ", matching.error());
            int index = 1;
            for (const auto& value : binds) matching->bind(index++, value);
            std::vector<std::string> page_ids;
            std::int64_t position = 0;
            while (true) {
                auto row = matching->step();
                if (!row) return lumeth::internal_error("Failed to count sources: ", row.error());
                if (!*row) break;
                // The sum is taken in 64 bits so that a large offset cannot overflow. With offset
                // 20 and limit 20, positions 20 to 39 are kept, while the loop runs on past them
                // because position ends up as the total.
                if (position >= offset && position < static_cast<std::int64_t>(offset) + limit)
                    page_ids.push_back(matching->text(0));
                ++position;
            }
            list.total = position;
            // A page past the last match has no ids: the total is still reported and the list
            // stays empty.
            if (!page_ids.empty()) {
                // IN does not keep the order of its list, so the ordering is repeated here.
                auto page = (*conn)->prepare_uncached(fmt::format(
                    "SELECT {} FROM source s JOIN document d ON s.doc_id = d.doc_id WHERE s.doc_id IN ({}) ORDER BY "
                    "d.updated_at DESC",
                    item_columns(preview), db::placeholders(page_ids.size())));
                if (!page) return lumeth::internal_error("Failed to list sources: ", page.error());
                index = 1;
                for (const auto& id : page_ids) page->bind(index++, id);
                TRY(read_page(*page));
            }
        }
    }

    // One reading of the clock serves all rows, so the remaining waits of the whole page are
    // measured from the same moment.
    const std::int64_t now = now_epoch_millis();
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.doc_id);
    // The jobs of all rows are fetched in one call, and averages just for the types still active
    // among them, instead of querying per source.
    const auto jobs = TRY(load_pipeline_jobs(pool, vault_id.str(), ids));
    const auto averages = TRY(load_job_duration_averages(pool, vault_id.str(), estimated_job_types(jobs)));
    list.items.reserve(rows.size());
    for (auto& row : rows) {
        const auto it = jobs.find(row.doc_id);
        // A source without jobs has no entry in the map; the null pointer makes its state come
        // from its own status column.
        auto pipeline = build_source_pipeline(row.extraction_status, row.extraction_error,
                                              it == jobs.end() ? nullptr : &it->second, averages, now);
        list.items.push_back(assemble_item(std::move(row), std::move(pipeline)));
    }
    return list;
}

Result<SourceItem, AppError> load_source_item(db::Pool& pool, const VaultId& vault_id, const std::string& source_id) {
    std::optional<SourceItemRow> row;
    {
        // The text does not depend on the request, so it is built once. Unlike the listing, the
        // preview here is not cut to a length.
        static const std::string sql = fmt::format(
            "SELECT {} FROM source s JOIN document d ON s.doc_id = d.doc_id WHERE s.doc_id = ? AND d.vault_id = ? AND "
            "d.deleted_at IS NULL",
            item_columns(fmt::format("COALESCE({}, s.description)", kNewestText)));
        auto conn = pool.acquire();
        if (!conn) return lumeth::internal_error("Failed to fetch source: ", conn.error());
        auto found = db::query_row<SourceItemRow>(**conn, sql, source_id, vault_id.str());
        if (!found) return lumeth::internal_error("Failed to fetch source: ", found.error());
        if (!*found) return std::unexpected(AppError::not_found("Source not found"));
        // Moved out so that the row outlives the connection, which is released before the job
        // queries.
        row = std::move(*found);
    }
    const std::int64_t now = now_epoch_millis();
    const auto jobs = TRY(load_pipeline_jobs(pool, vault_id.str(), {row->doc_id}));
    const auto averages = TRY(load_job_duration_averages(pool, vault_id.str(), estimated_job_types(jobs)));
    const auto it = jobs.find(row->doc_id);
    auto pipeline = build_source_pipeline(row->extraction_status, row->extraction_error,
                                          it == jobs.end() ? nullptr : &it->second, averages, now);
    return assemble_item(std::move(*row), std::move(pipeline));
}

// --- edits and deletion --------------------------------------------------------------------

Result<UpdatedSourceMetadata, AppError> update_source_metadata(db::Pool& pool, const VaultId& vault_id,
                                                               const std::string& source_id,
                                                               const SourceMetadataUpdate& update) {
    // Checked before anything is written; reported after the source is found, so an
    // unknown id answers NotFound whatever the body.
    std::optional<Result<std::optional<std::string>, AppError>> title, description;
    // Three layers: the outer optional tells whether the field was sent, the Result whether it was
    // accepted, and the inner optional whether a text or NULL is stored. A blank title thus clears
    // the column, while an absent one leaves it alone.
    if (update.title) title = checked_text(*update.title, "title", kMaxSourceTitleChars);
    if (update.description)
        description = checked_text(*update.description, "description", kMaxSourceDescriptionChars);

    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    // Taking the write lock at the start keeps other writers out between the check for the source
    // and the updates.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    TRY(require_live_source(**conn, vault_id, source_id));
    // The order of these checks fixes which error is reported: unknown source, title, description,
    // then an update without fields.
    if (title && !*title) return std::unexpected(title->error());
    if (description && !*description) return std::unexpected(description->error());
    if (!title && !description) return std::unexpected(AppError::bad_request("No fields to update"));

    UpdatedSourceMetadata updated{source_id, {}};
    if (title) {
        // The two stars unwrap the outer optional and the Result; the optional text left over is
        // bound as the text or NULL.
        if (auto r = (*conn)->execute("UPDATE source SET title = ? WHERE doc_id = ?", **title, source_id); !r)
            return lumeth::internal_error("Failed to update title: ", r.error());
        updated.updated_fields.emplace_back("title");
    }
    if (description) {
        if (auto r = (*conn)->execute("UPDATE source SET description = ? WHERE doc_id = ?", **description, source_id);
            !r)
            return lumeth::internal_error("Failed to update description: ", r.error());
        updated.updated_fields.emplace_back("description");
    }
    if (auto r = documents::touch_document(**conn, source_id, now_rfc3339()); !r)
        return lumeth::internal_error("Failed to update document timestamp: ", r.error());
    // Indexing has to run again because the index plan carries the title, and the description
    // stands in as text when the newest version has none. Queued in the same transaction, the job
    // cannot be lost after the edit commits.
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::IndexDocument{source_id}, vault_id.str()));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return updated;
}

Result<void, AppError> delete_source(db::Pool& pool, const VaultId& vault_id, const std::string& source_id) {
    // The soft delete and its clean-up job commit together: a job that cannot be queued
    // leaves the source as it was.
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    TRY(require_live_source(**conn, vault_id, source_id));
    // The source row and its file path must stay for now: remove_deleted_source_file looks the
    // path up from a row whose document is marked deleted.
    if (auto r = documents::soft_delete(**conn, source_id, now_rfc3339()); !r)
        return lumeth::internal_error("Failed to delete source: ", r.error());
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::DeleteDocument{source_id, vault_id.str()}, vault_id.str()));
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return {};
}

// --- uploads ---------------------------------------------------------------------------

Result<std::optional<std::string>, AppError> create_uploaded_source(db::Pool& pool, const UploadedSource& source) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    // Document, first version, source row and jobs are committed as one, so a failure at any step
    // leaves no half-created source.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    if (auto r = documents::insert_document(
            **conn, {source.doc_id, source.vault_id, "source", source.project_id, source.now});
        !r)
        return lumeth::internal_error("Failed to create document: ", r.error());
    // Present when the text is already known at upload; without it index_source creates the first
    // version later.
    if (source.first_version) {
        const auto& [text, language] = *source.first_version;
        if (auto r = documents::insert_version(**conn, source.doc_id, new_uuid_v4(), 1, {source.now, text, language});
            !r)
            return std::unexpected(AppError::internal("Failed to create initial source version: " + r.error().message()));
    }
    // The file name is bound twice, once for itself and once as the initial title.
    if (auto r = (*conn)->execute(
            "INSERT INTO source (doc_id, source_type, url, file_path, file_name, mime_type, file_size_bytes, title, "
            "description, extraction_status, extraction_error, language_code) VALUES (?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?)",
            source.doc_id, source.source_type, source.file_path, source.file_name, source.mime_type,
            source.file_size_bytes, source.file_name, source.description, source.extraction_status,
            source.extraction_error, source.language_code);
        !r)
        return lumeth::internal_error("Failed to create source: ", r.error());
    std::optional<std::string> first_job;
    // Every job is queued, but the id of the first alone is returned; with no jobs the result is
    // empty.
    for (const auto& job : source.jobs) {
        auto id = TRY(jobs::enqueue_job_in_tx(*tx, job, source.vault_id));
        if (!first_job) first_job = std::move(id);
    }
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return first_job;
}

Result<SourceFile, AppError> find_source_file(db::Pool& pool, const VaultId& vault_id, const std::string& file_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto document = TRY(documents::find_live_document(**conn, file_id));
    // A file in another vault answers exactly like a missing one, so its existence is not
    // revealed.
    if (!document || document->vault_id != vault_id.str())
        return std::unexpected(AppError::not_found("File not found"));
    // The two reads share no transaction, so the deletion condition is repeated: a source deleted
    // in between answers not found.
    auto row = db::query_row<SourceFile>(
        **conn,
        "SELECT s.file_path, s.file_name, s.mime_type FROM source s JOIN document d ON s.doc_id = d.doc_id "
        "WHERE s.doc_id = ? AND d.deleted_at IS NULL",
        file_id);
    if (!row) return lumeth::database_error(row.error());
    if (!*row) return std::unexpected(AppError::not_found("File not found"));
    return std::move(**row);
}

Result<void, AppError> remove_deleted_source_file(db::Pool& pool, const std::string& files_dir,
                                                  const std::string& doc_id, const std::string& vault_id) {
    std::optional<std::string> stored;
    {
        auto conn = pool.acquire();
        if (!conn) return lumeth::database_error(conn.error());
        // Two uploads never share a stored file, but a file that a live source still
        // names stays whatever happens.
        auto path = (*conn)->query_text(
            "SELECT s.file_path FROM source s JOIN document d ON s.doc_id = d.doc_id WHERE s.doc_id = ? AND "
            "d.vault_id = ? AND d.deleted_at IS NOT NULL AND s.file_path IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
            "source o JOIN document od ON o.doc_id = od.doc_id WHERE o.file_path = s.file_path AND od.deleted_at IS "
            "NULL)",
            doc_id, vault_id);
        if (!path) return lumeth::database_error(path.error());
        stored = std::move(*path);
    }
    // The query finds nothing when the document is still live, belongs to another vault, has no
    // file, or shares its file with a live source. None of these is an error.
    if (!stored) return {};
    // Only a path that resolves inside the file store is ever removed; one that is gone
    // already, or leads outside the store, is left alone.
    auto resolved = indexing::resolve_stored_file_path(files_dir, *stored);
    if (!resolved) return {};
    std::error_code ec;
    // With an error code given, remove does not throw, and a file that has vanished since it was
    // resolved is not reported as an error. Running the clean-up twice therefore succeeds.
    std::filesystem::remove(*resolved, ec);
    if (ec) return std::unexpected(AppError::internal("Failed to remove stored file: " + ec.message()));
    return {};
}

// --- indexing ----------------------------------------------------------------------------

Result<std::optional<jobs::IndexPlan>, AppError> index_source(const jobs::IndexerContext& ctx,
                                                              const std::string& doc_id,
                                                              const std::string& vault_id) {
    db::Pool& pool = ctx.pool;
    std::optional<SourceRow> row;
    std::optional<documents::DocumentVersionText> latest;
    {
        // Released at the end of the block, so no connection is held while a stored file is read,
        // which may take up to kFileReadTimeLimit.
        auto conn = pool.acquire();
        if (!conn) return lumeth::database_error(conn.error());
        auto found = db::query_row<SourceRow>(
            **conn, "SELECT title, description, url, file_path, file_name, mime_type FROM source WHERE doc_id = ?",
            doc_id);
        if (!found) return lumeth::database_error(found.error());
        // An empty plan means there is nothing to index; a source row that no longer exists is not
        // treated as a failure.
        if (!*found) return std::optional<jobs::IndexPlan>{};
        row = std::move(*found);
        latest = TRY(documents::latest_document_version(**conn, DocId(doc_id)));
    }
    const SourceRow& source = *row;

    // The title is looked for in the order title, file name, URL, and the id remains when all are
    // missing.
    std::string display_title = doc_id;
    if (source.title && !is_blank(*source.title))
        display_title = std::string(trim_white_space(*source.title));
    else if (source.file_name)
        display_title = *source.file_name;
    else if (source.url)
        display_title = *source.url;

    std::optional<std::string> version_id;
    std::string candidate;
    if (latest) {
        version_id = latest->doc_version_id;
        candidate = latest->normalized_text_ref.value_or("");
    }
    // The newest version's text wins, then the description, and the stored file is opened when
    // both are blank.
    if (is_blank(candidate)) candidate = source.description.value_or("");
    if (is_blank(candidate) && source.file_path) {
        auto path = indexing::resolve_stored_file_path(ctx.files_dir, *source.file_path);
        if (!path) {
            const auto& e = path.error();
            // A path that cannot be resolved stops the indexing with an error, whereas a file that
            // cannot be read as text merely leaves the candidate blank.
            return std::unexpected(e.kind == indexing::StoredPathError::Kind::NotFound
                                       ? AppError::not_found(e.message)
                                       : AppError::bad_request(e.message));
        }
        if (auto mime = source_mime_type(source))
            if (auto text = read_source_file(*path, *mime)) candidate = std::move(*text);
    }
    const std::string text(take_chars(trim_white_space(candidate), kSourceTextChars));

    // The title is part of the sample, so a language is also detected from it when there is no
    // text.
    const std::string language(indexing::detect_language(display_title + "\n" + text));
    TRY(execute(pool, "UPDATE source SET language_code = ? WHERE doc_id = ?", language, doc_id));
    // Title and description are written when they were blank and left alone otherwise, so values
    // entered by a user survive indexing. A blank file name used as display title is not stored.
    if ((!source.title || is_blank(*source.title)) && !is_blank(display_title))
        TRY(execute(pool, "UPDATE source SET title = ? WHERE doc_id = ?", display_title, doc_id));
    if ((!source.description || is_blank(*source.description)) && !text.empty())
        TRY(execute(pool, "UPDATE source SET description = ? WHERE doc_id = ?",
                    std::string(take_chars(text, kSourceDescriptionChars)), doc_id));

    // A source that already has a version gets no new one, even if its text came from the
    // description or the file.
    if (!version_id) {
        // Without a version and without text the outcome is recorded on the source and no plan is
        // made, so the completed status below is not reached.
        if (text.empty()) {
            TRY(execute(
                pool, "UPDATE source SET extraction_status = 'no_text_content', extraction_error = '' WHERE doc_id = ?",
                doc_id));
            return std::optional<jobs::IndexPlan>{};
        }
        // The plan's target must name a version, so the text is stored under a fresh id first.
        version_id = new_uuid_v4();
        auto conn = pool.acquire();
        if (!conn) return lumeth::database_error(conn.error());
        TRY(documents::append_version(**conn, doc_id, *version_id, {now_rfc3339(), text, language}));
    }
    // The after step runs once this function has returned. It keeps its own copy of doc_id and a
    // plain pointer to the pool, so the pool must outlive the plan.
    db::Pool* shared = &pool;
    return std::optional<jobs::IndexPlan>(jobs::IndexPlan{
        .target = {doc_id, *version_id, vault_id, "source", language, display_title},
        .text = text,
        .rewritten = false,
        .after =
            [shared, doc_id] {
                return execute(*shared,
                               "UPDATE source SET extraction_status = 'completed', extraction_error = '' WHERE doc_id = ?",
                               doc_id);
            },
    });
}

// --- MIME types ------------------------------------------------------------------------

namespace {

// The system's extension table: for each extension (lower-cased), the first type that
// lists it.
using ExtensionTable = std::unordered_map<std::string, std::string>;

// The line "text/html html htm" maps both html and htm to text/html. A file that cannot be opened
// yields an empty table, and every guess then comes out empty.
ExtensionTable load_extension_table(const char* path) {
    ExtensionTable table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // Everything from a hash sign on is a comment, even after entries on the same line.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::vector<std::string> words;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
            if (i > start) words.emplace_back(line, start, i - start);
        }
        // The first word is the type, so a line with a type alone adds nothing. emplace leaves an
        // existing key untouched, which is what lets the first type listed for an extension win.
        for (std::size_t w = 1; w < words.size(); ++w) table.emplace(ascii_lower(words[w]), words[0]);
    }
    return table;
}

const ExtensionTable& extension_table() {
    // Read on first use and kept for the life of the process; initialisation of a local static is
    // thread-safe. Later changes to the file take effect after a restart.
    static const ExtensionTable table = load_extension_table("/etc/mime.types");
    return table;
}

}  // namespace

// "a/b.tar.gz" gives "gz", while ".env" and "README" give nothing. "name." gives an empty
// extension, which guess_mime_type treats as unknown.
std::optional<std::string> file_extension(std::string_view file_name) {
    std::string_view component = file_name;
    if (auto slash = component.rfind('/'); slash != std::string_view::npos) component.remove_prefix(slash + 1);
    // Its last dot is not at position 0, so without this test the name would pass as having an
    // empty extension.
    if (component == "..") return std::nullopt;
    const auto dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(component.substr(dot + 1));
}

std::string guess_mime_type(const std::string& file_name) {
    const auto extension = file_extension(file_name);
    if (!extension || extension->empty()) return {};
    const auto& table = extension_table();
    // Keys were lowered when the table was loaded, so the extension is lowered too: "PDF" and
    // "pdf" find the same entry.
    const auto it = table.find(ascii_lower(*extension));
    return it == table.end() ? std::string() : it->second;
}

db::DbResult<std::vector<SourceNeedingAttention>> sources_needing_attention(db::Connection& conn,
                                                                            const VaultId& vault_id) {
    // A NULL error makes the TRIM comparison NULL, which does not select the row, so the status
    // decides alone. char(9, 10, 13) adds tab, line feed and carriage return to the trimmed
    // characters.
    auto rows = TRY(db::query_rows<SourceNeedingAttention>(
        conn,
        "SELECT s.doc_id, d.doc_type, COALESCE(s.title, s.file_name, s.url, 'Untitled source') AS title, "
        "s.extraction_status, s.extraction_error, d.created_at FROM source s JOIN document d ON s.doc_id = d.doc_id "
        "WHERE d.vault_id = ? AND d.deleted_at IS NULL AND (COALESCE(s.extraction_status, '') IN "
        "('extraction_failed', 'no_text_content') OR TRIM(s.extraction_error, ' ' || char(9, 10, 13)) <> '')",
        vault_id.str()));
    // The steps that succeed store an empty error text (indexing, reprocessing, the empty-text
    // outcome): a blank text is no error, so such a source needs attention only by its status.
    for (auto& row : rows)
        if (row.extraction_error && is_blank(*row.extraction_error)) row.extraction_error.reset();
    return rows;
}

}  // namespace lumeth::sources
