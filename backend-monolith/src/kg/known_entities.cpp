/*
 * Picks, from a list of stored entity names, those that occur in a text. The text is first
 * shortened if large and lower-cased by known_entity_scan_text, and select_known_entities expects
 * that form, because it lower-cases only the names. Each name then passes a cheap test against the
 * set of words in the text before the exact substring search runs. Input order decides which names
 * survive the cap.
 */
#include "lumeth/backend/kg/known_entities.h"

#include <unordered_set>

#include <unicode/utf8.h>

#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/unicode.h"

namespace lumeth::kg {
namespace {

bool is_ascii_word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

bool has_ascii_alphanumeric(std::string_view text) {
    for (char c : text)
        if (is_ascii_word_byte(c) && c != '_') return true;
    return false;
}

// Whether some occurrence of `name` in `text` counts (see the header).
bool occurs(std::string_view text, std::string_view name) {
    // An empty name would be found at position 0 of any text, so it is refused first.
    if (name.empty()) return false;
    // Names with ASCII letters or digits must stand free of such neighbours: "art" does not count
    // inside "start", nor "c++" inside "c++17".
    const bool bounded = has_ascii_alphanumeric(name);
    std::size_t from = 0;
    while (true) {
        const std::size_t hit = text.find(name, from);
        if (hit == std::string_view::npos) return false;
        const std::size_t end = hit + name.size();
        if (!bounded) return true;
        const bool clear_before = hit == 0 || !is_ascii_word_byte(text[hit - 1]);
        const bool clear_after = end == text.size() || !is_ascii_word_byte(text[end]);
        if (clear_before && clear_after) return true;
        from = end;
    }
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (i < length) {
        const std::int32_t at = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the character, which is why its first byte is kept in at. Malformed
        // bytes give a negative c and act as separators.
        U8_NEXT(text.data(), i, length, c);
        const bool word = c == '_' || (c >= 0 && retrieval::is_alphanumeric(static_cast<char32_t>(c)));
        if (!word) {
            if (at > start)
                words.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
            start = i;
        }
    }
    // The loop emits a word only on reaching a separator, so a word that runs to the end of the
    // text is added here.
    if (length > start) words.emplace_back(text.substr(static_cast<std::size_t>(start)));
    return words;
}

std::string known_entity_scan_text(std::string_view cleaned_text) {
    if (cleaned_text.size() <= kLargeTextBytes) return to_lower_root(cleaned_text);
    return to_lower_root(take_chars(cleaned_text, kLargeTextBytes));
}

std::int64_t known_entity_row_limit(std::string_view cleaned_text) {
    return cleaned_text.size() <= kLargeTextBytes ? kKnownEntityRows : kKnownEntityRowsLargeText;
}

std::vector<std::string> select_known_entities(const std::vector<std::string>& stored_names,
                                               std::string_view scan_text) {
    std::unordered_set<std::string> text_words;
    for (auto& word : split_words(scan_text))
        if (word.size() >= 2) text_words.insert(std::move(word));
    std::vector<std::string> known;
    for (const auto& name : stored_names) {
        // The cap counts accepted names only; rejected ones do not use it up.
        if (known.size() == kMaxKnownEntities) break;
        const std::string lower = to_lower_root(name);
        bool words_present = true;
        // A word without ASCII letters or digits (CJK, say) may sit inside a longer run of
        // its script, which is one word of the text: the search below decides for it.
        for (const auto& word : split_words(lower))
            if (word.size() >= 2 && has_ascii_alphanumeric(word) && !text_words.contains(word)) {
                words_present = false;
                break;
            }
        // The word test can pass when the words are scattered over the text, so the full name is
        // still searched for. The stored spelling is returned, not the lower-cased one.
        if (words_present && occurs(scan_text, lower)) known.push_back(name);
    }
    return known;
}

}  // namespace lumeth::kg
