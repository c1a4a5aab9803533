// What the verification of a document's inferred relations reads: the vault's inferred
// relations with evidence on the document's extraction anchors, in relation id order, each
// with both ends' names and the smallest of those anchors' quotes. Reads only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::relations {

struct VerificationRow {
    std::string relation_id;
    std::string relation_type;
    std::optional<double> confidence;
    std::string entity_id_from;
    std::string entity_id_to;
    std::string from_name;
    std::string to_name;
    std::optional<std::string> quote;  // none when every such anchor has no quote
};
LUMETH_RECORD(VerificationRow, relation_id, relation_type, confidence, entity_id_from, entity_id_to, from_name, to_name,
              quote)

// At most `limit` relations, leaving out the ids in `judged`. Found from the document's
// extraction anchors, so the cost follows the document's rows, not the vault's relations.
db::DbResult<std::vector<VerificationRow>> relations_to_verify(db::Pool& pool, const VaultId& vault_id,
                                                               const std::string& doc_id,
                                                               const std::vector<std::string>& judged,
                                                               std::int64_t limit);
// Its statement (for a test of its query plan).
std::string_view relations_to_verify_statement();

}  // namespace lumeth::relations
