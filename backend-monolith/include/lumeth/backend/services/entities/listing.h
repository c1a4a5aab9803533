// The entity list of a vault and its tolerant search. Without a search the database pages
// the list (most mentioned first, then by name); with one, the first kSearchWindow entities
// in that order are the candidates, and those whose name or an alias matches the search
// text's variants (case, spacing, accents and sound-alike writing forgiven) are counted
// and paged in memory. The variants of a text are cached per text, process-wide (the
// transliteration costs tens of microseconds per non-Latin name). Reads only; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/entities/records.h"
#include "lumeth/backend/services/scope.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"

namespace lumeth::entities {

inline constexpr std::int64_t kSearchWindow = 2000;

struct EntityListItem {
    std::string entity_id;
    std::string canonical_name;
    EntityType entity_type = EntityType::Other;
    std::vector<std::string> aliases;  // whole texts, in the order the database groups them
    std::int32_t mention_count = 0;    // in live documents (of the document or scope asked for)
    std::string created_at;
};
LUMETH_RECORD(EntityListItem, entity_id, canonical_name, entity_type, aliases, mention_count, created_at)

struct EntityPage {
    std::vector<EntityListItem> items;
    std::int64_t total = 0;
};

struct EntityListFilter {
    std::optional<std::string> search;
    std::optional<std::string> doc_id;
    std::optional<EntityType> entity_type;
    scope::ScopeFilter scope = scope::All{};
};

// `limit` and `offset` already clamped. Internal "Database error: {}".
Result<EntityPage, AppError> query_entities(db::Pool& pool, const VaultId& vault_id, const EntityListFilter& filter,
                                            std::int32_t limit, std::int32_t offset);

// The search variants of a text, in order: its words lower-cased and joined with one blank,
// the same without blanks, its ASCII transliteration so treated, that without blanks, and
// "pk:" with the phonetic key of the transliteration (when it has two characters or
// more); empty and repeated ones left out. Cached per text.
std::shared_ptr<const std::vector<std::string>> normalized_search_variants(std::string_view text);

// Empties the variant cache (for measurements).
void clear_search_variant_cache();

// True when one of the query variants matches one of the candidate variants: a phonetic
// key (its part after "pk:" at least 2 bytes) is contained in a candidate's key; a plain
// variant of at least 2 bytes is contained in a plain candidate, or contains a plain
// candidate longer than 3 bytes.
bool search_variants_match(const std::vector<std::string>& query,
                           const std::vector<const std::vector<std::string>*>& candidates);

}  // namespace lumeth::entities
