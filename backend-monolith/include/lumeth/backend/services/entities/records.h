// The words of the knowledge graph and the small records every graph area shares: the
// entity types and relation statuses with their stored (and answered) lower-case words,
// their lenient parsers for stored text, their strict JSON form for requests, and the
// success body of the graph write routes. Pure values and functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::entities {

// Texts given by hand are counted in characters (Unicode scalar values).
inline constexpr std::size_t kMaxEntityNameChars = 500;  // entity names and aliases
inline constexpr std::size_t kMaxRelationTypeChars = 200;

enum class EntityType : std::uint8_t { Person, Organization, Concept, Place, Event, Work, Technology, Other };
enum class RelationStatus : std::uint8_t { Inferred, Accepted, Edited, Rejected };

inline constexpr std::array<std::string_view, 8> kEntityTypeWords = {
    "person", "organization", "concept", "place", "event", "work", "technology", "other"};
inline constexpr std::array<std::string_view, 4> kRelationStatusWords = {"inferred", "accepted", "edited", "rejected"};

std::string_view entity_type_word(EntityType type);
std::string_view relation_status_word(RelationStatus status);

// The whole text lower-cased (full Unicode lower-casing, nothing trimmed) must be one of
// the words; else "Unknown entity type: {text}" / "Unknown relation status: {text}".
Result<EntityType, std::string> parse_entity_type(std::string_view text);
Result<RelationStatus, std::string> parse_relation_status(std::string_view text);

// Stored words read leniently: an unknown type reads as other, an unknown status as inferred.
EntityType entity_type_or_other(std::string_view text);
RelationStatus relation_status_or_inferred(std::string_view text);

// A request word, matched exactly (lower case, nothing trimmed).
Result<EntityType, std::string> read_entity_type_word(std::string_view text);
Result<RelationStatus, std::string> read_relation_status_word(std::string_view text);

// The success body of the graph write routes: "success", then "revision" where the route
// reports the row's new revision.
struct MutationResponse {
    bool success = true;
    Omittable<std::int32_t> revision;
};
LUMETH_RECORD(MutationResponse, success, revision)

}  // namespace lumeth::entities

namespace lumeth {

// Requests carry the exact words; answers write them.
template <>
struct JsonCodec<entities::EntityType> {
    static Result<entities::EntityType, std::string> decode(const Json& j, const DecodeContext&);
    static Json encode(entities::EntityType v) { return std::string(entities::entity_type_word(v)); }
};
template <>
struct JsonCodec<entities::RelationStatus> {
    static Result<entities::RelationStatus, std::string> decode(const Json& j, const DecodeContext&);
    static Json encode(entities::RelationStatus v) { return std::string(entities::relation_status_word(v)); }
};

}  // namespace lumeth
