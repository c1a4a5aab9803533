// The type of an entity that extraction creates: the model's type word after
// normalisation, a guess from the words of the name, fixed verb phrases that follow the
// name in the document, and the roles the extracted relations give the name (founded,
// acquired, member_of, mentored, ...). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumeth/backend/kg/answer.h"

namespace lumeth::kg {

enum class NameRole { Organization, Person };

// Key: a relation endpoint trimmed and lower-cased. A name given both roles is an
// organisation.
using RelationRoleHints = std::unordered_map<std::string, NameRole>;

RelationRoleHints relation_role_hints(const std::vector<KgRelationCandidate>& relations);

// "organization", "place" or "event" when the lower-cased name `lower_name` holds one of
// their words (as substrings, in that order), "person" for a 2-4 word name that looks like
// a person's, else "concept".
std::string_view infer_type_from_name(std::string_view name, std::string_view lower_name);

// The type of a new entity. `name` is the candidate's trimmed canonical name; `lower_text`
// the whole cleaned document text in full lower case.
std::string_view choose_entity_type(std::string_view model_type, std::string_view name, std::string_view lower_text,
                                    const RelationRoleHints& hints);

}  // namespace lumeth::kg
