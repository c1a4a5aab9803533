/*
 * Maps a free-form relation label, in English, Korean or Japanese, to one relation type of a fixed
 * vocabulary, with a confidence that falls as the match gets looser. The label is trimmed and
 * lowercased, then tested against the vocabulary and the synonym table, first whole and then with
 * one grammatical ending cut off. A label that matches nowhere still gets the fallback type, so a
 * caller tells a real match from a guess by the confidence. The tables are compile-time constants
 * and nothing is changed between calls.
 */
#include "lumeth/backend/services/relation_normalize/relation_normalize.h"

#include <algorithm>
#include <optional>

#include "lumeth/base/unicode.h"

namespace lumeth::relation_normalize {
namespace {

// The size must equal the number of rows. One row too many fails to compile, while a missing row
// would leave an entry with an empty label at the end, and an empty key would then match it.
// Labels are compared with lowercased keys, so a label with a capital letter would never be found
// by normalize_relation_label.
constexpr std::array<RelationSynonym, 141> kSynonyms = {{
    // every word of the vocabulary stands for itself
    {"causes", "causes"},
    {"enables", "enables"},
    {"prevents", "prevents"},
    {"leads_to", "leads_to"},
    {"depends_on", "depends_on"},
    {"influenced", "influenced"},
    {"motivated_by", "motivated_by"},
    {"evidence_for", "evidence_for"},
    {"contradicts", "contradicts"},
    {"supports", "supports"},
    {"assumes", "assumes"},
    {"references", "references"},
    {"cites", "cites"},
    {"builds_on", "builds_on"},
    {"founded", "founded"},
    {"acquired", "acquired"},
    {"invested_in", "invested_in"},
    {"competes_with", "competes_with"},
    {"partnered_with", "partnered_with"},
    {"merged_with", "merged_with"},
    {"works_for", "works_for"},
    {"leads", "leads"},
    {"owns", "owns"},
    {"financed", "financed"},
    {"regulates", "regulates"},
    {"part_of", "part_of"},
    {"member_of", "member_of"},
    {"located_in", "located_in"},
    {"based_in", "based_in"},
    {"announced", "announced"},
    {"launched", "launched"},
    {"uses", "uses"},
    {"implements", "implements"},
    {"integrates_with", "integrates_with"},
    {"replaces", "replaces"},
    {"tests", "tests"},
    {"studied_at", "studied_at"},
    {"studied_under", "studied_under"},
    {"collaborated_with", "collaborated_with"},
    {"mentored", "mentored"},
    {"befriended", "befriended"},
    {"recommends", "recommends"},
    {"parent_of", "parent_of"},
    {"spouse_of", "spouse_of"},
    {"sibling_of", "sibling_of"},
    {"caregiver_for", "caregiver_for"},
    {"precedes", "precedes"},
    {"succeeds", "succeeds"},
    {"translates", "translates"},
    {"interprets", "interprets"},
    {"related_to", "related_to"},
    // the labels of other spellings and languages
    {"원인", "causes"},
    {"야기한다", "causes"},
    {"야기", "causes"},
    {"원인이다", "causes"},
    {"가능하게한다", "enables"},
    {"가능하게", "enables"},
    {"방지", "prevents"},
    {"막는다", "prevents"},
    {"blocks", "prevents"},
    {"이어진다", "leads_to"},
    {"이어짐", "leads_to"},
    {"leads to", "leads_to"},
    {"의존", "depends_on"},
    {"의존한다", "depends_on"},
    {"depends on", "depends_on"},
    {"requires", "depends_on"},
    {"依存", "depends_on"},
    {"영향", "influenced"},
    {"영향을미친다", "influenced"},
    {"동기", "motivated_by"},
    {"근거", "evidence_for"},
    {"모순", "contradicts"},
    {"반박", "contradicts"},
    {"対立", "contradicts"},
    {"tensions_with", "contradicts"},
    {"tensions with", "contradicts"},
    {"갈등", "contradicts"},
    {"지지", "supports"},
    {"지원", "supports"},
    {"支持", "supports"},
    {"가정", "assumes"},
    {"참조", "references"},
    {"참고", "references"},
    {"인용", "cites"},
    {"기반으로", "builds_on"},
    {"설립", "founded"},
    {"인수", "acquired"},
    {"투자", "invested_in"},
    {"경쟁", "competes_with"},
    {"파트너십", "partnered_with"},
    {"협력", "partnered_with"},
    {"합병", "merged_with"},
    {"근무", "works_for"},
    {"소속", "works_for"},
    {"이끈다", "leads"},
    {"리드", "leads"},
    {"소유", "owns"},
    {"자금지원", "financed"},
    {"규제", "regulates"},
    {"일부", "part_of"},
    {"구성요소", "part_of"},
    {"part of", "part_of"},
    {"含む", "part_of"},
    {"구성원", "member_of"},
    {"member of", "member_of"},
    {"위치", "located_in"},
    {"located in", "located_in"},
    {"기반", "based_in"},
    {"based in", "based_in"},
    {"발표", "announced"},
    {"출시", "launched"},
    {"사용", "uses"},
    {"활용", "uses"},
    {"使用", "uses"},
    {"구현", "implements"},
    {"통합", "integrates_with"},
    {"integrates with", "integrates_with"},
    {"대체", "replaces"},
    {"테스트", "tests"},
    {"studied at", "studied_at"},
    {"studied under", "studied_under"},
    {"협업", "collaborated_with"},
    {"collaborated with", "collaborated_with"},
    {"멘토링", "mentored"},
    {"친구", "befriended"},
    {"추천", "recommends"},
    {"부모", "parent_of"},
    {"parent of", "parent_of"},
    {"배우자", "spouse_of"},
    {"spouse of", "spouse_of"},
    {"형제", "sibling_of"},
    {"sibling of", "sibling_of"},
    {"caregiver for", "caregiver_for"},
    {"선행", "precedes"},
    {"후행", "succeeds"},
    {"번역", "translates"},
    {"해석", "interprets"},
    {"関連", "related_to"},
    {"related to", "related_to"},
    {"관련", "related_to"},
}};

// Tried in this order; only the first that applies is removed.
constexpr std::array<std::string_view, 16> kEndings = {
    "한다", "함", "는다", "ㄴ다", "었다", "았다", "했다", "됩니다", "합니다",
    "する", "した", "している", "される",
    "s", "ed", "ing",
};
// Counted in UTF-8 bytes, not characters: three bytes are three ASCII letters but a single Hangul
// syllable or kanji. So "used" (4 bytes) is too short to lose "ed", while a one-syllable Korean
// stem is allowed.
constexpr std::size_t kMinStemBytes = 3;

// Linear scan for an exact match; the table is not sorted, and if a label stood in it twice the
// earlier row would win. The returned view points into the table, not into the key, so it stays
// valid after the key is gone.
std::optional<std::string_view> synonym_of(std::string_view key) {
    for (const auto& entry : kSynonyms)
        if (entry.label.size() == key.size() && entry.label == key) return entry.relation_type;
    return std::nullopt;
}

}  // namespace

// Exact and case-sensitive, so the caller has to lowercase the word first, as
// normalize_relation_label does.
bool is_relation_type(std::string_view word) {
    return std::ranges::any_of(RELATION_TYPES,
                               [&](std::string_view w) { return w.size() == word.size() && w == word; });
}

// The span refers to the static table and stays valid for the whole run. It includes the rows that
// map a word to itself.
std::span<const RelationSynonym> relation_synonyms() { return kSynonyms; }

// Cuts at most one ending and never repeats: "testing" gives "test". An ending that fits but would
// leave too short a stem is passed over and the later ones are still tried. Endings are whole
// characters, so the cut never splits a UTF-8 sequence.
std::optional<std::string> relation_label_stem(std::string_view key) {
    for (std::string_view ending : kEndings)
        if (key.size() >= ending.size() + kMinStemBytes && key.ends_with(ending))
            return std::string(key.substr(0, key.size() - ending.size()));
    return std::nullopt;
}

NormalizedRelationLabel normalize_relation_label(std::string_view label) {
    NormalizedRelationLabel out;
    // Keeps the caller's spelling and case; only the key used for matching is lowercased.
    out.source_label = std::string(trim_white_space(label));
    const std::string key = to_lower_root(out.source_label);
    auto result = [&](std::string_view type, float confidence) {
        out.relation_type = std::string(type);
        out.confidence = confidence;
        return out;
    };
    // The whole key goes before its stem, so a type that itself ends in "s", such as "causes", is
    // not cut down to "cause".
    if (is_relation_type(key)) return result(key, 1.0f);
    const auto stem = relation_label_stem(key);
    if (stem && is_relation_type(*stem)) return result(*stem, 0.9f);
    // "Requires" becomes "requires" and yields depends_on here with 0.85.
    if (auto type = synonym_of(key)) return result(*type, 0.85f);
    // "의존함" is not in the table itself, but without "함" it is "의존", which gives depends_on with
    // 0.75.
    if (stem)
        if (auto type = synonym_of(*stem)) return result(*type, 0.75f);
    return result(kFallbackRelationType, 0.3f);
}

}  // namespace lumeth::relation_normalize
