// Document metadata search: the source documents of a vault (rows of `source`) scored by
// how their URL, title, file name and description match the query texts, with fixed field
// weights over lower-cased match forms (plain, blank-free, ASCII-folded and a phonetic
// key "pk:..."). One scan of the vault's newest sources serves every text; the best hit
// per document across the texts wins. Reads only; pure scoring functions are exposed for
// tests. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::retrieval {

inline constexpr std::size_t kEllipsisChars = 200;
inline constexpr std::string_view kPhoneticPrefix = "pk:";

struct DocumentMetadataHit {
    std::optional<std::int64_t> created_ts;  // Unix seconds
    std::string doc_id;
    std::string title;
    std::string snippet;
    std::optional<std::string> language_code;
    std::optional<std::string> source_type;
    float score = 0;
};

// At most kEllipsisChars characters unchanged; longer: the first kEllipsisChars and "...".
std::string truncate_with_ellipsis(std::string_view text);

// Split at white space, joined with one blank, lower-cased; added to `list` when not empty
// and not yet in `seen`.
void push_normalized_variant(std::set<std::string>& seen, std::vector<std::string>& list, std::string text);
// The match forms of a text, in the order of their making (at most five).
std::vector<std::string> text_match_variants(std::string_view text);
// The phonetic key of a folded text (b, k, t, l, n, s, j and digits; repeats collapsed).
std::string phonetic_key(std::string_view folded);
// Adds the lower-cased alphanumeric tokens of at least two characters (insertion order kept).
void insert_alphanumeric_tokens(std::string_view text, std::vector<std::string>& tokens);

// The fields of one source row, as scored.
struct MetadataFields {
    std::string title;        // title, else file name, else URL
    std::string url;
    std::string file_name;
    std::string description;
};
// The score of one row for one query text (its forms and tokens).
float metadata_score(const std::vector<std::string>& query_forms, const std::vector<std::string>& query_tokens,
                     const MetadataFields& fields);
// The forms and tokens of one query text.
struct MetadataQuery {
    std::vector<std::string> forms;
    std::vector<std::string> tokens;
};
MetadataQuery metadata_query(std::string_view text);

// Higher score first; at equal scores a hit with a time before one without, later first.
void sort_metadata_hits(std::vector<DocumentMetadataHit>& hits);

Result<std::vector<DocumentMetadataHit>, AppError> metadata_search_for_query(
    db::Pool& pool, const std::string& vault_id, std::string_view text, std::size_t limit,
    const scope::ScopeFilter& scope, std::stop_token stop = {});

// The first three texts with weights 1.0, 0.88, 0.82; at most `limit` hits, best first.
Result<std::vector<DocumentMetadataHit>, AppError> document_metadata_search(
    db::Pool& pool, const std::string& vault_id, const std::vector<std::string>& texts, std::size_t limit,
    const scope::ScopeFilter& scope, std::stop_token stop = {});

}  // namespace lumeth::retrieval
