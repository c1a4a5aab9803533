#include "lumeth/backend/jobs/handlers/indexing.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <tuple>

#include "lumeth/domain/indexing/chunking.h"
#include "lumeth/domain/indexing/language.h"
#include "lumeth/domain/indexing/text_render.h"
#include "lumeth/indexing/chunks_store.h"
#include "lumeth/indexing/cleanup.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/indexing/keyword_index.h"
#include "lumeth/indexing/stored_text_files.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::jobs {
namespace {

using indexing::ChunkIndexTarget;

constexpr std::size_t kReindexPageSize = 200;
constexpr std::size_t kSourceTextChars = 200'000;
constexpr std::size_t kSourceDescriptionChars = 5'000;
constexpr std::chrono::seconds kFileReadTimeLimit{30};

const indexing::EmbeddingStore* store_of(const WorkerContext& ctx) { return ctx.embedding_store.get(); }

JobError failure(const Error& error) { return JobError(error); }

// One statement on a pooled connection of its own.
template <typename... Args>
JobResult execute(db::Pool& pool, std::string_view sql, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(JobError(conn.error()));
    auto done = (*conn)->execute(sql, args...);
    if (!done) return std::unexpected(JobError(done.error()));
    return {};
}

// The first column of every row (NULLs skipped).
template <typename... Args>
Result<std::vector<std::string>, JobError> text_column(db::Pool& pool, std::string_view sql, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(JobError(conn.error()));
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return std::unexpected(JobError(stmt.error()));
    stmt->bind_all(args...);
    std::vector<std::string> values;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(JobError(row.error()));
        if (!*row) break;
        if (!stmt->is_null(0)) values.push_back(stmt->text(0));
    }
    return values;
}

// The first row's columns as optional texts; none without a row.
template <typename... Args>
Result<std::optional<std::vector<std::optional<std::string>>>, JobError> first_row(db::Pool& pool, std::string_view sql,
                                                                                   const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(JobError(conn.error()));
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return std::unexpected(JobError(stmt.error()));
    stmt->bind_all(args...);
    auto row = stmt->step();
    if (!row) return std::unexpected(JobError(row.error()));
    if (!*row) return std::nullopt;
    std::vector<std::optional<std::string>> columns;
    for (int i = 0; i < stmt->column_count(); ++i) columns.push_back(stmt->optional_text(i));
    return columns;
}

// The keyword rows and vectors of every version of the document but `keep` go; their
// chunk rows stay.
JobResult strip_other_versions(const WorkerContext& ctx, const std::string& doc_id, const std::string& keep) {
    auto others = TRY(
        text_column(*ctx.pool, "SELECT doc_version_id FROM document_version WHERE doc_id = ? AND doc_version_id != ?",
                    doc_id, keep));
    if (others.empty()) return {};
    if (auto done = indexing::delete_chunk_fts(*ctx.pool, others); !done) return std::unexpected(failure(done.error()));
    if (const auto* store = store_of(ctx))
        if (auto done = indexing::delete_chunk_vectors(*store, others); !done)
            return std::unexpected(failure(done.error()));
    return {};
}

JobResult index_chunks(const WorkerContext& ctx, const ChunkIndexTarget& target, std::string_view text) {
    if (auto done = indexing::index_text_chunks(*ctx.pool, store_of(ctx), target, text); !done)
        return std::unexpected(failure(done.error()));
    return {};
}

// --- sources ---------------------------------------------------------------------------

struct SourceRow {
    std::optional<std::string> title, description, url, file_path, file_name, mime_type;
};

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

JobResult index_source(const WorkerContext& ctx, const std::string& doc_id, const std::string& vault_id) {
    db::Pool& pool = *ctx.pool;
    auto row = TRY(first_row(
        pool, "SELECT title, description, url, file_path, file_name, mime_type FROM source WHERE doc_id = ?", doc_id));
    if (!row) return {};
    const auto& c = *row;
    const SourceRow source{c[0], c[1], c[2], c[3], c[4], c[5]};

    std::string display_title = doc_id;
    if (source.title && !is_blank(*source.title))
        display_title = std::string(trim_white_space(*source.title));
    else if (source.file_name)
        display_title = *source.file_name;
    else if (source.url)
        display_title = *source.url;

    std::optional<std::string> version_id;
    std::string candidate;
    if (auto latest = TRY(first_row(pool,
                                    "SELECT doc_version_id, normalized_text_ref FROM document_version WHERE doc_id = ? "
                                    "ORDER BY version_number DESC LIMIT 1",
                                    doc_id))) {
        version_id = (*latest)[0];
        candidate = (*latest)[1].value_or("");
    }
    if (is_blank(candidate)) candidate = source.description.value_or("");
    if (is_blank(candidate) && source.file_path) {
        auto path = indexing::resolve_stored_file_path(ctx.files_dir, *source.file_path);
        if (!path) {
            const auto& e = path.error();
            return std::unexpected(JobError(e.kind == indexing::StoredPathError::Kind::NotFound
                                                ? AppError::not_found(e.message)
                                                : AppError::bad_request(e.message)));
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
            return {};
        }
        version_id = new_uuid_v4();
        TRY(execute(pool,
                    "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
                    "normalized_text_ref, language_code) VALUES (?, ?, (SELECT COALESCE(MAX(version_number), 0) + 1 "
                    "FROM document_version WHERE doc_id = ?), ?, ?, ?, ?)",
                    *version_id, doc_id, doc_id, now_rfc3339(), text, text, language));
    }
    TRY(strip_other_versions(ctx, doc_id, *version_id));
    TRY(index_chunks(ctx, ChunkIndexTarget{doc_id, *version_id, vault_id, "source", language, display_title}, text));
    TRY(execute(pool, "UPDATE source SET extraction_status = 'completed', extraction_error = '' WHERE doc_id = ?",
                doc_id));
    return {};
}

// --- outputs and sessions --------------------------------------------------------------

// Writes `text` into the document version (created when absent), strips the document's
// other versions, cleans the version up when it was rewritten, and indexes it.
JobResult index_rendered_version(const WorkerContext& ctx, const std::string& doc_id, const std::string& vault_id,
                                 const std::string& version_id, bool rewritten, const std::string& doc_type,
                                 const std::string& language, const std::string& title, const std::string& text) {
    TRY(strip_other_versions(ctx, doc_id, version_id));
    if (rewritten)
        if (auto done = indexing::clean_up_version(*ctx.pool, store_of(ctx), doc_id, version_id); !done)
            return std::unexpected(failure(done.error()));
    return index_chunks(ctx, ChunkIndexTarget{doc_id, version_id, vault_id, doc_type, language, title}, text);
}

JobResult rewrite_version_text(db::Pool& pool, const std::string& version_id, const std::string& text,
                               const std::string& language) {
    return execute(pool,
                   "UPDATE document_version SET content_ref = ?, normalized_text_ref = ?, language_code = ? "
                   "WHERE doc_version_id = ?",
                   text, text, language, version_id);
}

}  // namespace

// --- notes -----------------------------------------------------------------------------

JobResult index_note_document(const WorkerContext& ctx, const std::string& doc_id) {
    db::Pool& pool = *ctx.pool;
    auto note = TRY(first_row(pool,
                              "SELECT d.vault_id, n.title, n.body FROM document d JOIN note n ON n.doc_id = d.doc_id "
                              "WHERE d.doc_id = ? AND d.deleted_at IS NULL LIMIT 1",
                              doc_id));
    if (!note) return {};
    const std::string vault_id = (*note)[0].value_or("");
    const std::string title = (*note)[1].value_or("");
    const std::string body = (*note)[2].value_or("");

    const std::string language(indexing::detect_language(title + "\n" + indexing::strip_markup_tags(body)));
    auto latest = TRY(first_row(
        pool, "SELECT doc_version_id FROM document_version WHERE doc_id = ? ORDER BY version_number DESC LIMIT 1",
        doc_id));
    if (!latest || !(*latest)[0]) return {};
    const std::string version_id = *(*latest)[0];
    TRY(strip_other_versions(ctx, doc_id, version_id));
    return index_chunks(ctx, ChunkIndexTarget{doc_id, version_id, vault_id, "note", language, title}, body);
}

// --- documents -------------------------------------------------------------------------

JobResult index_document(const WorkerContext& ctx, const std::string& doc_id) {
    auto document = TRY(first_row(
        *ctx.pool, "SELECT vault_id, doc_type FROM document WHERE doc_id = ? AND deleted_at IS NULL", doc_id));
    if (!document) return {};
    const std::string vault_id = (*document)[0].value_or("");
    const std::string doc_type = (*document)[1].value_or("");
    if (doc_type == "note") return index_note_document(ctx, doc_id);
    if (doc_type == "output") return index_output_document(ctx, doc_id, vault_id);
    if (doc_type == "think_session") return index_session_transcript(ctx, doc_id, vault_id);
    if (doc_type == "source") return index_source(ctx, doc_id, vault_id);
    return {};
}

JobResult index_output_document(const WorkerContext& ctx, const std::string& doc_id, const std::string& vault_id) {
    db::Pool& pool = *ctx.pool;
    auto output = TRY(first_row(pool, "SELECT title, goal, tags FROM output WHERE doc_id = ?", doc_id));
    if (!output) return {};
    const std::string title = (*output)[0].value_or("");
    auto latest = TRY(first_row(pool,
                                "SELECT version_id, version_number, body, outline_json, created_at FROM output_version "
                                "WHERE output_doc_id = ? ORDER BY version_number DESC LIMIT 1",
                                doc_id));
    const std::string text = indexing::render_output_text(
        title, (*output)[1], (*output)[2], latest ? (*latest)[2] : std::nullopt, latest ? (*latest)[3] : std::nullopt);
    const std::string language(indexing::detect_language(text));

    const std::string number = latest ? (*latest)[1].value_or("0") : "0";
    auto existing =
        TRY(first_row(pool, "SELECT doc_version_id FROM document_version WHERE doc_id = ? AND version_number = ?",
                      doc_id, std::stoll(number)));
    std::string version_id;
    const bool rewritten = existing.has_value();
    if (existing) {
        version_id = (*existing)[0].value_or("");
        TRY(rewrite_version_text(pool, version_id, text, language));
    } else if (!latest) {
        version_id = new_uuid_v4();
        TRY(execute(pool,
                    "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
                    "normalized_text_ref, language_code) VALUES (?, ?, 0, ?, ?, ?, ?)",
                    version_id, doc_id, now_rfc3339(), text, text, language));
    } else {
        version_id = (*latest)[0].value_or("");
        TRY(execute(pool,
                    "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
                    "normalized_text_ref, language_code) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    version_id, doc_id, std::stoll(number), (*latest)[4].value_or(""), text, text, language));
    }
    return index_rendered_version(ctx, doc_id, vault_id, version_id, rewritten, "output", language, title, text);
}

JobResult index_session_transcript(const WorkerContext& ctx, const std::string& doc_id, const std::string& vault_id) {
    db::Pool& pool = *ctx.pool;
    auto session =
        TRY(first_row(pool,
                      "SELECT topic, purpose, language_code, output_summary, transcript_version_id, started_at "
                      "FROM think_session WHERE doc_id = ?",
                      doc_id));
    if (!session) return {};
    const auto& s = *session;
    const std::string topic = s[0].value_or("");

    // The newest messages, put back into oldest-first order; a failing read gives none.
    std::vector<indexing::TranscriptMessage> messages;
    if (auto conn = pool.acquire()) {
        if (auto stmt = (*conn)->prepare(
                "SELECT role, content FROM think_session_message WHERE session_doc_id = ? AND role IN ('user', "
                "'assistant') ORDER BY created_at DESC LIMIT 120")) {
            stmt->bind(1, doc_id);
            while (true) {
                auto row = stmt->step();
                if (!row) {
                    messages.clear();
                    break;
                }
                if (!*row) break;
                messages.push_back({stmt->text(0), stmt->text(1)});
            }
        }
    }
    std::reverse(messages.begin(), messages.end());
    const std::string text = indexing::render_session_transcript(topic, s[1], s[3], messages);
    const std::string language = is_blank(text) ? s[2].value_or(std::string(indexing::kDefaultLanguage))
                                                : std::string(indexing::detect_language(text));

    std::optional<std::string> version_id;
    if (s[4]) {
        auto found =
            TRY(first_row(pool, "SELECT doc_version_id FROM document_version WHERE doc_version_id = ?", *s[4]));
        if (found) version_id = (*found)[0];
    }
    const bool rewritten = version_id.has_value();
    if (rewritten) {
        TRY(rewrite_version_text(pool, *version_id, text, language));
    } else {
        version_id = new_uuid_v4();
        TRY(execute(pool,
                    "INSERT INTO document_version (doc_version_id, doc_id, version_number, created_at, content_ref, "
                    "normalized_text_ref, language_code) VALUES (?, ?, (SELECT COALESCE(MAX(version_number), 0) + 1 "
                    "FROM document_version WHERE doc_id = ?), ?, ?, ?, ?)",
                    *version_id, doc_id, doc_id, s[5].value_or(""), text, text, language));
        TRY(execute(pool, "UPDATE think_session SET transcript_version_id = ? WHERE doc_id = ?", *version_id, doc_id));
    }
    return index_rendered_version(ctx, doc_id, vault_id, *version_id, rewritten, "think_session", language, topic,
                                  text);
}

// --- job arms --------------------------------------------------------------------------

JobResult handle_index_note(const WorkerContext& ctx, const IndexNote& job) {
    return index_note_document(ctx, job.doc_id);
}

JobResult handle_index_document(const WorkerContext& ctx, const IndexDocument& job) {
    return index_document(ctx, job.doc_id);
}

JobResult handle_reindex_vault(const WorkerContext& ctx, const ReindexVault& job) {
    std::string cursor;
    while (true) {
        std::vector<std::pair<std::string, std::string>> page;
        {
            auto conn = ctx.pool->acquire();
            if (!conn) return std::unexpected(JobError(conn.error()));
            auto stmt = (*conn)->prepare(
                "SELECT d.doc_id, d.doc_type FROM document d WHERE d.vault_id = ? AND d.deleted_at IS NULL "
                "AND d.doc_id > ? ORDER BY d.doc_id LIMIT ?");
            if (!stmt) return std::unexpected(JobError(stmt.error()));
            stmt->bind_all(job.vault_id, cursor, static_cast<std::int64_t>(kReindexPageSize));
            while (true) {
                auto row = stmt->step();
                if (!row) return std::unexpected(JobError(row.error()));
                if (!*row) break;
                page.emplace_back(stmt->text(0), stmt->text(1));
            }
        }
        if (page.empty()) return {};
        for (const auto& [doc_id, doc_type] : page) {
            if (ctx.stop.stop_requested()) return std::unexpected(JobError("Re-index interrupted by shutdown"));
            // One document's failure does not stop the walk.
            if (doc_type == "note")
                (void)index_note_document(ctx, doc_id);
            else
                (void)index_document(ctx, doc_id);
        }
        cursor = page.back().first;
        if (page.size() < kReindexPageSize) return {};
        std::this_thread::yield();
    }
}

JobResult handle_embed_chunks(const WorkerContext& ctx, const EmbedChunks& job) {
    const auto* store = store_of(ctx);
    if (!store) return {};
    // The text of the named version (for a note, its content_ref holds that version's body).
    auto row = TRY(first_row(*ctx.pool,
                             "SELECT d.vault_id, d.doc_type, dv.content_ref FROM document_version dv "
                             "JOIN document d ON dv.doc_id = d.doc_id WHERE dv.doc_version_id = ?",
                             job.doc_version_id));
    if (!row) return {};
    const std::string vault_id = (*row)[0].value_or("");
    const std::string doc_type = (*row)[1].value_or("");
    const std::string text = (*row)[2].value_or("");
    if (doc_type != "note" || text.empty()) return {};
    const std::string language(indexing::detect_language(text));
    const auto chunks = indexing::chunk_text(text);
    if (auto done = indexing::embed_document_chunks(*store, *ctx.pool, job.doc_version_id, vault_id, doc_type, language,
                                                    chunks);
        !done)
        return std::unexpected(failure(done.error()));
    return {};
}

JobResult handle_update_document_project_payload(const WorkerContext& ctx, const UpdateDocumentProjectPayload& job) {
    const auto* store = store_of(ctx);
    if (!store) return {};
    // The document's project as it stands is written (the payload names the same one unless
    // a later move overtook it).
    if (auto done = indexing::update_document_vectors_project(*store, job.doc_id); !done)
        return std::unexpected(failure(done.error()));
    return {};
}

JobResult run_delete_document(const WorkerContext& ctx, const DeleteDocument& job) {
    if (auto done = indexing::delete_document_derived_data(*ctx.pool, store_of(ctx), job.doc_id, job.vault_id); !done)
        return std::unexpected(failure(done.error()));
    return {};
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

}  // namespace lumeth::jobs
