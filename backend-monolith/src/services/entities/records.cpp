/*
 * Converts entity types and relation statuses to and from their words. Each word table is indexed
 * by the numeric value of its enum, so both must keep the same order. Text can be read in three
 * ways: ignoring letter case, with a fallback value in place of an error, or exactly, which is
 * what the JSON decoders use.
 */
#include "lumeth/backend/services/entities/records.h"

#include "lumeth/base/unicode.h"

namespace lumeth::entities {
namespace {

// The position in the table is the enum value: a match at index 2 gives the enumerator numbered 2.
// Inserting a word in the middle without doing the same in the enum shifts all later ones.
template <typename Enum, std::size_t N>
std::optional<Enum> find_word(const std::array<std::string_view, N>& words, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == text) return static_cast<Enum>(i);
    return std::nullopt;
}

template <std::size_t N>
std::string expected_words(const std::array<std::string_view, N>& words) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += ", ";
        out += "`" + std::string(words[i]) + "`";
    }
    return out;
}

}  // namespace

// There is no range check, so the value must have an entry in the table.
std::string_view entity_type_word(EntityType type) { return kEntityTypeWords[static_cast<std::size_t>(type)]; }

std::string_view relation_status_word(RelationStatus status) {
    return kRelationStatusWords[static_cast<std::size_t>(status)];
}

// Only the input is lowered, so table words must be lower case to be found. The error repeats the
// text as it was given.
Result<EntityType, std::string> parse_entity_type(std::string_view text) {
    if (auto type = find_word<EntityType>(kEntityTypeWords, to_lower_root(text))) return *type;
    return std::unexpected("Unknown entity type: " + std::string(text));
}

Result<RelationStatus, std::string> parse_relation_status(std::string_view text) {
    if (auto status = find_word<RelationStatus>(kRelationStatusWords, to_lower_root(text))) return *status;
    return std::unexpected("Unknown relation status: " + std::string(text));
}

// For callers that must have a value, such as the list of entities; the error text is dropped.
EntityType entity_type_or_other(std::string_view text) { return parse_entity_type(text).value_or(EntityType::Other); }

RelationStatus relation_status_or_inferred(std::string_view text) {
    return parse_relation_status(text).value_or(RelationStatus::Inferred);
}

// Letter case counts here: a capitalised word that parse_entity_type accepts is refused, with the
// accepted words listed.
Result<EntityType, std::string> read_entity_type_word(std::string_view text) {
    if (auto type = find_word<EntityType>(kEntityTypeWords, text)) return *type;
    return std::unexpected("unknown variant `" + std::string(text) + "`, expected one of " +
                           expected_words(kEntityTypeWords));
}

Result<RelationStatus, std::string> read_relation_status_word(std::string_view text) {
    if (auto status = find_word<RelationStatus>(kRelationStatusWords, text)) return *status;
    return std::unexpected("unknown variant `" + std::string(text) + "`, expected one of " +
                           expected_words(kRelationStatusWords));
}

}  // namespace lumeth::entities

namespace lumeth {

Result<entities::EntityType, std::string> JsonCodec<entities::EntityType>::decode(const Json& j,
                                                                                  const DecodeContext&) {
    // Other JSON kinds get a type error first, so the text is read only from a real string.
    if (!j.is_string()) return std::unexpected(json_detail::invalid_type(j, "an entity type"));
    return entities::read_entity_type_word(j.get<std::string>());
}

Result<entities::RelationStatus, std::string> JsonCodec<entities::RelationStatus>::decode(const Json& j,
                                                                                          const DecodeContext&) {
    if (!j.is_string()) return std::unexpected(json_detail::invalid_type(j, "a relation status"));
    return entities::read_relation_status_word(j.get<std::string>());
}

}  // namespace lumeth
