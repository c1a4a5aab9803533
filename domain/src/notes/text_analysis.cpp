#include "lumeth/domain/notes/text_analysis.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "lumeth/domain/indexing/language.h"
#include "lumeth/base/unicode.h"

namespace lumeth::notes {
namespace {

// The five patterns, compiled once. RE2 reads UTF-8 and its \p classes are Unicode's;
// \S is spelled out because RE2's own \s knows only ASCII white space.
constexpr const char* kWhiteSpaceClass =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

const RE2& html_tag_re() {
    static const RE2 re("(?s)<[^>]*>");
    return re;
}
const RE2& fenced_code_re() {
    static const RE2 re("(?s)`{3,}[^\\n]*\\n.*?`{3,}|~{3,}[^\\n]*\\n.*?~{3,}");
    return re;
}
// The hashtag and word patterns, "#([\p{L}\p{N}_-]{2,30})" and "[\p{L}\p{N}]{2,24}", are
// matched as whole runs of their class and cut into pieces here: the counted forms compile
// into programs too large for RE2's DFA. A run holds no character outside the class (and no
// "#"), so cutting it gives exactly the leftmost-first matches of the counted patterns.
const RE2& hashtag_run_re() {
    static const RE2 re("#([\\p{L}\\p{N}_-]+)");
    return re;
}
const RE2& web_address_re() {
    static const RE2 re(std::string("https?://[^") + kWhiteSpaceClass + "]+");
    return re;
}
const RE2& word_run_re() {
    static const RE2 re("([\\p{L}\\p{N}]+)");
    return re;
}

// Byte length of the first `n` characters of `text` (all of it when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t n) { return take_chars(text, n).size(); }

std::string replace_all(std::string_view text, const RE2& re) {
    std::string out(text);
    RE2::GlobalReplace(&out, re, " ");
    return out;
}

bool keeps(UChar32 c) {
    if (c == '_' || c == '-') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(c);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Appends the full lower-case mapping of one character (root locale, no context).
void append_lower(UChar32 c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        return;
    }
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, c);
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (U_FAILURE(status) || n > 8) {
        lowered[0] = source[0];
        lowered[1] = source[1];
    }
    const int32_t count = U_FAILURE(status) || n > 8 ? source_length : n;
    for (int32_t i = 0; i < count;) {
        UChar32 d = 0;
        U16_NEXT(lowered, i, count, d);
        char buffer[4];
        int32_t length = 0;
        U8_APPEND_UNSAFE(buffer, length, d);
        out.append(buffer, static_cast<std::size_t>(length));
    }
}

bool ascii_digits_only(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_stop_word(std::string_view word) {
    static const std::unordered_set<std::string_view> words = {
        "the",   "and",   "for",   "with",  "that",   "this",   "from",  "into",  "about", "have", "has",
        "had",   "are",   "was",   "were",  "will",   "would",  "could", "should", "you",  "your", "they",
        "them",  "their", "our",   "ours",  "his",    "her",    "its",   "not",   "but",   "can",  "just",
        "than",  "then",  "when",  "where", "what",   "which",  "how",   "why",   "who",   "whom", "been",
        "being", "also",  "저",    "제",    "이",     "그",     "저희",  "그리고", "또한", "에서", "으로",
        "관련",  "대한",  "하기",  "합니다"};
    return words.contains(word);
}

std::optional<std::string> normalize_tag(std::string_view tag) {
    std::string_view rest = trim_white_space(tag);
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;

    std::string out;
    out.reserve(rest.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(rest.data());
    const auto length = static_cast<std::int32_t>(rest.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0 || !keeps(c)) continue;
        append_lower(c, out);
    }
    if (out.size() < kMinTagBytes || out.size() > kMaxTagBytes) return std::nullopt;
    return out;
}

std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& given : tags) {
        if (out.size() >= kMaxGivenTags) break;
        auto tag = normalize_tag(given);
        if (!tag || is_stop_word(*tag) || seen.contains(*tag)) continue;
        seen.insert(*tag);
        out.push_back(std::move(*tag));
    }
    return out;
}

std::string strip_html(std::string_view text) { return replace_all(text, html_tag_re()); }

std::vector<std::string> derive_tags(std::string_view title, std::string_view body) {
    const std::string cleaned = strip_html(replace_all(body, fenced_code_re()));
    std::string joined;
    joined.reserve(title.size() + 1 + cleaned.size());
    joined.append(title).append("\n").append(cleaned);
    if (is_blank(joined)) return {};

    std::vector<std::string> chosen;
    auto already = [&](const std::string& tag) { return std::find(chosen.begin(), chosen.end(), tag) != chosen.end(); };

    re2::StringPiece input(joined);
    re2::StringPiece capture;
    while (RE2::FindAndConsume(&input, hashtag_run_re(), &capture)) {
        const std::string_view run(capture.data(), capture.size());
        if (char_count(run) < 2) continue;
        auto tag = normalize_tag(run.substr(0, prefix_bytes(run, 30)));
        if (!tag || is_stop_word(*tag) || already(*tag)) continue;
        chosen.push_back(std::move(*tag));
        if (chosen.size() == kMaxDerivedTags) return chosen;
    }

    const std::string words_text = replace_all(joined, web_address_re());
    std::unordered_map<std::string, std::size_t> counts;
    input = re2::StringPiece(words_text);
    while (RE2::FindAndConsume(&input, word_run_re(), &capture)) {
        std::string_view run(capture.data(), capture.size());
        while (!run.empty()) {
            const std::string_view piece = run.substr(0, prefix_bytes(run, 24));
            run.remove_prefix(piece.size());
            if (char_count(piece) < 2) break;
            auto word = normalize_tag(piece);
            if (!word || is_stop_word(*word) || ascii_digits_only(*word)) continue;
            ++counts[std::move(*word)];
        }
    }
    std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    for (auto& [word, n] : ranked) {
        if (chosen.size() == kMaxDerivedTags) break;
        if (already(word)) continue;
        chosen.push_back(word);
    }
    return chosen;
}

std::string resolve_language_code(const std::optional<std::string>& given, std::string_view title,
                                   std::string_view body) {
    if (given) {
        const std::string_view trimmed = trim_white_space(*given);
        if (!trimmed.empty()) {
            std::string code(trimmed);
            for (char& c : code)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
            return code;
        }
    }
    std::string sample(title);
    sample.append("\n").append(strip_html(body));
    const std::string_view head = take_chars(sample, kLanguageSampleChars);
    if (is_blank(head)) return std::string(indexing::kDefaultLanguage);
    return std::string(indexing::remembered_language(head));
}

}  // namespace lumeth::notes
