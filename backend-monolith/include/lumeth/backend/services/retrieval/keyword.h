// Keyword search over the full-text table `chunk_fts`: a query text becomes an FTS5 match
// expression (a quoted phrase and prefix terms made only of lower-cased alphanumeric
// words, so no user text can form an FTS5 operator), one statement ranks exact title and
// phrase matches before bm25 relevance, and each row becomes a KeywordHit with its
// snippets. Reads only; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth::retrieval {

inline constexpr std::size_t kSnippetChars = 220;
inline constexpr std::size_t kMaxPhraseChars = 120;

struct KeywordHit {
    std::string chunk_id;
    std::string doc_version_id;
    std::string snippet;
    std::vector<std::string> matched_terms;  // at most 5
    std::optional<std::string> highlighted_snippet;
    float score = 0;
    bool phrase_match = false;
};

// The FTS5 match expression of a query text; none when the text holds no word.
std::optional<std::string> fts_match_expression(std::string_view text);

// At most kSnippetChars characters unchanged; longer: the first kSnippetChars, trailing
// white space removed, then "...".
std::string truncate_snippet(std::string_view text);

// The chunks of the vault that match `text`, best first, at most `limit`. An empty list
// without a statement when the text has no word. Failure text "Keyword search failed: ...".
Result<std::vector<KeywordHit>, std::string> keyword_search(db::Pool& pool, const std::string& vault_id,
                                                            std::string_view text,
                                                            const std::optional<KeywordFilter>& filter,
                                                            std::size_t limit, std::stop_token stop = {});

}  // namespace lumeth::retrieval
