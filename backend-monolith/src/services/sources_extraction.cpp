/*
 * Carries text extracted from a source through clean-up and storage. normalize_extracted_text
 * works on strings alone, while the other functions read or write the job, document and source
 * rows. extraction_run_gate tells a job whether its work is still wanted, and store_extracted_text
 * asks the same two questions again inside its transaction, because the answers can change while
 * the extraction runs. One transaction then holds the new version, the source fields, the
 * follow-up jobs and the job result, so a repeated run finds either all of it or none.
 */
#include "lumeth/backend/services/sources_extraction.h"

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::sources {
namespace {

// trim_white_space has to return a view into the same buffer, since the pointer difference gives
// the width of the indent. For "  ab " the trimmed view starts at 2 and has length 2, so the first
// 4 characters are kept.
std::string_view trim_end(std::string_view line) {
    // Leading white space stays: trim both ends of the line's tail only.
    const std::string_view both = trim_white_space(line);
    if (both.empty()) return {};
    const std::size_t start = static_cast<std::size_t>(both.data() - line.data());
    return line.substr(0, start + both.size());
}

AppError store_failure(const db::DbError& e) { return AppError::internal("Failed to store extracted text: " + e.message); }

}  // namespace

Result<void, AppError> set_source_extraction_status(db::Pool& pool, const std::string& doc_id, std::string_view status,
                                                    const std::optional<std::string>& error) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto done = (*conn)->execute("UPDATE source SET extraction_status = ?, extraction_error = ? WHERE doc_id = ?",
                                 std::string(status), error, doc_id);
    if (!done) return lumeth::database_error(done.error());
    return {};
}

// Works in two passes. The first drops byte order marks and zero-width spaces wherever they stand
// and turns CRLF or a lone CR into LF; the second strips the tail of each line. Line breaks are
// written before a line and not after it, so one final break is lost: "a \r\nb\r\n" becomes
// "a\nb".
std::string normalize_extracted_text(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, 3) == "\xEF\xBB\xBF" || text.substr(i, 3) == "\xE2\x80\x8B") {
            i += 3;
            continue;
        }
        if (text[i] == '\r') {
            cleaned.push_back('\n');
            i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        cleaned.push_back(text[i++]);
    }
    std::string out;
    out.reserve(cleaned.size());
    std::size_t start = 0;
    bool first = true;
    while (start < cleaned.size()) {
        std::size_t end = cleaned.find('\n', start);
        if (end == std::string::npos) end = cleaned.size();
        if (!first) out.push_back('\n');
        out += trim_end(std::string_view(cleaned).substr(start, end - start));
        first = false;
        start = end + 1;
    }
    return out;
}

Result<RunGate, AppError> extraction_run_gate(db::Pool& pool, const std::string& job_id, const std::string& doc_id) {
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto stored = (*conn)->query_text("SELECT result FROM job WHERE job_id = ?", job_id);
    if (!stored) return lumeth::database_error(stored.error());
    // A stored result marks the job as done, so a repeated run can stop before it extracts again.
    if (*stored) return RunGate::AlreadyStored;
    auto document = TRY(documents::find_live_document(**conn, doc_id));
    if (!document) return RunGate::DocumentGone;
    return RunGate::Proceed;
}

Result<Completion, AppError> store_extracted_text(db::Pool& pool, const ExtractedText& extracted) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(store_failure(conn.error()));
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected(store_failure(tx.error()));

    auto stored = jobs::job_result(**conn, extracted.job_id);
    if (!stored) return std::unexpected(store_failure(stored.error()));
    // record_job_result_in_tx below writes this value together with the text, which is what makes
    // a second run stop here and add no second version.
    if (*stored) return Completion::AlreadyStored;
    // A document deleted meanwhile gets nothing more: its clean-up may have run already.
    auto document = TRY(documents::find_live_document(**conn, extracted.doc_id));
    if (!document) return Completion::DocumentGone;

    const std::string version_id = new_uuid_v4();
    if (auto r = documents::append_extracted_version(**conn, extracted.doc_id, version_id, now_rfc3339(), extracted.text); !r)
        return std::unexpected(store_failure(r.error()));
    if (auto r = (*conn)->execute("UPDATE source SET description = ? WHERE doc_id = ?",
                                  std::string(take_chars(extracted.text, kExtractedDescriptionChars)), extracted.doc_id);
        !r)
        return std::unexpected(store_failure(r.error()));
    if (extracted.language_code)
        if (auto r = (*conn)->execute("UPDATE source SET language_code = ? WHERE doc_id = ?", *extracted.language_code,
                                      extracted.doc_id);
            !r)
            return std::unexpected(store_failure(r.error()));
    if (auto r = (*conn)->execute(
            "UPDATE source SET extraction_status = 'completed', extraction_error = NULL WHERE doc_id = ?", extracted.doc_id);
        !r)
        return std::unexpected(store_failure(r.error()));
    // Both jobs are queued in the transaction that writes the text, so neither is committed
    // without the version it works on.
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::IndexDocument{extracted.doc_id}, document->vault_id));
    TRY(jobs::enqueue_job_in_tx(*tx, jobs::ExtractEntities{extracted.doc_id}, document->vault_id));
    if (auto r = jobs::record_job_result_in_tx(*tx, extracted.job_id, version_id); !r)
        return std::unexpected(store_failure(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(store_failure(r.error()));
    return Completion::Stored;
}

// The status list keeps a late failure from overwriting a finished source: a row already
// 'completed' matches nothing and stays as it is, and that is no error here.
db::DbResult<void> mark_image_text_failed(db::Connection& conn, const std::string& doc_id) {
    TRY(conn.execute(
        "UPDATE source SET extraction_status = 'extraction_failed', extraction_error = 'Image text extraction failed' "
        "WHERE doc_id = ? AND extraction_status IN ('queued', 'pending', 'processing')",
        doc_id));
    return {};
}

}  // namespace lumeth::sources
