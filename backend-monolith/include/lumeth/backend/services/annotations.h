// Annotations: highlights, comments and bookmarks on a document, each on a named anchor of
// that document, on an anchor of its own made from a span in the same transaction, or on
// the whole document. Create, list one document's annotations with their anchors, and
// delete one together with its anchor when nothing else holds that anchor.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/indexing/cleanup.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::annotations {


inline constexpr std::size_t kMaxTypeChars = 100;
inline constexpr std::size_t kMaxCommentChars = 50'000;
inline constexpr std::size_t kMaxQuoteChars = 10'000;

// The request body; `type` is the annotation's kind (checked as annotation_type).
struct CreateAnnotationRequest {
    std::string target_doc_id;
    std::optional<std::string> anchor_id;
    std::optional<std::int32_t> start_offset;
    std::optional<std::int32_t> end_offset;
    std::optional<std::string> quote;
    std::string type;
    std::optional<std::string> comment;
    std::optional<std::string> color;
};
LUMETH_RECORD(CreateAnnotationRequest, target_doc_id, anchor_id, start_offset, end_offset, quote, type, comment, color)

struct Annotation {
    std::string annotation_id;
    std::string target_doc_id;
    std::optional<std::string> anchor_id;
    std::string type;
    std::optional<std::string> comment;
    std::optional<std::string> color;
    std::string created_at;
};
LUMETH_RECORD(Annotation, annotation_id, target_doc_id, anchor_id, type, comment, color, created_at)

struct AnnotationAnchor {
    std::string anchor_id;
    std::int32_t start_offset = 0;
    std::int32_t end_offset = 0;
    std::optional<std::string> quote;
};
LUMETH_RECORD(AnnotationAnchor, anchor_id, start_offset, end_offset, quote)

struct AnnotationWithAnchor {
    std::string annotation_id;
    std::string target_doc_id;
    std::string type;
    std::optional<std::string> comment;
    std::optional<std::string> color;
    std::string created_at;
    std::optional<AnnotationAnchor> anchor;
};
LUMETH_RECORD(AnnotationWithAnchor, annotation_id, target_doc_id, type, comment, color, created_at, anchor)

struct AnnotationList {
    std::vector<AnnotationWithAnchor> items;
    std::int64_t total = 0;
};
LUMETH_RECORD(AnnotationList, items, total)

// The length checks that run before the caller's vault is resolved.
Result<void, AppError> check_annotation_lengths(const CreateAnnotationRequest& request);

Result<Annotation, AppError> create_annotation(db::Pool& pool, const VaultId& vault_id,
                                               const CreateAnnotationRequest& request);
Result<AnnotationList, AppError> list_annotations(db::Pool& pool, const VaultId& vault_id, const DocId& doc_id);
// Deletes the annotation; its anchor goes too when no other annotation uses it and no other
// row (relation evidence, entity mentions, extraction or graph anchors) refers to it.
Result<void, AppError> delete_annotation(db::Pool& pool, const VaultId& vault_id, const std::string& annotation_id);

// The annotations' share of removing derived text: annotations on the anchors of a
// rewritten version, or on a deleted document and on its anchors. Runs before the anchors go.
indexing::CleanupHook annotation_cleanup_hook();

}  // namespace lumeth::annotations
