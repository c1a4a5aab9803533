// The indexer of one kind of document: what the indexing jobs ask of the area that owns
// the kind (notes, sources, outputs, think sessions). An indexer reads its own rows,
// writes the version to index (new or rewritten, through the documents service) and any
// of its own columns that indexing fills, and answers with the plan: which version to
// index under which title and language, and what to do once the chunks are written. The
// indexing job then strips the document's other versions, cleans a rewritten version up,
// writes chunks, keyword rows and vectors, and runs the plan's last step. Indexers are
// plain functions, safe from any worker thread.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "lumeth/base/app_error.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/indexing/keyword_index.h"

namespace lumeth::jobs {

struct IndexPlan {
    indexing::ChunkIndexTarget target;  // the version, vault, kind, language and title to index under
    std::string text;                   // the text to chunk
    bool rewritten = false;             // the version existed and was rewritten in place: clean it up first
    std::function<Result<void, AppError>()> after;  // once the chunks are written (may be empty)
};

// What an indexer may use of the worker that runs it.
struct IndexerContext {
    db::Pool& pool;
    const std::string& files_dir;
    std::stop_token stop;
};

// Indexes the live document `doc_id` of `vault_id`; none when there is nothing to index.
using DocumentIndexer =
    std::function<Result<std::optional<IndexPlan>, AppError>(const IndexerContext&, const std::string& doc_id,
                                                             const std::string& vault_id)>;

}  // namespace lumeth::jobs
