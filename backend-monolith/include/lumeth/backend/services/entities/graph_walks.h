// Walks and lookups over a vault's knowledge graph for the thinking tools: entities whose
// canonical name matches a LIKE pattern, the entities mentioned most in a set of
// documents, a bounded breadth-first walk over the live relations around seed entities
// (each relation once, with the quote of one evidence anchor), and the quoted mentions
// and relations of one entity. Each statement runs on the caller's connection; reads
// only; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::entities {

// The ids of at most `limit` entities of the vault whose canonical name is LIKE `pattern`
// (the pattern as given: its "%" and "_" are wildcards), in the database's order.
db::DbResult<std::vector<std::string>> entity_ids_like(db::Connection& conn, const VaultId& vault_id,
                                                       const std::string& pattern, std::int64_t limit);

struct NamedEntity {
    std::string entity_id;
    std::string canonical_name;
};
LUMETH_RECORD(NamedEntity, entity_id, canonical_name)

// The first entity of the vault whose canonical name is LIKE `pattern`.
db::DbResult<std::optional<NamedEntity>> entity_like(db::Connection& conn, const VaultId& vault_id,
                                                     const std::string& pattern);

// The entities of the vault mentioned in the documents, most mentions first, at most
// `limit` (none for no documents).
db::DbResult<std::vector<std::string>> most_mentioned_in_documents(db::Connection& conn, const VaultId& vault_id,
                                                                   const std::vector<std::string>& doc_ids,
                                                                   std::int64_t limit);

// One relation reached by a walk, at the hop (from 1) where it was found.
struct WalkedRelation {
    std::string relation_id;
    std::string entity_id_from;
    std::string entity_id_to;
    std::string relation_type;
    std::string from_name;
    std::string to_name;
    std::optional<std::string> evidence_quote;
    std::uint32_t hop = 1;
};

// Walks out from the seeds for `hops` hops over the vault's relations that are neither
// rejected nor superseded, strongest first per hop, collecting at most `max_relations`:
// each relation once (its first row's quote), a relation found from hop 2 on that leads
// back to a seed left out, the far ends not yet visited forming the next frontier.
db::DbResult<std::vector<WalkedRelation>> walk_relations(db::Connection& conn, const VaultId& vault_id,
                                                         const std::vector<std::string>& seeds, std::uint32_t hops,
                                                         std::size_t max_relations);

// A mention of an entity in a live document of the vault, newest document first: the
// anchor's quote, else the text of one keyword row of the mentioned version.
struct MentionQuote {
    std::string mention_id;
    std::string doc_id;
    std::string doc_type;
    std::string doc_title;    // the note's or source's title or the session topic; empty when none
    std::string quoted_text;  // the anchor quote, else the chunk text, else empty
    std::optional<std::string> anchor_quote;
};
LUMETH_RECORD(MentionQuote, mention_id, doc_id, doc_type, doc_title, quoted_text, anchor_quote)

db::DbResult<std::vector<MentionQuote>> entity_mention_quotes(db::Connection& conn, const VaultId& vault_id,
                                                              const std::string& entity_id, std::int64_t limit);

// A live relation at either end of an entity, newest first, with the quote of one of its
// evidence anchors.
struct RelationQuote {
    std::string relation_id;
    std::string relation_type;
    std::string from_name;
    std::string to_name;
    std::optional<std::string> evidence_quote;
};
LUMETH_RECORD(RelationQuote, relation_id, relation_type, from_name, to_name, evidence_quote)

db::DbResult<std::vector<RelationQuote>> entity_relation_quotes(db::Connection& conn, const VaultId& vault_id,
                                                                const std::string& entity_id, std::int64_t limit);

}  // namespace lumeth::entities
