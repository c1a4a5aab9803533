// The answer format of graph extraction: the records the model answers with (entities,
// relations with evidence quotes, warnings), their reader with its exact error messages,
// the JSON schema sent with every chunk call, and the JSON form the extraction artifact
// stores them in. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::kg {

struct KgEntityCandidate {
    std::string canonical_name;
    std::string entity_type;  // free text as answered
    std::optional<std::string> language_code;
    std::vector<std::string> aliases;
    std::optional<double> confidence;
};

struct KgRelationCandidate {
    std::string from;
    std::string relation_type;
    std::string to;
    std::string evidence_quote;
    std::optional<double> confidence;
};

struct KgExtractOutput {
    std::vector<KgEntityCandidate> entities;
    std::vector<KgRelationCandidate> relations;
    std::vector<std::string> warnings;
};

// The schema text of every chunk call (1587 bytes).
extern const std::string_view kKgExtractionSchema;

// Reads a model answer: an object by member name (other members ignored; a missing list is
// empty, null is not), or an array by position (entities, relations, warnings). The error
// is the reader's message: "missing field `{}`", "invalid type: {}, expected {}", "invalid
// length {}, expected fewer elements in array".
Result<KgExtractOutput, std::string> read_extract_output(const Json& value);

// The candidates as the artifact stores them: members in byte order of their names, a
// confidence that is absent or not finite written as null.
Json entity_candidate_json(const KgEntityCandidate& entity);
Json relation_candidate_json(const KgRelationCandidate& relation);

}  // namespace lumeth::kg
