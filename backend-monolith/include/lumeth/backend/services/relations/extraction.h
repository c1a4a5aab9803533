// The relation writes of one extraction run of a document: for each resolved relation an
// evidence anchor (an anchor of the document with the same quote, else a new one at the
// quote's first place in the document's extraction text), its `kg_anchor` mark, the
// relation (found by its ends and type, else created "inferred") and one evidence row per
// document and quote. The writes run on the caller's connection, inside its transaction and
// under the vault's graph lock (entities::lock_vault_graph), which the caller holds.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/pool.h"

namespace lumeth::relations {

// A failed graph write of an extraction run: a database error (shown with the database's
// own message) or the refusal of an anchor or relation creation.
using GraphWriteError = std::variant<db::DbError, AppError>;

struct ExtractionTarget {
    VaultId vault_id;
    std::string doc_id;
    std::optional<std::string> doc_version_id;
    std::string rule_pack_version;  // written into `kg_anchor`
};

struct ResolvedRelation {
    std::string from_id;
    std::string relation_type;
    std::string to_id;
    std::string evidence_quote;
    std::optional<float> confidence;  // within 0..1
};

// Writes the relations in order and gives the number of relations it created (relations
// found stored are not counted). `entity_names` names the run's entities by id: a relation
// between two entities of one name (trimmed, lower-cased) is skipped, as is one whose quote
// is blank or occurs neither in an anchor of the document nor in `text` (the cleaned
// extraction text, whose byte offsets the anchors record).
Result<std::size_t, GraphWriteError> write_extracted_relations(db::Connection& conn, const ExtractionTarget& target,
                                                               std::string_view text,
                                                               const std::map<std::string, std::string>& entity_names,
                                                               const std::vector<ResolvedRelation>& relations);

}  // namespace lumeth::relations
