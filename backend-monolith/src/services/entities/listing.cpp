/*
 * Lists the entities of a vault page by page, with their aliases and mention counts, and narrows
 * them by type, document, scope or a search text. Two builders turn the filter into SQL fragments
 * with their bound values, and one statement joins both, so the values must be bound in the order
 * their placeholders stand in the text. Without a search the database pages and counts. With one,
 * a window of rows is read and matched in memory against cached variants of names and aliases.
 */
#include "lumeth/backend/services/entities/listing.h"

#include <shared_mutex>
#include <unordered_map>

#include "lumeth/backend/services/entities/transaction.h"
#include "lumeth/backend/services/retrieval/metadata.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/unicode.h"

namespace lumeth::entities {
namespace {

// Texts with their variants; emptied whole when it grows past its bound.
class VariantCache {
public:
    // Computes the variants with no lock held, so slow work does not block other callers. Two
    // threads may miss on the same text and both compute it; try_emplace keeps the list stored
    // first and both get that one. The shared pointer keeps a list alive for its holder after the
    // map is emptied.
    std::shared_ptr<const std::vector<std::string>> get(std::string_view text) {
        {
            std::shared_lock lock(mutex_);
            if (auto it = map_.find(std::string(text)); it != map_.end()) return it->second;
        }
        auto made = std::make_shared<const std::vector<std::string>>(retrieval::text_match_variants(text));
        std::unique_lock lock(mutex_);
        // Tested before the insert, so the map stays within its bound: a miss that finds 200,000
        // entries empties it and leaves one.
        if (map_.size() >= kMaxEntries) map_.clear();
        return map_.try_emplace(std::string(text), std::move(made)).first->second;
    }
    void clear() {
        std::unique_lock lock(mutex_);
        map_.clear();
    }

private:
    static constexpr std::size_t kMaxEntries = 200'000;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<std::string>>> map_;
};

VariantCache& variant_cache() {
    static VariantCache cache;
    return cache;
}

bool is_phonetic(std::string_view variant) { return variant.starts_with(retrieval::kPhoneticPrefix); }

struct ListRow {
    std::string entity_id;
    std::string canonical_name;
    std::string entity_type;
    std::string created_at;
    std::string aliases;  // a JSON array of texts
    std::int64_t mention_count = 0;
};
LUMETH_RECORD(ListRow, entity_id, canonical_name, entity_type, created_at, aliases, mention_count)

struct Clause {
    // Holds a placeholder for each entry of binds, in the same order, so text and values must be
    // added together.
    std::string sql;
    std::vector<std::string> binds;
};

// W: the entity conditions.
Clause where_clause(const VaultId& vault_id, const EntityListFilter& filter) {
    Clause w{"e.vault_id = ?", {vault_id.str()}};
    if (filter.entity_type) {
        w.sql += " AND e.entity_type = ?";
        w.binds.emplace_back(entity_type_word(*filter.entity_type));
    }
    const auto scoped = scope::sql_in_placeholders(filter.scope, "d.project_id");
    if (filter.doc_id) {
        // EXISTS rather than a join keeps each entity to one row, so many mentions do not multiply
        // the aliases collected later. The bracket stays open until the scope condition, if there
        // is one, has been added.
        w.sql +=
            " AND EXISTS (SELECT 1 FROM entity_mention em JOIN document d ON em.doc_id = d.doc_id WHERE em.entity_id = "
            "e.entity_id AND em.doc_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL";
        w.binds.push_back(*filter.doc_id);
        w.binds.push_back(vault_id.str());
        if (!scoped.sql.empty()) w.sql += " AND " + scoped.sql;
        w.sql += ")";
        w.binds.insert(w.binds.end(), scoped.binds.begin(), scoped.binds.end());
    } else if (!scoped.sql.empty()) {
        // A scope alone asks for at least one mention in an undeleted document within it. With
        // neither document nor scope, entities without mentions are listed too.
        w.sql +=
            " AND EXISTS (SELECT 1 FROM entity_mention em JOIN document d ON em.doc_id = d.doc_id WHERE em.entity_id = "
            "e.entity_id AND d.deleted_at IS NULL AND " +
            scoped.sql + ")";
        w.binds.insert(w.binds.end(), scoped.binds.begin(), scoped.binds.end());
    }
    return w;
}

// M: which mentions the count takes.
Clause mention_clause(const VaultId& vault_id, const EntityListFilter& filter) {
    // Stays empty when there is neither document nor scope, and then the count takes every mention
    // in an undeleted document. Each part starts with AND because it is appended to an existing
    // WHERE.
    Clause m;
    if (filter.doc_id) {
        m.sql += " AND em2.doc_id = ? AND d2.vault_id = ?";
        m.binds.push_back(*filter.doc_id);
        m.binds.push_back(vault_id.str());
    }
    const auto scoped = scope::sql_in_placeholders(filter.scope, "d2.project_id");
    if (!scoped.sql.empty()) {
        m.sql += " AND " + scoped.sql;
        m.binds.insert(m.binds.end(), scoped.binds.begin(), scoped.binds.end());
    }
    return m;
}

// The text of m comes before that of w, which fixes the order of binding. The LEFT JOIN keeps
// entities without aliases, and the FILTER leaves out the null row it makes for them, so they get
// an empty JSON array.
std::string list_statement(const Clause& w, const Clause& m) {
    return "SELECT e.entity_id, e.canonical_name, e.entity_type, e.created_at, "
           "json_group_array(ea.alias_text) FILTER (WHERE ea.alias_id IS NOT NULL) AS aliases, "
           "(SELECT COUNT(*) FROM entity_mention em2 JOIN document d2 ON em2.doc_id = d2.doc_id WHERE em2.entity_id = "
           "e.entity_id AND d2.deleted_at IS NULL" +
           m.sql +
           ") AS mention_count FROM entity e LEFT JOIN entity_alias ea ON e.entity_id = ea.entity_id WHERE " + w.sql +
           " GROUP BY e.entity_id ORDER BY mention_count DESC, e.canonical_name LIMIT ? OFFSET ?";
}

std::vector<std::string> alias_texts(const std::string& json) {
    std::vector<std::string> out;
    auto parsed = parse_json(json);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& item : *parsed)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

Result<std::vector<ListRow>, AppError> read_list(db::Connection& conn, const Clause& w, const Clause& m,
                                                 std::int64_t limit, std::int64_t offset) {
    auto stmt = conn.prepare_uncached(list_statement(w, m));
    if (!stmt) return lumeth::database_error(stmt.error());
    // Filtering by type and document without scope, m takes places 1 and 2, w takes 3 to 6, the
    // limit is 7 and the offset 8.
    int index = 1;
    for (const auto& value : m.binds) stmt->bind(index++, value);
    for (const auto& value : w.binds) stmt->bind(index++, value);
    stmt->bind(index++, limit);
    stmt->bind(index, offset);
    std::vector<ListRow> rows;
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        if (!*row) break;
        rows.push_back(db::read_row<ListRow>(*stmt));
    }
    return rows;
}

// A stored type that is not a known word becomes Other instead of failing the whole list.
EntityListItem to_item(ListRow row) {
    return EntityListItem{std::move(row.entity_id), std::move(row.canonical_name), entity_type_or_other(row.entity_type),
                          alias_texts(row.aliases), static_cast<std::int32_t>(row.mention_count),
                          std::move(row.created_at)};
}

}  // namespace

std::shared_ptr<const std::vector<std::string>> normalized_search_variants(std::string_view text) {
    return variant_cache().get(text);
}

void clear_search_variant_cache() { variant_cache().clear(); }

// True as soon as one query variant fits one candidate variant. Phonetic variants are compared
// only with phonetic ones, and with the prefix cut off, since the prefix they share would
// otherwise count as common text.
bool search_variants_match(const std::vector<std::string>& query,
                           const std::vector<const std::vector<std::string>*>& candidates) {
    const std::size_t prefix = retrieval::kPhoneticPrefix.size();
    for (const auto& q : query) {
        if (is_phonetic(q)) {
            const std::string_view key = std::string_view(q).substr(prefix);
            if (key.size() < 2) continue;
            for (const auto* list : candidates)
                for (const auto& c : *list)
                    if (is_phonetic(c) && std::string_view(c).substr(prefix).find(key) != std::string_view::npos)
                        return true;
        } else {
            // Lengths are in bytes; a single ASCII letter would be found in nearly every name.
            if (q.size() < 2) continue;
            for (const auto* list : candidates)
                for (const auto& c : *list) {
                    if (is_phonetic(c)) continue;
                    if (c.find(q) != std::string::npos) return true;
                    // The reverse test lets a longer query find a shorter name: "acme corp"
                    // matches "acme" with 4 bytes, but not "acm" with 3.
                    if (c.size() > 3 && q.find(c) != std::string::npos) return true;
                }
        }
    }
    return false;
}

Result<EntityPage, AppError> query_entities(db::Pool& pool, const VaultId& vault_id, const EntityListFilter& filter,
                                            std::int32_t limit, std::int32_t offset) {
    const Clause w = where_clause(vault_id, filter);
    const Clause m = mention_clause(vault_id, filter);
    // A search of nothing but white space counts as no search.
    const std::string_view search = filter.search ? trim_white_space(*filter.search) : std::string_view();
    auto conn = TRY(read_connection(pool));
    EntityPage page;
    if (search.empty()) {
        for (auto& row : TRY(read_list(*conn, w, m, limit, offset))) page.items.push_back(to_item(std::move(row)));
        // Only w decides which entities are listed; m changes just their counts, so the total
        // leaves it out.
        auto stmt = conn->prepare_uncached("SELECT COUNT(*) as total FROM entity e WHERE " + w.sql);
        if (!stmt) return lumeth::database_error(stmt.error());
        int index = 1;
        for (const auto& value : w.binds) stmt->bind(index++, value);
        auto row = stmt->step();
        if (!row) return lumeth::database_error(row.error());
        page.total = *row ? stmt->int64(0) : 0;
        return page;
    }

    const auto query = normalized_search_variants(search);
    std::vector<std::shared_ptr<const std::vector<std::string>>> held;
    std::vector<const std::vector<std::string>*> candidates;
    // Matching sees only the first kSearchWindow rows in list order, and the total counts matches
    // among those.
    for (auto& row : TRY(read_list(*conn, w, m, kSearchWindow, 0))) {
        EntityListItem item = to_item(std::move(row));
        // The shared pointers in held must outlive the raw ones in candidates, because another
        // thread may empty the cache during the loop.
        held.clear();
        candidates.clear();
        held.push_back(normalized_search_variants(item.canonical_name));
        for (const auto& alias : item.aliases) held.push_back(normalized_search_variants(alias));
        for (const auto& list : held) candidates.push_back(list.get());
        if (!search_variants_match(*query, candidates)) continue;
        // Before it is raised, total is the zero-based position of this match: offset 20 and limit
        // 10 keep positions 20 to 29. The sum is made in 64 bits so it cannot overflow.
        if (page.total >= offset && page.total < static_cast<std::int64_t>(offset) + limit)
            page.items.push_back(std::move(item));
        // Counting goes on after the page is full, so the total does not depend on the page asked
        // for.
        ++page.total;
    }
    return page;
}

}  // namespace lumeth::entities
