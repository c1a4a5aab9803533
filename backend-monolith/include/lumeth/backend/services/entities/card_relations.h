// What the session cards ask of the knowledge graph: the entities a session mentions, the
// entities a set of documents mention, and the relations that link a session's entities
// with the entities of those documents (in either direction). Read-only; each read is one
// statement on the caller's connection; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::entities {

struct MentionedName {
    std::string doc_id;
    std::string entity_id;
    std::string canonical_name;
};
LUMETH_RECORD(MentionedName, doc_id, entity_id, canonical_name)

// The distinct entities of the vault that the document mentions, at most `limit`.
db::DbResult<std::vector<MentionedName>> entities_mentioned_in(db::Connection& conn, const VaultId& vault_id,
                                                               const std::string& doc_id, std::int64_t limit);

// Every mention of a vault entity in one of the documents, in the database's order.
db::DbResult<std::vector<MentionedName>> mentions_in_documents(db::Connection& conn, const VaultId& vault_id,
                                                               const std::vector<std::string>& doc_ids);

// A relation of the vault between an entity the session mentions and one a document
// mentions, with both ends' names.
struct DocumentRelation {
    std::string target_doc_id;
    std::string relation_type;
    std::string status;
    std::optional<double> confidence;
    std::string from_name;
    std::string to_name;
};
LUMETH_RECORD(DocumentRelation, target_doc_id, relation_type, status, confidence, from_name, to_name)

// The relations from a session entity to an entity of a document, then those from an
// entity of a document to a session entity (UNION ALL), for the documents given.
db::DbResult<std::vector<DocumentRelation>> relations_between_session_and_documents(
    db::Connection& conn, const VaultId& vault_id, const std::string& session_id,
    const std::vector<std::string>& doc_ids);

}  // namespace lumeth::entities
