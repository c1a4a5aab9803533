/*
 * Turns a web address into a stored source and runs the extraction of an existing source again.
 * Work on addresses goes through read_url_content, which fetches and classifies the page without
 * touching the database, and then write_url_source, which saves the outcome and queues the
 * follow-up jobs in one transaction. A page that cannot be read is an outcome to store with status
 * "failed", not an error to return. Sources not backed by an address take another path in
 * reprocess_source: plan_reprocess_jobs picks jobs from the type, file and MIME type, and the
 * source is set back to queued.
 */
#include "lumeth/backend/services/sources_ingest.h"

#include <fmt/format.h>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/urls/page_content.h"
#include "lumeth/backend/services/urls/page_fetch.h"
#include "lumeth/backend/services/urls/x_posts.h"
#include "lumeth/backend/services/youtube.h"
#include "lumeth/domain/indexing/language.h"
#include "lumeth/indexing/stored_text_files.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::sources {
namespace {

constexpr std::string_view kUnreadable = "Unable to extract readable content from URL";
constexpr std::size_t kVersionTextChars = 200'000;

// The address as a source stores it: no fragment, no explicit default port.
std::string normalized_url(net::Url url) {
    // The URL came in by value, so the caller's target keeps its fragment and port for the fetch.
    // Port 443 on https is removed, for instance, while 8443 stays, so both spellings of one
    // address compare equal in the duplicate check.
    url.fragment.reset();
    if (url.port && url.port == net::default_port(url.scheme)) url.port.reset();
    return url.href();
}

// What one fetch of an address gave, and what the source keeps of it.
struct UrlContent {
    std::optional<std::string> title;
    std::optional<std::string> page_description;
    std::optional<std::string> text;
    bool is_video = false;
    std::optional<std::string> video_id;
    // Goes into source.description, whereas page_description is what ingest_url_source hands back
    // after a fetch.
    std::optional<std::string> stored_description;
    bool has_content = false;
    std::string status;
    std::optional<std::string> error;
    std::optional<std::string> language;
};

// A failed fetch is not reported as an error: it leaves title, description and text unset, and the
// status worked out further down records it.
UrlContent read_url_content(const urls::UrlTarget& target, std::string_view url_as_given) {
    UrlContent c;
    // An X host is read through fetch_x_post alone; when that gives nothing, the ordinary page
    // fetch is not tried.
    if (urls::is_x_host(target.url)) {
        if (auto post = urls::fetch_x_post(target.url.href())) {
            c.title = std::move(post->title);
            c.text = std::move(post->text);
        }
    } else if (auto page = urls::fetch_page(target)) {
        auto content = urls::extract_page_content(page->text, page->url.href());
        c.title = std::move(content.title);
        c.page_description = std::move(content.description);
        c.text = std::move(content.content);
    }

    // Whether this is a video rests on the address as the caller gave it and not on the fetched
    // page, so it holds even if the fetch failed.
    if (auto given = net::parse_url(url_as_given); given && given->host && youtube::is_youtube_host(given->host_text())) {
        c.is_video = true;
        c.video_id = youtube::extract_youtube_video_id(url_as_given);
    }

    // A video with an ID gets the ID appended, so description "Talk" and ID "abc" give "Talk
    // [YouTube Video ID: abc]"; a video without one keeps the page description and drops the text.
    // Other pages join description and text with a blank line between, or keep whichever of the
    // two exists.
    if (c.is_video && c.video_id) {
        c.stored_description = fmt::format("{} [YouTube Video ID: {}]", c.page_description.value_or(""), *c.video_id);
    } else if (c.is_video) {
        c.stored_description = c.page_description;
    } else if (c.page_description && c.text) {
        c.stored_description = fmt::format("{}\n\n{}", *c.page_description, *c.text);
    } else {
        c.stored_description = c.page_description ? c.page_description : c.text;
    }

    // A title or a description alone counts as content, but text has to hold more than white
    // space.
    c.has_content = c.title || c.page_description || (c.text && !is_blank(*c.text));
    if (c.has_content) {
        // Not finished yet: the follow-up jobs still have to run.
        c.status = "processing";
    } else {
        c.status = "failed";
        c.error = std::string(kUnreadable);
    }

    std::string sample;
    if (c.title) sample += *c.title + "\n";
    if (c.page_description) sample += *c.page_description + "\n";
    if (c.text) sample += *c.text;
    // The language is judged on title, description and text together. If they hold nothing but
    // white space it stays unset, and a version written later falls back to "en".
    if (!is_blank(sample)) c.language = std::string(indexing::detect_language(sample));
    return c;
}

// The jobs that follow a fetch with content.
std::vector<jobs::JobType> follow_up_jobs(const UrlContent& c, const std::string& doc_id) {
    if (!c.has_content) return {};
    // A known video ID leads to the transcript job and to no indexing from here. A video without
    // an ID is indexed like a page.
    if (c.is_video && c.video_id) return {jobs::FetchYouTubeTranscript{*c.video_id, doc_id}};
    return {jobs::IndexDocument{doc_id}, jobs::ExtractEntities{doc_id}};
}

// NewSource inserts rows; the other two update them. Those two part only when the fetch gave no
// content: RefreshFailed overwrites title, description and language even then, while Reprocess
// leaves them alone.
enum class Target { NewSource, RefreshFailed, Reprocess };

// project_id and url matter only when a source is inserted; the UPDATE statements in
// write_url_source set neither.
struct UrlSourceWrite {
    Target target = Target::NewSource;
    std::string doc_id;
    std::optional<std::string> project_id;
    std::string url;  // normalised
    std::string now;
};

// first_job is the ID handed back to the caller, and it stays unset when nothing was queued.
struct Written {
    std::optional<std::string> first_job;
    std::vector<std::string> job_names;
};

// The document, the source row, a fresh version (reprocessing) and the jobs in one
// transaction.
Result<Written, AppError> write_url_source(db::Pool& pool, const VaultId& vault_id, const UrlSourceWrite& w,
                                           const UrlContent& c) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    // Errors below return before commit is reached, those passed on by TRY included, so a failure
    // to queue a job also keeps the source rows from being committed.
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());

    if (w.target == Target::NewSource) {
        if (auto r = documents::insert_document(**conn, {w.doc_id, vault_id.str(), "source", w.project_id, w.now}); !r)
            return lumeth::internal_error("Failed to create document: ", r.error());
        if (auto r = (*conn)->execute(
                "INSERT INTO source (doc_id, source_type, url, title, description, extraction_status, extraction_error, "
                "language_code) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                w.doc_id, std::string(c.is_video ? "video" : "web"), w.url, c.title, c.stored_description, c.status,
                c.error, c.language);
            !r)
            return lumeth::internal_error("Failed to create source: ", r.error());
    } else {
        if (auto r = documents::touch_document(**conn, w.doc_id, w.now); !r)
            return lumeth::internal_error("Failed to update document: ", r.error());
        db::DbResult<std::int64_t> updated;
        if (w.target == Target::Reprocess && !c.has_content) {
            // A page that cannot be read now keeps what an earlier fetch found.
            updated = (*conn)->execute("UPDATE source SET extraction_status = ?, extraction_error = ? WHERE doc_id = ?",
                                       c.status, c.error, w.doc_id);
        } else {
            updated = (*conn)->execute(
                "UPDATE source SET title = ?, description = ?, extraction_status = ?, extraction_error = ?, "
                "language_code = ? WHERE doc_id = ?",
                c.title, c.stored_description, c.status, c.error, c.language, w.doc_id);
        }
        if (!updated) return lumeth::internal_error("Failed to update source: ", updated.error());
    }

    const auto jobs = follow_up_jobs(c, w.doc_id);
    // follow_up_jobs puts IndexDocument first whenever it plans indexing, so looking at the front
    // job is enough. A changed order there would silently stop the version below from being
    // written.
    const bool indexed = !jobs.empty() && std::holds_alternative<jobs::IndexDocument>(jobs.front());
    // A new source gets no version here, as it has no older one that could outrank its
    // description.
    if (w.target != Target::NewSource && indexed && c.stored_description && !is_blank(*c.stored_description)) {
        // The fresh text is the version the indexing job reads (a source fetched before may
        // already have one, which the indexing job would prefer to the description).
        const std::string text(take_chars(trim_white_space(*c.stored_description), kVersionTextChars));
        TRY(documents::append_version(**conn, w.doc_id, new_uuid_v4(), {w.now, text, c.language.value_or("en")}));
    }

    Written written;
    for (const auto& job : jobs) {
        auto id = TRY(jobs::enqueue_job_in_tx(*tx, job, vault_id.str()));
        // Jobs are queued in plan order, so the ID kept is that of the first.
        if (!written.first_job) written.first_job = std::move(id);
        written.job_names.emplace_back(jobs::type_name(job));
    }
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return written;
}

// Filled from the five columns that the duplicate query selects, in the same order.
struct ExistingSource {
    std::string doc_id;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> extraction_status;
    std::optional<std::string> extraction_error;
};
LUMETH_RECORD(ExistingSource, doc_id, title, description, extraction_status, extraction_error)

}  // namespace

// A missing status is not a failure: ingest_url_source then reports the source as "completed" and
// does not fetch again. Letter case and surrounding white space are ignored, so " Failed " counts
// as failed.
bool is_failed_extraction_status(const std::optional<std::string>& status) {
    if (!status) return false;
    const std::string value = ascii_lower(trim_white_space(*status));
    return value == "failed" || value == "fetch_failed" || value == "transcription_failed";
}

// Ends in one of three ways. A live source with this address that has not failed is returned with
// its stored fields and no job; a failed one is fetched again under its old doc_id; otherwise a
// new document is made. An unreadable page still returns a result, with status "failed" and the
// error text in it.
Result<IngestUrlResult, AppError> ingest_url_source(db::Pool& pool, const VaultId& vault_id, std::string_view url,
                                                    const std::optional<std::string>& project_id) {
    auto target = urls::validate_url_target(url);
    if (!target) return std::unexpected(AppError::bad_request(target.error()));
    // The duplicate lookup and the insert share this normalised form, which is what lets a later
    // call find the row.
    const std::string stored_url = normalized_url(target->url);
    const std::string now = now_rfc3339();

    std::optional<std::string> project;
    std::optional<ExistingSource> existing;
    {
        auto conn = pool.acquire();
        if (!conn) return lumeth::internal_error("Failed to check duplicate source URL: ", conn.error());
        // Checked before the fetch, so a project that is refused costs no page download.
        project = TRY(notes::validate_project_assignment(**conn, vault_id, project_id));
        // Addresses compare exactly: the parser already lower-cased scheme and host, and two
        // paths that differ in letter case are two pages.
        auto found = db::query_row<ExistingSource>(
            **conn,
            "SELECT s.doc_id, s.title, s.description, s.extraction_status, s.extraction_error FROM source s JOIN "
            "document d ON s.doc_id = d.doc_id WHERE d.vault_id = ? AND d.deleted_at IS NULL AND COALESCE(s.url, '') = "
            "? ORDER BY d.updated_at DESC LIMIT 1",
            vault_id.str(), stored_url);
        if (!found) return lumeth::internal_error("Failed to check duplicate source URL: ", found.error());
        existing = std::move(*found);
        // If several live sources share the address, the query has picked the one updated last.
        // Nothing is fetched or queued in this branch.
        if (existing && !is_failed_extraction_status(existing->extraction_status)) {
            if (auto r = documents::touch_document(**conn, existing->doc_id, now); !r)
                return lumeth::internal_error("Failed to touch existing source timestamp: ", r.error());
            return IngestUrlResult{existing->doc_id,
                                   existing->title,
                                   existing->description,
                                   existing->extraction_status.value_or("completed"),
                                   existing->extraction_error,
                                   std::nullopt};
        }
    }

    // No connection is held while the page is fetched.
    const UrlContent content = read_url_content(*target, url);
    UrlSourceWrite write;
    write.target = existing ? Target::RefreshFailed : Target::NewSource;
    // Reusing the doc_id keeps a failed source one document instead of adding a second for the
    // same address.
    write.doc_id = existing ? existing->doc_id : new_uuid_v4();
    write.project_id = project;
    write.url = stored_url;
    write.now = now;
    auto written = TRY(write_url_source(pool, vault_id, write, content));
    return IngestUrlResult{write.doc_id,    content.title, content.page_description, content.status,
                           content.error,   std::move(written.first_job)};
}

// --- reprocessing ----------------------------------------------------------------------------

namespace {

struct ReprocessRow {
    std::string source_type;
    std::optional<std::string> url;
    std::optional<std::string> file_path;
    std::optional<std::string> mime_type;
    std::optional<std::string> project_id;
};
LUMETH_RECORD(ReprocessRow, source_type, url, file_path, mime_type, project_id)

bool present(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// Cuts parameters off and lower-cases the rest: "Application/PDF; x=1" becomes "application/pdf",
// the form that the exact comparisons in plan_reprocess_jobs need. Without a ';' find gives npos
// and the whole string stays.
std::string normalized_mime(const std::optional<std::string>& mime) {
    if (!mime) return {};
    std::string_view head = *mime;
    head = head.substr(0, head.find(';'));
    return ascii_lower(trim_white_space(head));
}

}  // namespace

// Decides from its arguments alone and changes nothing, so reprocess_source can learn of a refusal
// before it updates a row. file_path should already be resolved, since it goes into the job as
// given.
Result<std::vector<jobs::JobType>, AppError> plan_reprocess_jobs(std::string_view source_type,
                                                                 const std::optional<std::string>& url,
                                                                 const std::optional<std::string>& file_path,
                                                                 const std::optional<std::string>& mime_type,
                                                                 const std::string& source_id) {
    const std::string type = ascii_lower(trim_white_space(source_type));
    const std::string mime = normalized_mime(mime_type);
    const bool has_file = present(file_path);
    const std::vector<jobs::JobType> index_jobs = {jobs::IndexDocument{source_id}, jobs::ExtractEntities{source_id}};
    auto refuse = [](std::string_view message) { return std::unexpected(AppError::bad_request(std::string(message))); };

    if (type == "audio") {
        if (has_file) return std::vector<jobs::JobType>{jobs::TranscribeAudio{*file_path, source_id}};
        return refuse("Audio source has no file path to retry");
    }
    if (type == "video") {
        // The address wins over the file: a YouTube ID leads to the transcript, otherwise a stored
        // file leads to transcription, and with neither the source is only indexed again.
        if (url)
            if (auto id = youtube::extract_youtube_video_id(*url))
                return std::vector<jobs::JobType>{jobs::FetchYouTubeTranscript{*id, source_id}};
        if (has_file) return std::vector<jobs::JobType>{jobs::TranscribeAudio{*file_path, source_id}};
        return index_jobs;
    }
    if (type == "file") {
        // Refused on the MIME type alone, before the file path is looked at.
        if (mime == "application/msword")
            return refuse("Legacy .doc files are not supported yet. Please convert the file to .docx and retry.");
        if (mime == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") {
            if (has_file) return std::vector<jobs::JobType>{jobs::ParseDocx{*file_path, source_id}};
            return refuse("DOCX source has no file path to retry");
        }
        if (mime == "application/pdf") {
            if (has_file) return std::vector<jobs::JobType>{jobs::ParsePdf{*file_path, source_id}};
            return refuse("PDF source has no file path to retry");
        }
        // Any other MIME type, a missing one included, gets no parse job and is only indexed
        // again.
        return index_jobs;
    }
    // An image is read by its text job; indexing alone could never read one.
    if (type == "image" && has_file) return std::vector<jobs::JobType>{jobs::ExtractImageText{*file_path, source_id}};
    return index_jobs;
}

Result<ReprocessSourceResponse, AppError> reprocess_source(db::Pool& pool, const std::string& files_dir,
                                                           const VaultId& vault_id, const std::string& source_id) {
    // The row is copied out of the scope below, so that connection is not kept through the page
    // fetch or the file lookup further down.
    ReprocessRow row;
    {
        auto conn = pool.acquire();
        if (!conn) return lumeth::internal_error("Failed to fetch source: ", conn.error());
        auto found = db::query_row<ReprocessRow>(
            **conn,
            "SELECT s.source_type, s.url, s.file_path, s.mime_type, d.project_id FROM source s JOIN document d ON "
            "s.doc_id = d.doc_id WHERE s.doc_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL LIMIT 1",
            source_id, vault_id.str());
        if (!found) return lumeth::internal_error("Failed to fetch source: ", found.error());
        if (!*found) return std::unexpected(AppError::not_found("Source not found: " + source_id));
        row = std::move(**found);
    }

    // A video counts as backed by its address only if that yields a YouTube ID. Other videos go on
    // to the planner, which can use a stored file.
    const bool url_backed =
        row.source_type == "web" ||
        (row.source_type == "video" && row.url && youtube::extract_youtube_video_id(*row.url).has_value());
    if (url_backed) {
        if (!row.url) return std::unexpected(AppError::bad_request("URL-backed source has no URL to retry"));
        auto target = urls::validate_url_target(*row.url);
        if (!target) return std::unexpected(AppError::bad_request(target.error()));
        const UrlContent content = read_url_content(*target, *row.url);
        UrlSourceWrite write;
        write.target = Target::Reprocess;
        write.doc_id = source_id;
        write.project_id = row.project_id;
        write.url = normalized_url(target->url);
        write.now = now_rfc3339();
        auto written = TRY(write_url_source(pool, vault_id, write, content));
        return ReprocessSourceResponse{source_id, std::move(written.first_job), std::move(written.job_names)};
    }

    // A blank stored path is no path; a present one must resolve inside the file store.
    std::optional<std::string> resolved;
    if (present(row.file_path)) {
        auto path = indexing::resolve_stored_file_path(files_dir, *row.file_path);
        // A path that leads to no file is reported as not found; any other resolution error is a
        // bad request.
        if (!path) {
            const auto& e = path.error();
            return std::unexpected(e.kind == indexing::StoredPathError::Kind::NotFound ? AppError::not_found(e.message)
                                                                                      : AppError::bad_request(e.message));
        }
        resolved = sanitize_utf8(path->string());
    }
    // Planned before the transaction opens, so a refused source keeps its status and error as they
    // were.
    const auto planned = TRY(plan_reprocess_jobs(row.source_type, row.url, resolved, row.mime_type, source_id));
    const std::string now = now_rfc3339();

    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to begin transaction: ", conn.error());
    auto tx = (*conn)->begin_immediate();
    if (!tx) return lumeth::internal_error("Failed to begin transaction: ", tx.error());
    if (auto r = (*conn)->execute(
            "UPDATE source SET extraction_status = 'queued', extraction_error = '' WHERE doc_id = ?", source_id);
        !r)
        return lumeth::internal_error("Failed to update source status: ", r.error());
    if (auto r = documents::touch_document(**conn, source_id, now); !r)
        return lumeth::internal_error("Failed to update document timestamp: ", r.error());
    ReprocessSourceResponse response{source_id, std::nullopt, {}};
    // The queued status and the jobs commit together, so a failed insert does not leave a source
    // marked as queued with no job behind it.
    for (const auto& job : planned) {
        auto id = TRY(jobs::enqueue_job_in_tx(*tx, job, vault_id.str()));
        if (!response.job_id) response.job_id = std::move(id);
        response.queued_jobs.emplace_back(jobs::type_name(job));
    }
    if (auto r = tx->commit(); !r) return lumeth::internal_error("Failed to commit transaction: ", r.error());
    return response;
}

}  // namespace lumeth::sources
