// Query text analysis of retrieval: the comparison key that ignores case, accents and
// spacing (fold_for_match, on the ICU transform "Any-Latin; Latin-ASCII"), the word
// splitters, ASCII spelling variants, the de-duplicated list of query variants, content
// words, graph terms, labels, and the two filter records the keyword and vector searches
// apply. Pure functions of their arguments; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumeth/backend/services/retrieval/records.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/base/unicode.h"

namespace lumeth::retrieval {

inline constexpr std::size_t kMaxAlphanumericWords = 8;
inline constexpr std::size_t kMaxSpellingVariants = 6;
inline constexpr std::size_t kMaxContentWords = 8;
inline constexpr std::size_t kMaxGraphTerms = 10;
inline constexpr std::size_t kMaxRewritesUsed = 2;

// --- characters ----------------------------------------------------------------------------

// Unicode White_Space.
bool is_white_space(char32_t c);
// Alphabetic, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// True when some character of `text` passes `test` (an invalid sequence reads as U+FFFD).
bool any_char(std::string_view text, bool (*test)(char32_t));
bool is_ascii(std::string_view text);
// The maximal runs of non-white-space characters.
std::vector<std::string> split_white_space(std::string_view text);
// The runs of alphanumeric characters (empty runs left out).
std::vector<std::string> split_alphanumeric_runs(std::string_view text);
// The pieces joined with one blank.
std::string join(const std::vector<std::string>& pieces, std::string_view separator = " ");

// Every character transliterated to ASCII with the ICU transform "Any-Latin; Latin-ASCII"
// (built once); an ASCII text is returned unchanged; what stays outside ASCII becomes "[?]".
std::string transliterate_to_ascii(std::string_view text);

// --- keys and words --------------------------------------------------------------------------

// Transliterated, split at white space, each piece lowercased, joined with one blank.
std::string fold_for_match(std::string_view text);
// Split at white space, joined with one blank, lowercased (no transliteration).
std::string normalize_query_text(std::string_view text);
// Lowercased alphanumeric words of at least 2 characters, the first kMaxAlphanumericWords.
std::vector<std::string> split_alphanumeric_words(std::string_view text);
// The transliterated text when it differs from the input beyond case and spacing.
std::optional<std::string> ascii_query_variant(std::string_view text);
// Up to kMaxSpellingVariants ASCII spellings (b/p at the start, y, v, ph).
std::vector<std::string> spelling_variants(std::string_view text);

// An ordered list of texts without two of the same fold_for_match key.
struct QueryVariants {
    std::vector<std::string> texts;
    std::set<std::string> keys;
};
void push_unique_variant(QueryVariants& list, std::string_view text);
QueryVariants build_query_variants(std::string_view search_text, std::string_view query,
                                   const std::optional<std::vector<std::string>>& rewrites);

struct ContentWords {
    std::vector<std::string> words;
    std::optional<std::string> joined;  // when two or more words were kept
};
ContentWords query_content_words(std::string_view text);

// Adds one search term of the graph search (see the rules in text.cpp).
void collect_graph_term(std::vector<std::string>& terms, std::set<std::string>& seen, std::string_view token);

// Trimmed, ASCII-lowercased, "_" turned into "-".
std::string normalize_label(std::string_view text);

bool is_query_stop_word(std::string_view lowercase_word);
bool is_graph_stop_word(std::string_view lowercase_term);

// --- filters ---------------------------------------------------------------------------------

// The project scope of the keyword search: every project, no project, or a list of projects
// (each also admitting documents without a project).
using KeywordScope = std::variant<scope::All, scope::Global, std::vector<std::string>>;

struct KeywordFilter {
    std::optional<std::vector<std::string>> doc_types;
    std::optional<std::vector<std::string>> language_codes;
    std::optional<std::string> source_type;
    std::optional<std::string> exclude_source_type;
    KeywordScope scope = scope::All{};
};

struct SemanticFilter {
    std::optional<std::vector<std::string>> doc_types;
    std::optional<std::vector<std::string>> language_codes;
    std::optional<std::vector<std::string>> project_ids;  // "global" stands for no project
};

// The stored project text of a vector of a document without a project.
inline constexpr std::string_view kGlobalProject = "global";

std::optional<KeywordFilter> normalize_keyword_filters(const std::optional<SearchFilters>& filters,
                                                       const scope::ScopeFilter& scope);
std::optional<SemanticFilter> normalize_semantic_filters(const std::optional<SearchFilters>& filters,
                                                         const scope::ScopeFilter& scope);

}  // namespace lumeth::retrieval
