// Plain full-text searches of a vault's chunks for the thinking tools, beside the ranked
// keyword search: the best chunks for a match expression with their document's title
// (thought expansion), and the chunks matching a topic with an excerpt of their body
// (originality evidence). Both read the six stored columns of `chunk_fts` and join the live
// documents of the vault; the match expression comes from the caller, built only of
// quoted words. Reads only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::retrieval {

struct ChunkMatch {
    std::string chunk_id;
    std::string doc_version_id;
    std::string body;
    std::string doc_id;
    std::string doc_type;
    std::string title;  // the note's or source's title or the session topic; empty when none
};
LUMETH_RECORD(ChunkMatch, chunk_id, doc_version_id, body, doc_id, doc_type, title)

// The best-ranked chunks of live documents of the vault for `match`, at most `limit`.
db::DbResult<std::vector<ChunkMatch>> best_chunk_matches(db::Connection& conn, const VaultId& vault_id,
                                                         const std::string& match, std::int64_t limit);

struct ChunkExcerpt {
    std::optional<std::string> chunk_id;
    std::string doc_id;
    std::string doc_type;
    std::string title;    // as indexed, empty when none
    std::string snippet;  // the index's excerpt of the body (at most 24 tokens), else the body
};
LUMETH_RECORD(ChunkExcerpt, chunk_id, doc_id, doc_type, title, snippet)

// Chunks of live documents of the vault matching `match`, in the index's order, at most `limit`.
db::DbResult<std::vector<ChunkExcerpt>> chunk_excerpts(db::Connection& conn, const VaultId& vault_id,
                                                       const std::string& match, std::int64_t limit);

}  // namespace lumeth::retrieval
