#include "lumeth/backend/services/sources.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "lumeth/backend/services/documents.h"
#include "lumeth/domain/indexing/language.h"
#include "lumeth/indexing/stored_text_files.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::sources {
namespace {

constexpr std::size_t kSourceTextChars = 200'000;
constexpr std::size_t kSourceDescriptionChars = 5'000;
constexpr std::chrono::seconds kFileReadTimeLimit{30};

struct SourceRow {
    std::optional<std::string> title, description, url, file_path, file_name, mime_type;
};
LUMETH_RECORD(SourceRow, title, description, url, file_path, file_name, mime_type)

std::optional<std::string> source_mime_type(const SourceRow& source) {
    if (source.mime_type) {
        std::string_view head = *source.mime_type;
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
    auto result = std::make_shared<std::promise<indexing::StoredTextOutcome>>();
    auto outcome = result->get_future();
    // The reader is left to finish on its own when it overruns the limit.
    std::thread([result, path, mime_type] {
        result->set_value(indexing::read_stored_text_file(path, mime_type));
    }).detach();
    if (outcome.wait_for(kFileReadTimeLimit) != std::future_status::ready) return std::nullopt;
    auto read = outcome.get();
    if (auto* text = std::get_if<indexing::StoredText>(&read)) return std::move(text->text);
    return std::nullopt;
}

// One statement on a pooled connection of its own.
template <typename... Args>
Result<void, AppError> execute(db::Pool& pool, std::string_view sql, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    if (auto done = (*conn)->execute(sql, args...); !done) return lumeth::database_error(done.error());
    return {};
}

}  // namespace

Result<std::optional<jobs::IndexPlan>, AppError> index_source(const jobs::IndexerContext& ctx,
                                                              const std::string& doc_id,
                                                              const std::string& vault_id) {
    db::Pool& pool = ctx.pool;
    std::optional<SourceRow> row;
    std::optional<documents::DocumentVersionText> latest;
    {
        auto conn = pool.acquire();
        if (!conn) return lumeth::database_error(conn.error());
        auto found = db::query_row<SourceRow>(
            **conn, "SELECT title, description, url, file_path, file_name, mime_type FROM source WHERE doc_id = ?",
            doc_id);
        if (!found) return lumeth::database_error(found.error());
        if (!*found) return std::optional<jobs::IndexPlan>{};
        row = std::move(*found);
        latest = TRY(documents::latest_document_version(**conn, DocId(doc_id)));
    }
    const SourceRow& source = *row;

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
    if (is_blank(candidate)) candidate = source.description.value_or("");
    if (is_blank(candidate) && source.file_path) {
        auto path = indexing::resolve_stored_file_path(ctx.files_dir, *source.file_path);
        if (!path) {
            const auto& e = path.error();
            return std::unexpected(e.kind == indexing::StoredPathError::Kind::NotFound
                                       ? AppError::not_found(e.message)
                                       : AppError::bad_request(e.message));
        }
        if (auto mime = source_mime_type(source))
            if (auto text = read_source_file(*path, *mime)) candidate = std::move(*text);
    }
    const std::string text(take_chars(trim_white_space(candidate), kSourceTextChars));

    const std::string language(indexing::detect_language(display_title + "\n" + text));
    TRY(execute(pool, "UPDATE source SET language_code = ? WHERE doc_id = ?", language, doc_id));
    if ((!source.title || is_blank(*source.title)) && !is_blank(display_title))
        TRY(execute(pool, "UPDATE source SET title = ? WHERE doc_id = ?", display_title, doc_id));
    if ((!source.description || is_blank(*source.description)) && !text.empty())
        TRY(execute(pool, "UPDATE source SET description = ? WHERE doc_id = ?",
                    std::string(take_chars(text, kSourceDescriptionChars)), doc_id));

    if (!version_id) {
        if (text.empty()) {
            TRY(execute(
                pool, "UPDATE source SET extraction_status = 'no_text_content', extraction_error = '' WHERE doc_id = ?",
                doc_id));
            return std::optional<jobs::IndexPlan>{};
        }
        version_id = new_uuid_v4();
        auto conn = pool.acquire();
        if (!conn) return lumeth::database_error(conn.error());
        TRY(documents::append_version(**conn, doc_id, *version_id, {now_rfc3339(), text, language}));
    }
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

std::string guess_mime_type(const std::string& file_name) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"txt", "text/plain"},
        {"text", "text/plain"},
        {"log", "text/plain"},
        {"md", "text/markdown"},
        {"markdown", "text/markdown"},
        {"csv", "text/csv"},
        {"tsv", "text/tab-separated-values"},
        {"json", "application/json"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"xml", "text/xml"},
        {"css", "text/css"},
        {"ics", "text/calendar"},
        {"yaml", "text/x-yaml"},
        {"yml", "text/x-yaml"},
        {"rtf", "application/rtf"},
        {"pdf", "application/pdf"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"doc", "application/msword"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"m4a", "audio/m4a"},
        {"ogg", "audio/ogg"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"zip", "application/zip"},
    };
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot + 1 == file_name.size()) return {};
    const std::string extension = ascii_lower(std::string_view(file_name).substr(dot + 1));
    for (const auto& [ext, type] : kTypes)
        if (ext == extension) return std::string(type);
    return {};
}

}  // namespace lumeth::sources
