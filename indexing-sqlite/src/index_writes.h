// The row writes of indexing (internal to lumeth_indexing), each inside the caller's
// transaction, shared by the routine that indexes one version and the one that indexes
// several together.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lumeth/domain/indexing/chunking.h"
#include "lumeth/indexing/keyword_index.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::indexing::detail {

// One chunk row, inserted or replacing the one of the same id; the token estimate only
// when given.
db::DbResult<void> write_chunk_row(db::Connection& conn, const std::string& doc_version_id,
                                   const std::string& language_code, const Chunk& chunk,
                                   std::optional<std::int64_t> token_count);

// One keyword row per chunk, added to the version's.
db::DbResult<void> insert_keyword_rows(db::Connection& conn, const ChunkIndexTarget& target,
                                       std::span<const Chunk> chunks);
// The version's keyword rows replaced by one row per chunk.
db::DbResult<void> write_keyword_rows(db::Connection& conn, const ChunkIndexTarget& target,
                                      std::span<const Chunk> chunks);

}  // namespace lumeth::indexing::detail
