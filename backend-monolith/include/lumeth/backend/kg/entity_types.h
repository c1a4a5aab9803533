// Entity type words of the knowledge graph: the mapping of the model's free type words
// (Org, Researcher, city, paper) onto the eight stored kinds, and the test of whether a
// name has the shape of a person's name (two to four capitalised words, name particles
// allowed, no word that marks an organisation, a place, a school of thought or an
// article). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumeth::kg {

// One of "person", "organization", "concept", "place", "event", "work", "technology",
// "other": the kind of the trimmed, lower-cased word by a fixed synonym table (no plural,
// prefix or partial matches); "other" for every word not in it.
std::string_view normalize_entity_type(std::string_view type_word);

// The words of a name: cut at white space, each piece stripped at both ends of characters
// that are neither alphanumeric nor '-' nor '\'', empty pieces dropped.
std::vector<std::string> split_name_words(std::string_view name);

// True when the name has 2 to 4 words, none of them a marker word (or a word ending in
// "ism"), and at least two capitalised words besides name particles (a capital followed
// by small letters, hyphens and apostrophes; an initial; Mc and Mac forms).
bool looks_like_person_name(std::string_view name);

}  // namespace lumeth::kg
