/*
 * Turns the JSON answer of an entity and relation extraction into typed candidates, and turns
 * candidates back into JSON. Reading works from the outer record down: read_extract_output gives
 * read_record a table of members, whose readers fill one output through captured references and
 * use the same machinery for the nested entities and relations. The first mismatch ends the read
 * with a message and no partial output. Only JSON types and required members are checked while
 * reading; the lengths, ranges and enum of the schema are not compared.
 */
#include "lumeth/backend/kg/answer.h"

#include <cmath>
#include <functional>

#include <fmt/format.h>

namespace lumeth::kg {

// Stricter than the readers below: it requires all five members of an entity, while read_entity
// lets language_code, aliases and confidence be missing. The two are tied only by member names,
// and read_record ignores names it does not know, so a member added here is dropped silently until
// the matching member table lists it too.
const std::string_view kKgExtractionSchema = R"schema({
  "type": "object",
  "properties": {
    "entities": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "canonical_name": {"type": "string"},
          "entity_type": {"type": "string", "enum": ["person","organization","concept","place","event","work","technology","other"]},
          "language_code": {"type": ["string","null"]},
          "aliases": {"type": "array", "items": {"type": "string"}},
          "confidence": {"type": ["number","null"]}
        },
        "required": ["canonical_name","entity_type","language_code","aliases","confidence"],
        "additionalProperties": false
      }
    },
    "relations": {
      "type": "array",
      "items": {
        "type": "object",
        "properties": {
          "from": {"type": "string", "minLength": 1, "maxLength": 120},
           "relation_type": {"type": "string", "minLength": 1, "maxLength": 60, "description": "A concise snake_case label describing the relationship (e.g. causes, enables, depends_on, evidence_for, leads_to)"},
          "to": {"type": "string", "minLength": 1, "maxLength": 120},
          "evidence_quote": {"type": "string", "minLength": 1, "maxLength": 400},
          "confidence": {"type": ["number","null"], "minimum": 0, "maximum": 1}
        },
        "required": ["from","relation_type","to","evidence_quote","confidence"],
        "additionalProperties": false
      }
    },
    "warnings": {"type": "array", "items": {"type": "string"}}
  },
  "required": ["entities","relations","warnings"],
  "additionalProperties": false
})schema";

namespace {

using Reader = std::function<Result<void, std::string>(const Json&)>;

// One member of a record: its name, whether it may be missing, and how its value is read.
struct Member {
    std::string_view name;
    bool required;
    // Writes into the record under construction through a captured reference, so a Member must not
    // outlive that record.
    Reader read;
};

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

Result<void, std::string> read_text(const Json& j, std::string& out) {
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
    out = j.get<std::string>();
    return {};
}

// A null clears the value, so in a fresh record null and a missing member both end as "no value".
Result<void, std::string> read_optional_text(const Json& j, std::optional<std::string>& out) {
    if (j.is_null()) {
        out.reset();
        return {};
    }
    if (!j.is_string()) return std::unexpected(invalid_type(j, "a string"));
    out = j.get<std::string>();
    return {};
}

// Integers pass as well as fractions: 1 is stored as 1.0. The range is not checked here.
Result<void, std::string> read_optional_number(const Json& j, std::optional<double>& out) {
    if (j.is_null()) {
        out.reset();
        return {};
    }
    if (!j.is_number()) return std::unexpected(invalid_type(j, "f64"));
    out = j.get<double>();
    return {};
}

// One entry that is not a string fails the whole list. So does null in place of the list: an
// optional member may be left out, but aliases given as null is an error.
Result<void, std::string> read_texts(const Json& j, std::vector<std::string>& out) {
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
    out.clear();
    for (const auto& item : j) {
        std::string text;
        TRY(read_text(item, text));
        out.push_back(std::move(text));
    }
    return {};
}

// A record as an object (by member name, unknown names ignored) or as an array of its
// members in order (missing trailing optional members keep their defaults).
Result<void, std::string> read_record(const Json& j, std::string_view record_name, const std::vector<Member>& members) {
    if (j.is_object()) {
        // Walks the expected members, not the ones present, so with several mistakes the error
        // reported is the one that comes first in the member table.
        for (const auto& member : members) {
            auto it = j.find(std::string(member.name));
            if (it == j.end()) {
                if (member.required) return std::unexpected(fmt::format("missing field `{}`", member.name));
                continue;
            }
            TRY(member.read(*it));
        }
        return {};
    }
    if (j.is_array()) {
        // Extra elements are refused before anything is read, since no member could take them.
        if (j.size() > members.size())
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", j.size()));
        // Position decides the member, so the order of the table is part of the accepted format.
        // For an entity, a two-element array fills canonical_name and entity_type and leaves the
        // rest at their defaults; for a relation, two elements fail at the third member, "to",
        // with "invalid length 2".
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i >= j.size()) {
                if (members[i].required)
                    return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                                       j.size(), record_name, members.size()));
                continue;
            }
            TRY(members[i].read(j[i]));
        }
        return {};
    }
    return std::unexpected(invalid_type(j, fmt::format("struct {}", record_name)));
}

// Reads a JSON array item by item with read_item. The first item that fails makes the whole list
// fail, so a single malformed entity rejects the complete answer instead of being skipped.
template <typename T>
Result<void, std::string> read_list(const Json& j, std::vector<T>& out,
                                    Result<T, std::string> (*read_item)(const Json&)) {
    if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
    out.clear();
    for (const auto& item : j) out.push_back(TRY(read_item(item)));
    return {};
}

Result<KgEntityCandidate, std::string> read_entity(const Json& j) {
    KgEntityCandidate out;
    // The table lives only for this call, which is why its readers may capture the local record by
    // reference.
    TRY(read_record(
        j, "KgEntityCandidate",
        {
            {"canonical_name", true, [&](const Json& v) { return read_text(v, out.canonical_name); }},
            {"entity_type", true, [&](const Json& v) { return read_text(v, out.entity_type); }},
            {"language_code", false, [&](const Json& v) { return read_optional_text(v, out.language_code); }},
            {"aliases", false, [&](const Json& v) { return read_texts(v, out.aliases); }},
            {"confidence", false, [&](const Json& v) { return read_optional_number(v, out.confidence); }},
        }));
    return out;
}

Result<KgRelationCandidate, std::string> read_relation(const Json& j) {
    KgRelationCandidate out;
    TRY(read_record(j, "KgRelationCandidate",
                    {
                        {"from", true, [&](const Json& v) { return read_text(v, out.from); }},
                        {"relation_type", true, [&](const Json& v) { return read_text(v, out.relation_type); }},
                        {"to", true, [&](const Json& v) { return read_text(v, out.to); }},
                        {"evidence_quote", true, [&](const Json& v) { return read_text(v, out.evidence_quote); }},
                        {"confidence", false, [&](const Json& v) { return read_optional_number(v, out.confidence); }},
                    }));
    return out;
}

// JSON has no notation for NaN or infinity, so a value that is not finite is written as null, the
// same as no confidence at all.
Json confidence_json(const std::optional<double>& confidence) {
    if (!confidence || !std::isfinite(*confidence)) return nullptr;
    return *confidence;
}

}  // namespace

// All three lists are optional, so an empty object, or an empty array, reads as an output with no
// entities, relations or warnings.
Result<KgExtractOutput, std::string> read_extract_output(const Json& value) {
    KgExtractOutput out;
    TRY(read_record(value, "KgExtractOutput",
                    {
                        {"entities", false, [&](const Json& v) { return read_list(v, out.entities, read_entity); }},
                        {"relations", false, [&](const Json& v) { return read_list(v, out.relations, read_relation); }},
                        {"warnings", false, [&](const Json& v) { return read_texts(v, out.warnings); }},
                    }));
    return out;
}

Json entity_candidate_json(const KgEntityCandidate& entity) {
    // Starting from an explicit array makes an entity without aliases give an empty list instead
    // of null.
    Json aliases = Json::array();
    for (const auto& alias : entity.aliases) aliases.push_back(alias);
    Json out = Json::object();
    out["aliases"] = std::move(aliases);
    out["canonical_name"] = entity.canonical_name;
    out["confidence"] = confidence_json(entity.confidence);
    out["entity_type"] = entity.entity_type;
    // Both branches are wrapped in Json because the conditional needs one common type.
    out["language_code"] = entity.language_code ? Json(*entity.language_code) : Json(nullptr);
    return out;
}

// The same member names as read_relation expects, so what is written here can be read back, except
// that a confidence that is not finite returns as no value.
Json relation_candidate_json(const KgRelationCandidate& relation) {
    Json out = Json::object();
    out["confidence"] = confidence_json(relation.confidence);
    out["evidence_quote"] = relation.evidence_quote;
    out["from"] = relation.from;
    out["relation_type"] = relation.relation_type;
    out["to"] = relation.to;
    return out;
}

}  // namespace lumeth::kg
