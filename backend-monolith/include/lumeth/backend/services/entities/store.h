// The entity store: one entity with its aliases and newest mentions (load_entity_detail),
// hiding and showing an entity, deleting an entity with everything that hangs on it, and
// the quote-snippet rule shared by every graph read that shows an anchor's quote. The
// loads read no vault; every caller compares EntityDetail::vault_id with its own. The
// writes are checked against the caller's vault. Functions take the shared pool and are
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/services/entities/records.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::entities {

inline constexpr std::int64_t kMaxDetailMentions = 200;
inline constexpr std::size_t kMaxQuoteSnippetChars = 500;

struct EntityAlias {
    std::string alias_id;
    std::string alias_text;
    std::string language_code;
    bool is_verified = false;
};
LUMETH_RECORD(EntityAlias, alias_id, alias_text, language_code, is_verified)

// A mention in a live document; the title is the first of the note's, source's, session's
// or output's title, the source's file name and its URL.
struct EntityMention {
    std::string mention_id;
    std::string doc_id;
    std::string doc_type;
    std::optional<std::string> doc_version_id;
    std::optional<std::string> anchor_id;
    std::optional<std::string> doc_title;
    std::optional<std::string> quote_snippet;  // clean_quote_snippet of the anchor's quote
};
LUMETH_RECORD(EntityMention, mention_id, doc_id, doc_type, doc_version_id, anchor_id, doc_title, quote_snippet)

struct EntityDetail {
    std::string entity_id;
    std::string canonical_name;
    EntityType entity_type = EntityType::Other;  // an unknown stored word reads as other
    std::string vault_id;
    std::vector<EntityAlias> aliases;    // in no particular order
    std::vector<EntityMention> mentions;  // the kMaxDetailMentions inserted last, newest first
    std::int32_t mention_count = 0;       // every mention in a live document
    std::string created_at;
    std::int32_t revision = 1;  // read with the name and the type: what a rename built on them names
};
LUMETH_RECORD(EntityDetail, entity_id, canonical_name, entity_type, vault_id, aliases, mentions, mention_count,
              created_at, revision)

// Absent stays absent. "```" and then every remaining "`" become blanks, runs of white
// space one blank, none at either end; empty gives absent; at most kMaxQuoteSnippetChars
// characters, cut without an ellipsis.
std::optional<std::string> clean_quote_snippet(const std::optional<std::string>& quote);

// Four reads one after another, outside a transaction. NotFound "Entity not found: {id}";
// Internal "Database error: {}".
Result<EntityDetail, AppError> load_entity_detail(db::Pool& pool, const EntityId& entity_id);

// Sets is_hidden when it is not set yet (unhide: clears it); an entity already in that
// state succeeds without a write. NotFound "Entity not found: {id}" for an entity that is
// not in the vault; Internal "Failed to hide entity: {}" / "Failed to unhide entity: {}".
// The revision stays.
Result<void, AppError> hide_entity(db::Pool& pool, const EntityId& entity_id, const VaultId& vault_id);
Result<void, AppError> unhide_entity(db::Pool& pool, const EntityId& entity_id, const VaultId& vault_id);

// Deletes the entity of the vault with its mentions, its aliases, the links that deleted
// claims keep to it, every relation that starts or ends at it and their evidence, in one
// IMMEDIATE transaction; a relation that names a deleted one as its successor loses that
// link. NotFound "Entity not found: {id}" when the entity is not in the vault (checked
// before the transaction begins and again inside it); Conflict "Entity is linked by
// claims", with nothing changed, while a live claim of the user links it (the user unlinks
// it first, deletes the claim, or merges the entity, which moves the links); Internal with
// the failed step's message.
Result<void, AppError> delete_entity(db::Pool& pool, const EntityId& entity_id, const VaultId& vault_id);

}  // namespace lumeth::entities
