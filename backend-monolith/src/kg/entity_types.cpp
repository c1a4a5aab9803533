/*
 * Sorts extracted names and type words with word lists and letter case, without a model. One part
 * maps a type word to a fixed kind; the other splits a name into words and judges whether it has
 * the form of a person's name. Name checks work on decoded code points, so letters outside ASCII
 * are classed by their Unicode properties. Both parts compare in lower case, so the lists must
 * hold lower-case words.
 */
#include "lumeth/backend/kg/entity_types.h"

#include <span>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/unicode.h"

namespace lumeth::kg {
namespace {

// Each row is a synonym and its kind. A type word without a row becomes "other".
constexpr std::pair<std::string_view, std::string_view> kTypeSynonyms[] = {
    {"person", "person"},
    {"people", "person"},
    {"human", "person"},
    {"individual", "person"},
    {"organization", "organization"},
    {"organisation", "organization"},
    {"org", "organization"},
    {"company", "organization"},
    {"institution", "organization"},
    {"concept", "concept"},
    {"idea", "concept"},
    {"topic", "concept"},
    {"theme", "concept"},
    {"theory", "concept"},
    {"place", "place"},
    {"city", "place"},
    {"country", "place"},
    {"region", "place"},
    {"location", "place"},
    {"event", "event"},
    {"incident", "event"},
    {"milestone", "event"},
    {"happening", "event"},
    {"work", "work"},
    {"paper", "work"},
    {"article", "work"},
    {"book", "work"},
    {"report", "work"},
    {"thesis", "work"},
    {"dissertation", "work"},
    {"patent", "work"},
    {"whitepaper", "work"},
    {"regulation", "work"},
    {"dataset", "work"},
    {"asset", "work"},
    {"spec", "work"},
    {"document", "work"},
    {"publication", "work"},
    {"deliverable", "work"},
    {"artifact", "work"},
    {"technology", "technology"},
    {"software", "technology"},
    {"library", "technology"},
    {"framework", "technology"},
    {"tool", "technology"},
    {"api", "technology"},
    {"sdk", "technology"},
    {"package", "technology"},
    {"module", "technology"},
    {"plugin", "technology"},
    {"standard", "technology"},
    {"protocol", "technology"},
    {"other", "other"},
};

// Words that make a name not a person's: articles and short words, then organisation and
// place words.
constexpr std::string_view kMarkerWords[] = {
    "a",        "an",        "de",         "la",         "le",           "el",           "the",
    "der",      "die",       "los",        "las",        "inc",          "llc",          "ltd",
    "art",      "corp",      "labs",       "west",       "east",         "group",        "guild",
    "style",    "north",     "south",      "school",     "museum",       "studio",       "league",
    "academy",  "college",   "gallery",    "society",    "company",      "systems",      "capital",
    "network",  "academie",  "workshop",   "movement",   "ventures",     "holdings",     "partners",
    "networks", "abstract",  "institute",  "university", "collective",   "technology",   "conceptual",
    "technologies", "laboratories", "civilization",
};

// Small words allowed inside a person's name in any case. They neither need a capital nor count as
// one.
constexpr std::string_view kNameParticles[] = {
    "e",  "i",   "y",   "de",  "di",  "du",  "le",  "la",  "el",  "al",  "zu",  "da",  "do",  "van",
    "von", "del", "des", "les", "bin", "ibn", "den", "der", "het", "ten", "ter", "dos", "das", "della",
};

// Models spell the short type word "spec" out at times ("spec" followed by "ification");
// the spelled-out word reads as the short one.
std::string_view short_form(std::string_view word) {
    constexpr std::string_view kShort = "spec";
    constexpr std::string_view kEnding = "ification";
    // Matching length, start and end together mean the word is exactly the two parts joined, 4 + 9
    // = 13 bytes, so longer words that merely begin the same way stay unchanged.
    if (word.size() == kShort.size() + kEnding.size() && word.starts_with(kShort) && word.ends_with(kEnding))
        return kShort;
    return word;
}

bool contains(std::span<const std::string_view> list, std::string_view word) {
    for (auto w : list)
        if (w == word) return true;
    return false;
}

// Decodes UTF-8 into code points. An ill-formed sequence becomes the replacement character instead
// of stopping the decoding, so broken input still yields a result.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        UChar32 c = 0;
        // Advances i itself past the bytes it consumed and sets c negative for ill-formed input.
        U8_NEXT(text.data(), i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

bool is_white(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_upper(char32_t c) {
    return (c >= 'A' && c <= 'Z') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}
bool is_lower(char32_t c) {
    return (c >= 'a' && c <= 'z') || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

// The text of `cps[from, to)`.
std::string utf8_of(const std::vector<char32_t>& cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        char buffer[4];
        std::int32_t n = 0;
        UBool error = false;
        U8_APPEND(buffer, n, 4, static_cast<UChar32>(cps[i]), error);
        // A value that UTF-8 cannot encode, such as a surrogate, is left out of the result.
        if (error) continue;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// `cps` without leading and trailing characters that fail `keep`.
std::pair<std::size_t, std::size_t> strip(const std::vector<char32_t>& cps, bool (*keep)(char32_t)) {
    // Gives a half-open index range. When no character passes keep, both ends meet at the size,
    // which callers see as an empty range.
    std::size_t from = 0;
    std::size_t to = cps.size();
    while (from < to && !keep(cps[from])) ++from;
    while (to > from && !keep(cps[to - 1])) --to;
    return {from, to};
}

// Hyphens and apostrophes belong to a word here but not in alphanumeric below. The stricter test
// is used to find particles, so "al-" is kept as a word yet still recognised as "al".
bool word_char(char32_t c) { return retrieval::is_alphanumeric(c) || c == '-' || c == '\''; }
bool alphanumeric(char32_t c) { return retrieval::is_alphanumeric(c); }

// After the prefix: a capital followed only by small letters.
bool capital_then_small(const std::vector<char32_t>& cps, std::size_t from) {
    if (from >= cps.size() || !is_upper(cps[from])) return false;
    for (std::size_t i = from + 1; i < cps.size(); ++i)
        if (!is_lower(cps[i])) return false;
    return true;
}

// Accepts a capital followed by small letters, hyphens or apostrophes, and a single capital such
// as an initial. "NASA" fails because of its further capitals; the two prefix forms below are the
// only ones that allow a second capital.
bool capitalised(const std::vector<char32_t>& word) {
    if (word.empty() || !is_upper(word[0])) return false;
    if (word.size() == 1) return true;
    bool plain = true;
    for (std::size_t i = 1; i < word.size(); ++i)
        if (!(is_lower(word[i]) || word[i] == '-' || word[i] == '\'')) plain = false;
    if (plain) return true;
    // The minimum lengths ask for at least one small letter after the second capital: "McDo"
    // passes and "McD" does not. In the second test the length is checked first, which also makes
    // reading word[2] valid.
    const std::size_t rest = word.size() - 1;  // characters after the first
    if (word[1] == 'c' && rest >= 3 && capital_then_small(word, 2)) return true;          // McDonald
    if (rest >= 4 && word[1] == 'a' && word[2] == 'c' && capital_then_small(word, 3)) return true;  // MacArthur
    return false;
}

}  // namespace

std::string_view normalize_entity_type(std::string_view type_word) {
    const std::string lowered = to_lower_root(trim_white_space(type_word));
    // May be a view into lowered, so lowered has to live through the loop. The returned kind comes
    // from the table and does not depend on it.
    const std::string_view key = short_form(lowered);
    for (const auto& [word, kind] : kTypeSynonyms)
        if (word == key) return kind;
    return "other";
}

// Splits at white space, then strips other characters than letters, digits, hyphens and
// apostrophes from both ends of each piece: "(Blue) Whale," gives "Blue" and "Whale".
std::vector<std::string> split_name_words(std::string_view name) {
    const auto cps = code_points(name);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < cps.size()) {
        while (i < cps.size() && is_white(cps[i])) ++i;
        std::size_t end = i;
        while (end < cps.size() && !is_white(cps[end])) ++end;
        if (end > i) {
            const std::vector<char32_t> piece(cps.begin() + static_cast<std::ptrdiff_t>(i),
                                              cps.begin() + static_cast<std::ptrdiff_t>(end));
            auto [from, to] = strip(piece, word_char);
            // A piece of pure punctuation, such as "&", strips to nothing and adds no word.
            if (to > from) words.push_back(utf8_of(piece, from, to));
        }
        i = end;
    }
    return words;
}

// True for two to four words of which at least two are capitalised and the rest are particles; any
// marker word rules the name out. "Vincent van Gogh" passes with two capitals and one particle,
// while "Van Gogh" fails because "van" is a particle in any case and leaves one capital.
bool looks_like_person_name(std::string_view name) {
    const auto words = split_name_words(name);
    if (words.size() < 2 || words.size() > 4) return false;
    std::size_t capitals = 0;
    for (const auto& word : words) {
        const std::string lower = to_lower_root(word);
        // Runs before the particle test, so a word on both lists, such as "de" or "la", rejects
        // the name. The ending "ism" rules out names of doctrines and movements.
        if ((char_count(lower) >= 3 && lower.ends_with("ism")) || contains(kMarkerWords, lower)) return false;
        const auto cps = code_points(word);
        const auto [from, to] = strip(cps, alphanumeric);
        if (contains(kNameParticles, to_lower_root(utf8_of(cps, from, to)))) continue;
        // One word that is neither particle nor capitalised is enough to reject the whole name.
        if (!capitalised(cps)) return false;
        ++capitals;
    }
    return capitals >= 2;
}

}  // namespace lumeth::kg
