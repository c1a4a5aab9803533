/*
 * Turns raw query text into the forms that retrieval searches with: split words, folded match
 * keys, ASCII and spelling variants, content words, graph terms and normalized filters. The
 * splitting and trimming helpers decode UTF-8 one code point at a time. Variants pass through a
 * shared list that keeps the first text for each folded key, so the order in which they are pushed
 * is also their order in the result. The filter functions turn optional request filters and a
 * scope into the separate shapes used by keyword and semantic search, with nullopt meaning nothing
 * to restrict.
 */
#include "lumeth/backend/services/retrieval/text.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "lumeth/base/unicode.h"

namespace lumeth::retrieval {
namespace {

// The array size must equal the number of entries: a larger size would leave empty strings at the
// end, and the lookup would then treat an empty word as a stop word. Entries must be lower-case
// because the lookup compares exactly.
constexpr std::array<std::string_view, 36> kQueryStopWordsEnglish = {
    "a",    "an",   "and",  "are",   "as",    "at",    "be",    "best", "but",  "by",   "for",   "from",
    "how",  "i",    "if",   "in",    "into",  "is",    "it",    "of",   "on",   "or",   "that",  "the",
    "their", "this", "to",  "what",  "when",  "where", "which", "who",  "why",  "with", "you",   "your"};

constexpr std::array<std::string_view, 11> kQueryStopWordsKorean = {
    "또는", "그냥", "너무", "대한", "관련", "방법", "위해", "에서", "으로", "이다", "그리고"};

// Kept apart from the query list, as the two differ: "not" and "about" are dropped from graph
// terms but kept as query content words, while "best" is the reverse.
constexpr std::array<std::string_view, 48> kGraphStopWords = {
    "the",  "and",   "for",   "with",   "that",   "this",  "from",   "into", "your", "you",  "are",  "was",
    "were", "been",  "have",  "has",    "had",    "will",  "would",  "can",  "could", "should", "a",  "an",
    "to",   "of",    "in",    "on",     "at",     "by",    "as",     "it",   "is",   "or",   "not",  "but",
    "if",   "then",  "than",  "about",  "over",   "under", "after",  "before", "when", "where", "why", "how"};

// Decodes the code point at `pos` and advances; an invalid sequence reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    // U8_NEXT works with signed 32-bit offsets, so the text has to fit that range, and pos must be
    // below the text size on entry.
    auto i = static_cast<std::int32_t>(pos);
    UChar32 c = 0;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    pos = static_cast<std::size_t>(i);
    // U8_NEXT reports a malformed sequence as a negative value but still moves the offset forward,
    // so loops built on this function always make progress.
    return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

// The maximal runs of characters for which `in_run` holds.
template <typename InRun>
std::vector<std::string> split_runs(std::string_view text, InRun in_run) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // npos marks that no run is open; otherwise start is the byte offset where the current run
    // began. For "ab, cd" split on alphanumerics, the comma closes the run 0 to 2, the space
    // changes nothing, and "cd" opens a run at 4.
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const std::size_t here = pos;
        if (!in_run(next_code_point(text, pos))) {
            if (start != std::string_view::npos) out.emplace_back(text.substr(start, here - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = here;
        }
    }
    // A run that reaches the end of the text meets no closing character, so it is emitted here.
    if (start != std::string_view::npos) out.emplace_back(text.substr(start));
    return out;
}

// Full lower-casing; the ASCII case needs no ICU round trip.
std::string lower(std::string_view text) { return is_ascii(text) ? ascii_lower(text) : to_lower_root(text); }

// The transform, compiled once per process; each thread transliterates with its own clone.
const icu::Transliterator* transliterator_prototype() {
    // Initialization of a function-local static runs once even with several threads. A failed
    // creation is remembered as null too, so it is not tried again and later callers have to cope
    // without a transliterator.
    static const icu::Transliterator* prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::Transliterator* t = icu::Transliterator::createInstance(
            icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII"), UTRANS_FORWARD, status);
        if (U_FAILURE(status)) {
            delete t;
            return static_cast<icu::Transliterator*>(nullptr);
        }
        return t;
    }();
    return prototype;
}

icu::Transliterator* thread_transliterator() {
    // The clone is made on a thread's first use and freed when that thread ends; it stays null if
    // the prototype could not be created.
    thread_local std::unique_ptr<icu::Transliterator> local(
        transliterator_prototype() ? transliterator_prototype()->clone() : nullptr);
    return local.get();
}

// Lower-cased alphanumeric runs of at least two characters, at most `max` of them.
std::vector<std::string> alphanumeric_words(std::string_view text, std::size_t max) {
    std::vector<std::string> out;
    for (auto& run : split_alphanumeric_runs(text)) {
        // The cap counts kept words only, because single-character runs are skipped without being
        // added.
        if (out.size() >= max) break;
        if (char_count(run) < 2) continue;
        out.push_back(lower(run));
    }
    return out;
}

// Narrower than is_alphanumeric: digits outside ASCII and number forms such as a superscript two
// do not count unless Unicode marks them as alphabetic.
bool has_alphabetic_or_ascii_digit(std::string_view text) {
    return any_char(text, [](char32_t c) {
        return (c >= '0' && c <= '9') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
    });
}

// Removes non-alphanumeric characters at both ends.
std::string_view trim_non_alphanumeric(std::string_view text) {
    // The first loop leaves start at the first alphanumeric character. If there is none, start
    // reaches the end of the text, the second loop does not run, and the result is empty.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t pos = start;
        if (is_alphanumeric(next_code_point(text, pos))) break;
        start = pos;
    }
    std::size_t end = start;
    // The end is found by scanning forward, since code points are decoded in that direction; end
    // is moved just past each alphanumeric character seen. For "(c++)" start is 1 and end is 2,
    // giving "c", while inner punctuation as in "a-b" survives.
    std::size_t pos = start;
    while (pos < text.size()) {
        if (is_alphanumeric(next_code_point(text, pos))) end = pos;
    }
    return text.substr(start, end - start);
}

}  // namespace

// --- characters ---------------------------------------------------------------------------------

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// ASCII is settled by plain comparisons without an ICU lookup. Beyond it, alphabetic characters
// and the decimal, letter and other number categories count, so Hangul syllables and superscript
// digits are both part of words.
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(cp);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Stops at the first match; empty text gives false. The test is a plain function pointer, so only
// lambdas without captures can be passed.
bool any_char(std::string_view text, bool (*test)(char32_t)) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (test(next_code_point(text, pos))) return true;
    return false;
}

// Empty text counts as ASCII, so callers that need content have to test for emptiness themselves.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<std::string> split_white_space(std::string_view text) {
    return split_runs(text, [](char32_t c) { return !is_white_space(c); });
}

std::vector<std::string> split_alphanumeric_runs(std::string_view text) { return split_runs(text, is_alphanumeric); }

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += separator;
        out += pieces[i];
    }
    return out;
}

// Returns pure ASCII for any input, which fold_for_match relies on. ASCII text comes back
// unchanged, with its case and spacing intact.
std::string transliterate_to_ascii(std::string_view text) {
    if (is_ascii(text)) return std::string(text);
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // Without a transliterator the text stays as it is, and the loop below then replaces each
    // non-ASCII code point with the marker.
    if (auto* t = thread_transliterator()) t->transliterate(wide);
    std::string converted;
    wide.toUTF8String(converted);
    std::string out;
    out.reserve(converted.size());
    std::size_t pos = 0;
    while (pos < converted.size()) {
        const std::size_t here = pos;
        const char32_t c = next_code_point(converted, pos);
        // One marker is written per code point, not per byte, so a leftover three-byte character
        // becomes a single "[?]".
        if (c < 0x80)
            out.append(converted, here, pos - here);
        else
            out += "[?]";
    }
    return out;
}

// --- keys and words ---------------------------------------------------------------------------

std::string fold_for_match(std::string_view text) {
    // Transliteration has to come first: its output is pure ASCII, which is why the ASCII-only
    // lower-casing is enough afterwards. Splitting and joining also collapses runs of white space
    // and strips the ends.
    auto pieces = split_white_space(transliterate_to_ascii(text));
    for (auto& piece : pieces) piece = ascii_lower(piece);
    return join(pieces);
}

// Unlike fold_for_match, this keeps accents and non-Latin scripts, so "Café" becomes "café" here
// but "cafe" there.
std::string normalize_query_text(std::string_view text) { return lower(join(split_white_space(text))); }

std::vector<std::string> split_alphanumeric_words(std::string_view text) {
    return alphanumeric_words(text, kMaxAlphanumericWords);
}

std::optional<std::string> ascii_query_variant(std::string_view text) {
    std::string variant = join(split_white_space(transliterate_to_ascii(text)));
    if (variant.empty()) return std::nullopt;
    // Only a real change of spelling counts as a variant. "Hello" differs from itself in neither
    // case nor spacing and yields nothing, while "café" yields "cafe".
    if (normalize_query_text(variant) == normalize_query_text(text)) return std::nullopt;
    return variant;
}

// Guesses sound-alike spellings by swapping a leading b and p and replacing y, v and ph, in two
// passes. For "python" the first pass gives bethon, bithon, bython, pethon and pithon; the second
// turns bython back into python, before the final cap applies. The input itself can thus be
// returned, and push_unique_variant drops it when its key is already listed.
std::vector<std::string> spelling_variants(std::string_view text) {
    const std::string s = normalize_query_text(text);
    if (s.empty() || !is_ascii(s)) return {};
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto add = [&](std::string v) {
        if (v.size() < 2 || !is_ascii(v) || seen.contains(v)) return;
        seen.insert(v);
        out.push_back(std::move(v));
    };
    auto contains = [](std::string_view t, std::string_view part) { return t.find(part) != std::string_view::npos; };
    auto swapped_start = [](std::string_view t) -> std::optional<std::string> {
        if (t.starts_with('b')) return "p" + std::string(t.substr(1));
        if (t.starts_with('p')) return "b" + std::string(t.substr(1));
        return std::nullopt;
    };

    // Order matters from here on, because the final resize cuts from the end: swapped starts come
    // first and the ph replacement last.
    if (auto v = swapped_start(s)) {
        if (contains(*v, "y")) {
            add(replace_all(*v, "y", "e"));
            add(replace_all(*v, "y", "i"));
        }
        add(*v);
    }
    if (contains(s, "y")) {
        add(replace_all(s, "y", "e"));
        add(replace_all(s, "y", "i"));
    }
    if (contains(s, "v")) {
        add(replace_all(s, "v", "b"));
        add(replace_all(s, "v", "f"));
    }
    if (contains(s, "ph")) add(replace_all(s, "ph", "f"));

    // The second pass walks a copy because add appends to out, and a reallocation would invalidate
    // references and iterators into it.
    const std::vector<std::string> first_pass = out;
    for (const auto& w : first_pass) {
        // Checked before each word only, so one word can still push the list past six entries; the
        // resize below sets the final bound.
        if (out.size() > 5) break;
        if (auto v = swapped_start(w)) add(std::move(*v));
        if (contains(w, "y")) {
            add(replace_all(w, "y", "e"));
            add(replace_all(w, "y", "i"));
        }
        if (contains(w, "ph")) add(replace_all(w, "ph", "f"));
    }
    if (out.size() > kMaxSpellingVariants) out.resize(kMaxSpellingVariants);
    return out;
}

// Compares by folded key but stores the trimmed text as written. After "Café" is listed, "cafe"
// and "CAFE" share its key and are dropped, so whichever spelling is pushed first is the one
// searched.
void push_unique_variant(QueryVariants& list, std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return;
    std::string key = fold_for_match(trimmed);
    if (key.empty() || list.keys.contains(key)) return;
    list.keys.insert(std::move(key));
    list.texts.emplace_back(trimmed);
}

// Pushes from most to least literal: both given texts, their ASCII forms and spellings, the
// rewrites, and finally the joined content words. Changing the order changes which spelling
// survives among texts with equal keys.
QueryVariants build_query_variants(std::string_view search_text, std::string_view query,
                                   const std::optional<std::vector<std::string>>& rewrites) {
    QueryVariants list;
    push_unique_variant(list, search_text);
    push_unique_variant(list, query);
    auto push_ascii_and_spellings = [&](std::string_view text) {
        if (auto variant = ascii_query_variant(text)) {
            push_unique_variant(list, *variant);
            for (const auto& spelling : spelling_variants(*variant)) push_unique_variant(list, spelling);
        }
    };
    push_ascii_and_spellings(search_text);
    push_ascii_and_spellings(query);
    // Covers texts that are already ASCII. For "python" ascii_query_variant returns nothing, so
    // the step above adds no spellings and they come from this loop instead; repeats are dropped
    // by key.
    for (std::string_view text : {search_text, query}) {
        const std::string folded = fold_for_match(text);
        if (folded.empty() || !is_ascii(folded)) continue;
        for (const auto& spelling : spelling_variants(folded)) push_unique_variant(list, spelling);
    }
    if (rewrites) {
        // The cap counts rewrites by position, so a blank or duplicate rewrite still uses up a
        // slot.
        for (std::size_t i = 0; i < rewrites->size() && i < kMaxRewritesUsed; ++i) {
            push_unique_variant(list, (*rewrites)[i]);
            push_ascii_and_spellings((*rewrites)[i]);
        }
    }
    if (auto content = query_content_words(query); content.joined) push_unique_variant(list, *content.joined);
    return list;
}

// Stop words and repeats are judged on the lower-cased form, but words keep their original case.
// "How to deploy the Redis cache" gives deploy, Redis and cache if the cap allows. The joined form
// is set only for two or more words, as a single word has nothing to join.
ContentWords query_content_words(std::string_view text) {
    ContentWords out;
    std::set<std::string> seen;
    for (const auto& run : split_alphanumeric_runs(text)) {
        if (out.words.size() >= kMaxContentWords) break;
        const std::string piece(trim_white_space(run));
        if (char_count(piece) < 2) continue;
        std::string lowered = lower(piece);
        if (is_query_stop_word(lowered)) continue;
        if (!seen.insert(std::move(lowered)).second) continue;
        out.words.push_back(piece);
    }
    if (out.words.size() >= 2) out.joined = join(out.words);
    return out;
}

// The caller owns terms and seen and passes the same pair for each token, so the cap and the
// duplicate check hold across calls. A rejected token leaves both untouched; an accepted one keeps
// its case in terms and its lower-cased form in seen.
void collect_graph_term(std::vector<std::string>& terms, std::set<std::string>& seen, std::string_view token) {
    if (terms.size() >= kMaxGraphTerms) return;
    const std::string_view term = trim_non_alphanumeric(token);
    if (char_count(term) < 2) return;
    // Drops terms made up only of other number characters, such as two superscript digits, which
    // pass the trimming above.
    if (!has_alphabetic_or_ascii_digit(term)) return;
    std::string lowered = lower(term);
    if (is_graph_stop_word(lowered)) return;
    if (!seen.insert(std::move(lowered)).second) return;
    terms.emplace_back(term);
}

// Makes label spellings comparable: " zh_CN " becomes "zh-cn". Only ASCII letters are lowered.
std::string normalize_label(std::string_view text) {
    std::string out = ascii_lower(trim_white_space(text));
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

bool is_query_stop_word(std::string_view lowercase_word) {
    return std::find(kQueryStopWordsEnglish.begin(), kQueryStopWordsEnglish.end(), lowercase_word) !=
               kQueryStopWordsEnglish.end() ||
           std::find(kQueryStopWordsKorean.begin(), kQueryStopWordsKorean.end(), lowercase_word) !=
               kQueryStopWordsKorean.end();
}

bool is_graph_stop_word(std::string_view lowercase_term) {
    return std::find(kGraphStopWords.begin(), kGraphStopWords.end(), lowercase_term) != kGraphStopWords.end();
}

// --- filters ----------------------------------------------------------------------------------

namespace {

// A list that holds nothing but blanks becomes nullopt, the same as no list, so it does not turn
// into a filter that matches nothing.
std::optional<std::vector<std::string>> trimmed_entries(const std::optional<std::vector<std::string>>& list) {
    if (!list) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& entry : *list)
        if (auto t = trim_white_space(entry); !t.empty()) out.emplace_back(t);
    if (out.empty()) return std::nullopt;
    return out;
}

// Works like trimmed_entries, but the entries are also lower-cased and hyphenated by
// normalize_label.
std::optional<std::vector<std::string>> label_entries(const std::optional<std::vector<std::string>>& list) {
    if (!list) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& entry : *list)
        if (auto label = normalize_label(entry); !label.empty()) out.push_back(std::move(label));
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<KeywordFilter> normalize_keyword_filters(const std::optional<SearchFilters>& filters,
                                                       const scope::ScopeFilter& scope_filter) {
    if (!filters) return std::nullopt;
    KeywordFilter out;
    out.doc_types = trimmed_entries(filters->doc_types);
    out.language_codes = label_entries(filters->language_codes);
    out.source_type = trim_optional(filters->source_type);
    out.exclude_source_type = trim_optional(filters->exclude_source_type);
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // One project and several projects share the same vector form. The last branch takes
            // every other alternative, so a newly added scope type would silently be treated as
            // All unless it gets its own branch.
            if constexpr (std::is_same_v<S, scope::Global>) out.scope = scope::Global{};
            else if constexpr (std::is_same_v<S, scope::Project>) out.scope = std::vector<std::string>{s.project_id};
            else if constexpr (std::is_same_v<S, scope::Projects>) out.scope = s.project_ids;
            else out.scope = scope::All{};
        },
        scope_filter);
    // All restricts nothing, so together with four unset fields the filter is empty and nullopt is
    // returned; any other scope is enough to keep it.
    const bool all = std::holds_alternative<scope::All>(out.scope);
    if (!out.doc_types && !out.language_codes && !out.source_type && !out.exclude_source_type && all)
        return std::nullopt;
    return out;
}

// Expresses scope as a list of project ids in which kGlobalProject stands for documents without a
// project. Scope p1 gives kGlobalProject and p1, so global documents stay visible inside a
// project. The source type fields are not carried over here.
std::optional<SemanticFilter> normalize_semantic_filters(const std::optional<SearchFilters>& filters,
                                                         const scope::ScopeFilter& scope_filter) {
    if (!filters) return std::nullopt;
    SemanticFilter out;
    out.doc_types = trimmed_entries(filters->doc_types);
    out.language_codes = label_entries(filters->language_codes);
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // There is no branch for All: project_ids stays unset, which the check below reads as
            // no scope restriction.
            if constexpr (std::is_same_v<S, scope::Global>) {
                out.project_ids = std::vector<std::string>{std::string(kGlobalProject)};
            } else if constexpr (std::is_same_v<S, scope::Project>) {
                out.project_ids = std::vector<std::string>{std::string(kGlobalProject), s.project_id};
            } else if constexpr (std::is_same_v<S, scope::Projects>) {
                std::vector<std::string> ids{std::string(kGlobalProject)};
                ids.insert(ids.end(), s.project_ids.begin(), s.project_ids.end());
                out.project_ids = std::move(ids);
            }
        },
        scope_filter);
    if (!out.doc_types && !out.language_codes && !out.project_ids) return std::nullopt;
    return out;
}

}  // namespace lumeth::retrieval
