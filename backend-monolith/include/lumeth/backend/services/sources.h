// Sources: web pages, uploaded files and media kept as `source` rows beside their
// document. This header holds what other areas ask of them today: the source indexer
// (the best text a source has: its extracted text, else its description, else its stored
// text file) and the MIME type guessed from a file name. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "lumeth/backend/jobs/indexers.h"
#include "lumeth/base/app_error.h"

namespace lumeth::sources {

// The indexer of sources: the text is the latest version's stored text, else the source's
// description, else the stored file read as text (within 30 s); cut to 200,000
// characters. Fills the source's language, and its title and description when they are
// blank. A source without a version gets one when it has text, and is marked
// "no_text_content" when it has none; after indexing it is marked "completed". A stored
// path that leaves the file store is BadRequest, a missing file NotFound.
Result<std::optional<jobs::IndexPlan>, AppError> index_source(const jobs::IndexerContext& ctx,
                                                              const std::string& doc_id,
                                                              const std::string& vault_id);

// MIME type of a file name's extension from a fixed table of common types; empty when the
// extension is unknown.
std::string guess_mime_type(const std::string& file_name);

}  // namespace lumeth::sources
