// Anchors: a span of a document's text (the document, optionally its version and chunk,
// start and end offsets, an optional quote), the shared target of annotations and of
// knowledge-graph evidence. create_anchor checks the document, version, chunk and offsets
// and writes the row on the pool; it is called by the anchor route and by extraction.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/indexing/cleanup.h"

namespace lumeth::anchors {


inline constexpr std::size_t kMaxQuoteChars = 10'000;

struct CreateAnchorRequest {
    std::string doc_id;
    std::optional<std::string> doc_version_id;
    std::optional<std::string> chunk_id;
    std::int32_t start_offset = 0;
    std::int32_t end_offset = 0;
    std::optional<std::string> quote;
};
LUMETH_RECORD(CreateAnchorRequest, doc_id, doc_version_id, chunk_id, start_offset, end_offset, quote)

struct Anchor {
    std::string anchor_id;
    std::string doc_id;
    std::int32_t start_offset = 0;
    std::int32_t end_offset = 0;
    std::optional<std::string> quote;
};
LUMETH_RECORD(Anchor, anchor_id, doc_id, start_offset, end_offset, quote)

// Offsets are stored as given (extraction passes UTF-8 byte positions). Failures:
// NotFound "Document not found: {id}", BadRequest "doc_version_id does not belong to
// doc_id", "chunk_id requires doc_version_id", "chunk_id does not belong to doc_version_id",
// "Invalid offset range"; Internal "Database error: ..." or "Failed to create anchor: ...".
// Nothing is written on failure.
Result<Anchor, AppError> create_anchor(db::Pool& pool, const VaultId& vault_id, const CreateAnchorRequest& request);
// The same on the caller's connection (inside its transaction, if any).
Result<Anchor, AppError> create_anchor(db::Connection& conn, const VaultId& vault_id, const CreateAnchorRequest& request);

// The id of an anchor of the document whose quote is exactly `quote` (any one of them);
// none without such an anchor. Graph extraction reuses anchors by their quote.
db::DbResult<std::optional<std::string>> anchor_with_quote(db::Connection& conn, const std::string& doc_id,
                                                           const std::string& quote);

// A new anchor of a whole document (no version, no chunk) on the caller's connection (its
// transaction); the caller has checked the document and the offsets. Gives its id.
db::DbResult<std::string> insert_document_anchor(db::Connection& conn, const std::string& doc_id,
                                                 std::int32_t start_offset, std::int32_t end_offset,
                                                 const std::string& quote);

// Deletes one anchor on the caller's connection (its transaction). The caller has made sure
// that nothing refers to it any more.
db::DbResult<void> delete_anchor(db::Connection& conn, const std::string& anchor_id);

// The INSERT every writer of an anchor row uses (annotations reuse it in their transaction).
inline constexpr std::string_view kInsertAnchor =
    "INSERT INTO anchor (anchor_id, doc_id, doc_version_id, chunk_id, start_offset, end_offset, quote) VALUES (?, ?, "
    "?, ?, ?, ?, ?)";

// The anchors' share of removing derived text: the anchors of a rewritten version (its own
// and those on its chunks), or of a deleted document. Runs last among the anchored rows.
indexing::CleanupHook anchor_cleanup_hook();

}  // namespace lumeth::anchors
