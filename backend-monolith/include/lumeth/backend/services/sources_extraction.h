// The writes of the extraction jobs on a source: the outcome in `extraction_status` and
// `extraction_error`, and the completion of a run that holds text — the new version, the
// source's description (and language), the status, the follow-up jobs and the job's own
// result, all in one transaction. Also the gate every run passes first (a document that
// is gone, or a job whose text is already stored, ends the run without work), the text
// normalisation of extracted PDF text, and the mark of an image whose job failed for good.
// Functions take the shared pool; stateless and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumeth/base/app_error.h"
#include "lumeth/base/pool.h"

namespace lumeth::sources {

inline constexpr std::size_t kExtractedDescriptionChars = 5'000;

// "UPDATE source SET extraction_status = ?, extraction_error = ? WHERE doc_id = ?": the
// changed rows are not counted (an unknown id succeeds).
Result<void, AppError> set_source_extraction_status(db::Pool& pool, const std::string& doc_id, std::string_view status,
                                                    const std::optional<std::string>& error);

// U+FEFF and U+200B removed, CR LF and CR turned into LF, trailing Unicode white space cut
// from every line, the last line terminator dropped; blank lines stay.
std::string normalize_extracted_text(std::string_view text);

// Whether a run goes ahead: its document may be gone (deleted or unknown), or an earlier
// run of the same job may already have stored its text.
enum class RunGate { Proceed, DocumentGone, AlreadyStored };
Result<RunGate, AppError> extraction_run_gate(db::Pool& pool, const std::string& job_id, const std::string& doc_id);

struct ExtractedText {
    std::string job_id;
    std::string doc_id;
    std::string text;  // stored as given
    // Written to the source's language_code between the version and the status (the
    // transcripts); none leaves the column alone.
    std::optional<std::string> language_code;
};

enum class Completion { Stored, DocumentGone, AlreadyStored };

// One IMMEDIATE transaction: the job's result still empty and the document live, then the
// next version (normalized_text_ref only), the description (the text's first 5,000
// characters), the language when given, "completed" without an error, IndexDocument and
// ExtractEntities queued in the document's vault, and the new version's id as the job's
// result. Nothing is written when the document is gone or the result is already there.
// Internal "Failed to store extracted text: {}" or the enqueue's error.
Result<Completion, AppError> store_extracted_text(db::Pool& pool, const ExtractedText& extracted);

// A job failure hook: an image whose text job failed for good is marked
// "extraction_failed" ("Image text extraction failed") while it still waits for it.
db::DbResult<void> mark_image_text_failed(db::Connection& conn, const std::string& doc_id);

}  // namespace lumeth::sources
