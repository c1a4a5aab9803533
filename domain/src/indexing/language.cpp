/*
 * Judges a text in stages and stops at the first that settles it: one pass over the sample gathers
 * counts and accent scores, then script rules, the statistical detector and the accent scores are
 * tried in that order. remembered_language puts a lookup in front: it reduces the text to a key,
 * asks one process-wide memory and, on a miss, judges the text and stores the answer. The key must
 * come from the same sample that detect_language examines, or texts with different answers could
 * share one.
 */
#include "lumeth/domain/indexing/language.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <cld2/public/compact_lang_det.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lumeth/base/crypto.h"
#include "lumeth/base/unicode.h"

namespace lumeth::indexing {
namespace {

bool in(UChar32 c, UChar32 lo, UChar32 hi) { return c >= lo && c <= hi; }

bool is_han(UChar32 c) {
    return in(c, 0x4E00, 0x9FFF) || in(c, 0x3400, 0x4DBF) || in(c, 0x20000, 0x2A6DF) || in(c, 0xF900, 0xFAFF);
}
bool is_hangul(UChar32 c) { return in(c, 0xAC00, 0xD7AF) || in(c, 0x1100, 0x11FF) || in(c, 0x3130, 0x318F); }
bool is_kana(UChar32 c) { return in(c, 0x3040, 0x30FF) || in(c, 0x31F0, 0x31FF); }

struct Counts {
    std::size_t letters = 0;
    std::size_t han = 0;
    std::size_t hangul = 0;
    std::size_t kana = 0;
    std::size_t chars = 0;
    int spanish = 0;
    int portuguese = 0;
    int french = 0;
};

// The accent table: what one letter, in either case, adds to the three scores.
struct AccentScore {
    UChar32 lower;
    int spanish;
    int portuguese;
    int french;
};
// A letter worth 2 or 3 can settle a language alone; one worth 1 needs company, since accent_rule
// ignores a best score of 1. A letter not listed, such as é, adds nothing.
constexpr AccentScore kAccents[] = {
    {U'¡', 3, 0, 0}, {U'¿', 3, 0, 0}, {U'ñ', 3, 0, 0},
    {U'á', 1, 1, 0}, {U'í', 1, 1, 0}, {U'ó', 1, 1, 0}, {U'ú', 1, 1, 0},
    {U'â', 0, 1, 0}, {U'ô', 0, 1, 0}, {U'ã', 0, 3, 0}, {U'õ', 0, 3, 0},
    {U'ç', 0, 1, 1},
    {U'è', 0, 0, 1}, {U'ê', 0, 0, 1},
    {U'ë', 0, 0, 2}, {U'î', 0, 0, 2}, {U'ù', 0, 0, 2}, {U'û', 0, 0, 2}, {U'ÿ', 0, 0, 2},
    {U'œ', 0, 0, 3},
};

void score_accent(UChar32 c, Counts& n) {
    if (c < 0xA1 || c > 0x178) return;  // before "¡" or after "Ÿ": outside the table in either case
    const UChar32 lower = u_tolower(c);
    for (const auto& accent : kAccents) {
        if (accent.lower != lower) continue;
        n.spanish += accent.spanish;
        n.portuguese += accent.portuguese;
        n.french += accent.french;
        return;
    }
}

Counts count(std::string_view text) {
    Counts n;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        ++n.chars;
        if (c < 0) continue;  // an invalid sequence counts as one character and nothing else
        const bool han = is_han(c);
        // Accepting Han here whatever ICU says keeps han at or below letters, so detect_language
        // can compare the two as a share.
        if (han || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
            ++n.letters;
            if (han) ++n.han;
        }
        if (is_hangul(c)) ++n.hangul;
        if (is_kana(c)) ++n.kana;
        score_accent(c, n);
    }
    return n;
}

// Ties go to Spanish, then Portuguese: "más aún" scores 2, 2, 0 and gives "es". "ação" scores 0,
// 4, 1 and gives "pt", while "garçon" reaches only 1 and gets the default.
std::string_view accent_rule(const Counts& n) {
    const int best = std::max({n.spanish, n.portuguese, n.french});
    if (best <= 1) return kDefaultLanguage;
    if (n.spanish >= n.portuguese && n.spanish >= n.french) return "es";
    if (n.portuguese >= n.spanish && n.portuguese >= n.french) return "pt";
    return "fr";
}

std::string_view map_language(CLD2::Language language) {
    switch (language) {
        case CLD2::CHINESE:
        case CLD2::CHINESE_T:
            return "zh";
        case CLD2::SPANISH:
            return "es";
        case CLD2::PORTUGUESE:
            return "pt";
        case CLD2::FRENCH:
            return "fr";
        case CLD2::JAPANESE:
            return "ja";
        case CLD2::KOREAN:
            return "ko";
        default:
            return kDefaultLanguage;
    }
}

}  // namespace

bool ask_detector(std::string_view text, DetectorAnswer& answer) {
    // CLD2 wants valid UTF-8; a text that is not gets its bad bytes replaced first.
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = sanitize_utf8(text);
        text = repaired;
    }
    CLD2::Language language3[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
    int percent3[3] = {0, 0, 0};
    int text_bytes = 0;
    bool reliable = false;
    const CLD2::Language summary =
        CLD2::ExtDetectLanguageSummary(text.data(), static_cast<int>(text.size()), /*is_plain_text=*/true, language3,
                                       percent3, &text_bytes, &reliable);
    if (!reliable || summary == CLD2::UNKNOWN_LANGUAGE || summary == CLD2::TG_UNKNOWN_LANGUAGE) return false;
    answer.code = map_language(summary);
    // The confidence is the percentage CLD2 reports for its first-ranked language, scaled down.
    // detect_language compares strictly, so 90 is not enough and 91 is.
    answer.confidence = std::clamp(percent3[0] / 100.0, 0.0, 1.0);
    return true;
}

std::string_view detect_language(std::string_view text) {
    const std::string_view sample = truncate_utf8_bytes(text, kLanguageSampleBytes);
    if (sample.empty()) return kDefaultLanguage;

    const Counts n = count(sample);
    if (n.letters == 0) return kDefaultLanguage;
    // Hangul and kana come before Han because Korean and Japanese texts can contain Han characters
    // too; one such character decides.
    if (n.hangul > 0) return "ko";
    if (n.kana > 0) return "ja";
    // Needs a strict majority of the letters: 3 Han among 5 give 6 > 5 and "zh", while 2 among 4
    // fall through.
    if (2 * n.han > n.letters) return "zh";

    if (n.chars >= kDetectorMinChars) {
        DetectorAnswer answer;
        if (ask_detector(sample, answer) && answer.confidence > kDetectorMinConfidence) return answer.code;
    }
    return accent_rule(n);
}

namespace {

// What remembered_language keeps of a text: the first 16 bytes of the SHA-256 of the bytes
// detect_language examines, less a full stop that cannot change its answer.
using MemoryKey = std::array<unsigned char, 16>;

// The key is already a piece of a digest, so its leading bytes are spread well enough to serve as
// the hash.
struct MemoryKeyHash {
    std::size_t operator()(const MemoryKey& key) const {
        std::size_t h = 0;
        std::memcpy(&h, key.data(), sizeof h);
        return h;
    }
};

MemoryKey memory_key(std::string_view text) {
    const std::string_view sample = truncate_utf8_bytes(text, kLanguageSampleBytes);
    std::string without_stop;
    // In a cut sample the stop takes up one of the examined bytes, so the texts with and without
    // it would end at different places and could not share a key.
    if (sample.size() == text.size()) {
        const std::size_t line_feed = sample.find('\n');
        if (line_feed != std::string_view::npos && line_feed > 0 && sample[line_feed - 1] == '.') {
            // The stop matters only when it brings the text to exactly kDetectorMinChars
            // characters, from which on the detector is asked; 80 bytes without it hold more
            // characters than that anyway (a character takes at most 4 bytes).
            const std::size_t rest = sample.size() - 1;
            // With 21 characters the detector is asked with or without the stop, with 19 in
            // neither case; 20 would drop to 19 and cross the limit, so that text keeps its stop.
            if (rest >= 4 * kDetectorMinChars || (is_valid_utf8(sample) && char_count(sample) != kDetectorMinChars)) {
                without_stop.reserve(rest);
                without_stop.append(sample.substr(0, line_feed - 1)).append(sample.substr(line_feed));
            }
        }
    }
    // Once filled, without_stop holds at least the line feed, so empty means that nothing was left
    // out.
    const std::string digest = sha256_raw(without_stop.empty() ? sample : std::string_view(without_stop));
    MemoryKey key;
    std::memcpy(key.data(), digest.data(), key.size());
    return key;
}

// The map and the queue hold the same keys, so both change under one hold of the mutex. Eviction
// follows the order in which keys were first kept; recall does not renew a key.
class LanguageMemory {
public:
    std::optional<std::string_view> recall(const MemoryKey& key) {
        std::lock_guard lock(mutex_);
        const auto it = codes_.find(key);
        if (it == codes_.end()) return std::nullopt;
        return it->second;
    }

    void keep(const MemoryKey& key, std::string_view code) {
        std::lock_guard lock(mutex_);
        // Two threads can miss on the same text and both arrive here. Queuing the key twice would
        // let its first removal drop the code while a second entry stayed behind.
        if (!codes_.emplace(key, code).second) return;
        order_.push_back(key);
        if (order_.size() > kRememberedLanguages) {
            codes_.erase(order_.front());
            order_.pop_front();
        }
    }

private:
    std::mutex mutex_;
    std::unordered_map<MemoryKey, std::string_view, MemoryKeyHash> codes_;  // codes are constants
    std::deque<MemoryKey> order_;                                           // oldest first
};

LanguageMemory& language_memory() {
    static LanguageMemory memory;
    return memory;
}

}  // namespace

std::string_view remembered_language(std::string_view text) {
    const MemoryKey key = memory_key(text);
    if (const auto code = language_memory().recall(key)) return *code;
    // Runs outside the lock, so judging one text does not block lookups of others; threads that
    // judge the same text at once reach the same answer.
    const std::string_view code = detect_language(text);
    language_memory().keep(key, code);
    return code;
}

}  // namespace lumeth::indexing
