/*
 * Maps a free-form type word to one of the eight entity kinds that the extraction schema lists,
 * through a fixed synonym table.
 */
#include "lumeth/backend/kg/entity_type.h"

#include <array>
#include <string>
#include <utility>

#include "lumeth/base/unicode.h"

namespace lumeth::kg {
namespace {

// Words must be in lower case, because the lookup lowers its input. The size has to equal the
// number of rows: spare slots would hold empty pairs, and an empty type word would then match one
// and return an empty kind instead of "other".
constexpr std::array<std::pair<std::string_view, std::string_view>, 54> kSynonyms = {{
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
    {"specification", "work"},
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
}};

}  // namespace

// Matches whole words only, so " Company " gives "organization" but "companies" falls through to
// "other". The returned view points to a string literal and stays valid after the local word is
// gone.
std::string_view normalize_entity_type(std::string_view type_word) {
    const std::string word = to_lower_root(trim_white_space(type_word));
    for (const auto& [synonym, kind] : kSynonyms)
        if (word == synonym) return kind;
    return "other";
}

}  // namespace lumeth::kg
