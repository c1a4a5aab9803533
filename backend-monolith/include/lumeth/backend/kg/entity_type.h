// Entity kinds of the knowledge graph: the eight values the `entity_type` column accepts,
// and the mapping of the free type words that models write ("Org", "paper", "topic") onto
// them. Graph extraction and the session concept map both normalise through it. Pure;
// thread-safe.
#pragma once

#include <string_view>

namespace lumeth::kg {

// One of "person", "organization", "concept", "place", "event", "work", "technology",
// "other": the word trimmed (Unicode White_Space) and lower-cased (full Unicode), looked
// up whole in a fixed synonym list; every other word, the empty one included, is "other".
std::string_view normalize_entity_type(std::string_view type_word);

}  // namespace lumeth::kg
