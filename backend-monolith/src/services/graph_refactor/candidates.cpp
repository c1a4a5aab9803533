/*
 * Looks through a vault's entity graph for things to tidy up: entities that may be the same, weak,
 * duplicate or conflicting relations, and entities without relations. Merge candidates are worked
 * out in memory from names and aliases and extended by a co-mention query, while the other lists
 * come mostly straight from SQL. The queries and sorts use fixed orders, because the snapshot hash
 * is built from the resulting ids in sequence. Nothing here changes the graph; the checks at the
 * end tell a caller whether ids still belong to the vault or to one duplicate group.
 */
#include "lumeth/backend/services/graph_refactor/candidates.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/unicode.h"

namespace lumeth::graph_refactor {
namespace {

struct ProfileRow {
    std::string entity_id;
    std::string canonical_name;
    std::string entity_type;
    std::int64_t mention_count = 0;
    std::int64_t relation_count = 0;
};
struct AliasRow {
    std::string entity_id;
    std::string alias_text;
};
struct PairRow {
    std::string id_a;
    std::string id_b;
};
struct WeakRow {
    std::string relation_id;
    std::string from_name;
    std::string to_name;
    std::string relation_type;
    std::optional<double> confidence;
    std::int64_t evidence_count = 0;
};
struct GroupRow {
    std::string entity_id_from;
    std::string entity_id_to;
    std::string relation_type;
};
struct GroupMemberRow {
    std::string relation_id;
    std::string from_name;
    std::string to_name;
};

// Several selected columns below are unnamed expressions, so fields and columns are paired by
// position. Keep each field list in the order of its SELECT, or values land in the wrong fields.
LUMETH_RECORD(ProfileRow, entity_id, canonical_name, entity_type, mention_count, relation_count)
LUMETH_RECORD(AliasRow, entity_id, alias_text)
LUMETH_RECORD(PairRow, id_a, id_b)
LUMETH_RECORD(WeakRow, relation_id, from_name, to_name, relation_type, confidence, evidence_count)
LUMETH_RECORD(GroupRow, entity_id_from, entity_id_to, relation_type)
LUMETH_RECORD(GroupMemberRow, relation_id, from_name, to_name)

}  // namespace

LUMETH_RECORD(OrphanEntity, entity_id, canonical_name, entity_type, mention_count, alias_count)
LUMETH_RECORD(RelationTypeConflict, type_a, type_b, count, example_from, example_to)

namespace {

// A relation counts as outgoing or incoming, and the last condition keeps a relation of an entity
// to itself from counting twice. Two outgoing, one incoming and one self relation give 3 + 1 = 4.
// Mentions in deleted documents or in documents of another vault are ignored.
constexpr std::string_view kProfilesSql =
    "SELECT e.entity_id, e.canonical_name, e.entity_type, "
    "(SELECT COUNT(*) FROM entity_mention em JOIN document d ON d.doc_id = em.doc_id "
    "WHERE em.entity_id = e.entity_id AND d.deleted_at IS NULL AND d.vault_id = e.vault_id), "
    "(SELECT COUNT(*) FROM relation r WHERE r.vault_id = e.vault_id AND r.superseded_at IS NULL "
    "AND r.entity_id_from = e.entity_id) + "
    "(SELECT COUNT(*) FROM relation r WHERE r.vault_id = e.vault_id AND r.superseded_at IS NULL "
    "AND r.entity_id_to = e.entity_id AND r.entity_id_from <> e.entity_id) "
    "FROM entity e WHERE e.vault_id = ? AND e.is_hidden = 0";

constexpr std::string_view kAliasesSql =
    "SELECT ea.entity_id, ea.alias_text FROM entity_alias ea JOIN entity e ON e.entity_id = ea.entity_id "
    "WHERE e.vault_id = ? AND e.is_hidden = 0";

// The dominant alias language of an entity: the code most of its aliases carry, the
// smaller code on a tie; none without aliases (and NULL never compares unequal).
constexpr std::string_view kCoMentionSql =
    "SELECT DISTINCT e1.entity_id AS id_a, e2.entity_id AS id_b "
    "FROM entity e1 "
    "JOIN entity_mention m1 ON m1.entity_id = e1.entity_id "
    "JOIN document d ON d.doc_id = m1.doc_id AND d.deleted_at IS NULL "
    "JOIN entity_mention m2 ON m2.doc_id = m1.doc_id "
    "JOIN entity e2 ON e2.entity_id = m2.entity_id "
    "WHERE e1.vault_id = ? AND e2.vault_id = e1.vault_id AND e1.is_hidden = 0 AND e2.is_hidden = 0 "
    "AND e1.entity_type = e2.entity_type AND e1.entity_id < e2.entity_id "
    "AND (SELECT ea1.language_code FROM entity_alias ea1 WHERE ea1.entity_id = e1.entity_id "
    "GROUP BY ea1.language_code ORDER BY COUNT(*) DESC, ea1.language_code ASC LIMIT 1) <> "
    "(SELECT ea2.language_code FROM entity_alias ea2 WHERE ea2.entity_id = e2.entity_id "
    "GROUP BY ea2.language_code ORDER BY COUNT(*) DESC, ea2.language_code ASC LIMIT 1) "
    "ORDER BY id_a ASC, id_b ASC LIMIT 30";

// Finds inferred relations with confidence below 0.3 and no evidence. A missing confidence is
// taken as 0. The LEFT JOIN keeps relations without evidence, for which COUNT skips the NULL id
// and gives 0; an inner join would drop exactly the rows wanted.
constexpr std::string_view kWeakSql =
    "SELECT r.relation_id, ef.canonical_name, et.canonical_name, r.relation_type, r.confidence, "
    "COUNT(re.relation_evidence_id) "
    "FROM relation r JOIN entity ef ON ef.entity_id = r.entity_id_from "
    "JOIN entity et ON et.entity_id = r.entity_id_to "
    "LEFT JOIN relation_evidence re ON re.relation_id = r.relation_id "
    "WHERE r.vault_id = ? AND r.superseded_at IS NULL AND r.status = 'inferred' "
    "AND COALESCE(r.confidence, 0.0) < 0.3 "
    "GROUP BY r.relation_id HAVING COUNT(re.relation_evidence_id) = 0 "
    "ORDER BY COALESCE(r.confidence, 0.0) ASC, r.relation_id ASC LIMIT 80";

// Superseded relations do not count, so an entity whose relations have all been replaced is an
// orphan too. A relation to itself is enough to keep an entity off the list. The least mentioned
// come first, and the id settles ties so that the cut at 60 is repeatable.
constexpr std::string_view kOrphansSql =
    "SELECT e.entity_id, e.canonical_name, e.entity_type, "
    "COALESCE((SELECT COUNT(*) FROM entity_mention em JOIN document d ON d.doc_id = em.doc_id "
    "WHERE em.entity_id = e.entity_id AND d.deleted_at IS NULL AND d.vault_id = e.vault_id), 0) AS mention_count, "
    "COALESCE((SELECT COUNT(*) FROM entity_alias ea WHERE ea.entity_id = e.entity_id), 0) AS alias_count "
    "FROM entity e WHERE e.vault_id = ? AND e.is_hidden = 0 "
    "AND NOT EXISTS (SELECT 1 FROM relation r WHERE r.vault_id = e.vault_id AND r.superseded_at IS NULL "
    "AND r.entity_id_from = e.entity_id) "
    "AND NOT EXISTS (SELECT 1 FROM relation r WHERE r.vault_id = e.vault_id AND r.superseded_at IS NULL "
    "AND r.entity_id_to = e.entity_id) "
    "ORDER BY mention_count ASC, e.canonical_name ASC, e.entity_id ASC LIMIT 60";

// Direction matters: A to B and B to A with the same type are two groups, not duplicates of each
// other.
constexpr std::string_view kGroupsSql =
    "SELECT entity_id_from, entity_id_to, relation_type FROM relation WHERE vault_id = ? AND superseded_at IS NULL "
    "GROUP BY entity_id_from, entity_id_to, relation_type HAVING COUNT(*) > 1 "
    "ORDER BY entity_id_from ASC, entity_id_to ASC, relation_type ASC";

// The order decides which relation survives, since the caller keeps the first row. A relation
// edited or accepted by status goes before an inferred one however confident that is; confidence
// only decides within a status, and the id makes the choice repeatable.
constexpr std::string_view kGroupMembersSql =
    "SELECT r.relation_id, ef.canonical_name, et.canonical_name "
    "FROM relation r JOIN entity ef ON ef.entity_id = r.entity_id_from "
    "JOIN entity et ON et.entity_id = r.entity_id_to "
    "WHERE r.vault_id = ? AND r.superseded_at IS NULL AND r.entity_id_from = ? AND r.entity_id_to = ? "
    "AND r.relation_type = ? "
    "ORDER BY CASE r.status WHEN 'edited' THEN 0 WHEN 'accepted' THEN 1 WHEN 'inferred' THEN 2 "
    "WHEN 'rejected' THEN 3 ELSE 4 END ASC, r.confidence DESC, r.relation_id ASC";

// Finds two types that link the same entities in the same direction at least twice. Comparing the
// types with "less than" counts each combination once and leaves out pairs of one type.
constexpr std::string_view kConflictsSql =
    "SELECT r1.relation_type AS type_a, r2.relation_type AS type_b, COUNT(*), MIN(ef.canonical_name), "
    "MIN(et.canonical_name) "
    "FROM relation r1 JOIN relation r2 ON r2.entity_id_from = r1.entity_id_from "
    "AND r2.entity_id_to = r1.entity_id_to AND r1.relation_type < r2.relation_type "
    "JOIN entity ef ON ef.entity_id = r1.entity_id_from JOIN entity et ON et.entity_id = r1.entity_id_to "
    "WHERE r1.vault_id = ? AND r1.superseded_at IS NULL AND r2.superseded_at IS NULL "
    "GROUP BY r1.relation_type, r2.relation_type HAVING COUNT(*) >= 2 "
    "ORDER BY type_a ASC, type_b ASC LIMIT 20";

// Each call takes a connection of its own and gives it back on return, so the steps of an analysis
// do not run in one transaction. The context becomes the start of the error text and should name
// the step.
template <typename T, typename... Args>
Result<std::vector<T>, AppError> rows_of(db::Pool& pool, std::string_view context, std::string_view sql,
                                         const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return internal_error(context, conn.error());
    auto rows = db::query_rows<T>(**conn, sql, args...);
    if (!rows) return internal_error(context, rows.error());
    return std::move(*rows);
}

Result<std::int64_t, AppError> count_of(db::Pool& pool, std::string_view context, std::string_view sql,
                                        const std::string& vault_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error(context, conn.error());
    auto value = (*conn)->query_int(sql, vault_id);
    if (!value) return internal_error(context, value.error());
    // A query without a value counts as zero.
    return value->value_or(0);
}

struct Profile {
    ProfileRow row;
    // Once prepared, this list is sorted, free of repeats and holds the canonical name, unless an
    // alias already matches that name apart from ASCII case.
    std::vector<std::string> aliases;
};

MergeCandidate candidate_of(const Profile& a, const Profile& b, std::vector<std::string> shared) {
    MergeCandidate c;
    c.a_id = a.row.entity_id;
    c.a_name = a.row.canonical_name;
    c.a_type = a.row.entity_type;
    c.a_aliases = a.aliases;
    c.b_id = b.row.entity_id;
    c.b_name = b.row.canonical_name;
    c.b_type = b.row.entity_type;
    c.b_aliases = b.aliases;
    c.shared_aliases = std::move(shared);
    c.a_mentions = a.row.mention_count;
    c.a_relations = a.row.relation_count;
    c.b_mentions = b.row.mention_count;
    c.b_relations = b.row.relation_count;
    return c;
}

}  // namespace

bool RefactorCandidates::empty() const {
    return merge_candidates.empty() && weak_relations.empty() && orphan_entities.empty() &&
           duplicate_relations.empty() && relation_type_conflicts.empty();
}

// Type conflicts are left out of this sum although empty() does look at them. A result can
// therefore have a total of 0 and still not be empty.
std::int64_t RefactorCandidates::cleanup_total() const {
    return static_cast<std::int64_t>(merge_candidates.size() + weak_relations.size() + orphan_entities.size() +
                                     duplicate_relations.size());
}

std::string normalize_entity_name(std::string_view name) { return retrieval::fold_for_match(name); }

// Two entities become a candidate when they share a type and at least one normalized name, or when
// the co-mention query pairs them. The steps are: load profiles, attach aliases, index the names,
// form pairs, add the co-mentions, then rank and cut.
Result<std::vector<MergeCandidate>, AppError> find_duplicate_entities(db::Pool& pool, const std::string& vault_id) {
    auto profile_rows = TRY(rows_of<ProfileRow>(pool, "collect_merge_candidates entities: ", kProfilesSql, vault_id));
    std::unordered_map<std::string, Profile> profiles;
    for (auto& row : profile_rows) {
        // The id is copied first because the row is moved into the profile in the same call that
        // uses the key.
        std::string id = row.entity_id;
        profiles.emplace(std::move(id), Profile{std::move(row), {}});
    }
    auto alias_rows = TRY(rows_of<AliasRow>(pool, "collect_merge_candidates aliases: ", kAliasesSql, vault_id));
    for (const auto& row : alias_rows) {
        auto it = profiles.find(row.entity_id);
        // The two queries run one after the other, so an alias may belong to an entity that was
        // not in the first result; it is skipped.
        if (it == profiles.end()) continue;
        std::string alias(trim_white_space(row.alias_text));
        if (!alias.empty()) it->second.aliases.push_back(std::move(alias));
    }
    for (auto& [id, profile] : profiles) {
        // The canonical name joins the aliases so that it takes part in the name index. An alias
        // that differs only in ASCII case already stands for it.
        const std::string name_key = ascii_lower(profile.row.canonical_name);
        const bool named = std::ranges::any_of(profile.aliases, [&](const std::string& a) { return ascii_lower(a) == name_key; });
        if (!named) profile.aliases.push_back(profile.row.canonical_name);
        std::ranges::sort(profile.aliases);
        profile.aliases.erase(std::unique(profile.aliases.begin(), profile.aliases.end()), profile.aliases.end());
    }

    // Name keys: key -> distinct ids (ordered, so pairs come out in a defined order).
    std::map<std::string, std::set<std::string>> ids_by_key;
    for (const auto& [id, profile] : profiles)
        for (const auto& alias : profile.aliases) {
            std::string key = normalize_entity_name(alias);
            // The size is in bytes, so a single ASCII letter is dropped as too vague, while one
            // character of three bytes still counts as a name.
            if (key.size() < 2) continue;
            ids_by_key[std::move(key)].insert(id);
        }
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> keys_by_pair;
    for (const auto& [key, ids] : ids_by_key) {
        // A name held by one entity gives no pair. A very common one says little and is costly, as
        // n entities make n * (n - 1) / 2 pairs: 4 make 6, but 100 make 4950.
        if (ids.size() < 2 || ids.size() > kMaxEntitiesPerKey) continue;
        // The set is ordered, so the smaller id is always first and a pair has one form only. Ids
        // a, b and c give (a, b), (a, c) and (b, c); several shared names gather under the same
        // pair.
        const std::vector<std::string> sorted(ids.begin(), ids.end());
        for (std::size_t i = 0; i < sorted.size(); ++i)
            for (std::size_t j = i + 1; j < sorted.size(); ++j) keys_by_pair[{sorted[i], sorted[j]}].push_back(key);
    }

    std::vector<MergeCandidate> out;
    std::set<std::pair<std::string, std::string>> named_pairs;
    for (auto& [pair, keys] : keys_by_pair) {
        auto a = profiles.find(pair.first);
        auto b = profiles.find(pair.second);
        if (a == profiles.end() || b == profiles.end()) continue;
        // The same name with different types, such as a person and a place, is not taken for a
        // duplicate.
        if (a->second.row.entity_type != b->second.row.entity_type) continue;
        std::ranges::sort(keys);
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        out.push_back(candidate_of(a->second, b->second, std::move(keys)));
        named_pairs.insert(pair);
    }

    // This step is optional: if the query fails, the error is dropped and the name matches are
    // still returned, which is why the context is empty.
    auto co_mentions = rows_of<PairRow>(pool, "", kCoMentionSql, vault_id);
    if (co_mentions) {
        for (const auto& row : *co_mentions) {
            // The query also returns the smaller id first, so the lookup meets the same form of
            // the pair. A name match wins, as it carries the real shared names.
            if (named_pairs.contains({row.id_a, row.id_b})) continue;
            auto a = profiles.find(row.id_a);
            auto b = profiles.find(row.id_b);
            if (a == profiles.end() || b == profiles.end()) continue;
            // The marker stands in for a shared name and counts as one in the ranking below.
            out.push_back(candidate_of(a->second, b->second, {"cross-language"}));
        }
    }

    // More shared names win over more mentions: a pair with two names and 3 mentions precedes one
    // with a single name and 50. The stable sort leaves full ties in their earlier order, name
    // matches before co-mentions. Sorting has to come before the cut so that the weakest pairs are
    // the ones lost.
    std::ranges::stable_sort(out, [](const MergeCandidate& x, const MergeCandidate& y) {
        if (x.shared_aliases.size() != y.shared_aliases.size()) return x.shared_aliases.size() > y.shared_aliases.size();
        return x.a_mentions + x.b_mentions > y.a_mentions + y.b_mentions;
    });
    if (out.size() > kMaxMergeCandidates) out.resize(kMaxMergeCandidates);
    return out;
}

Result<RefactorCandidates, AppError> analyze_refactor_candidates(db::Pool& pool, const std::string& vault_id) {
    RefactorCandidates out;
    out.merge_candidates = TRY(find_duplicate_entities(pool, vault_id));

    for (auto& row : TRY(rows_of<WeakRow>(pool, "collect_weak_relations: ", kWeakSql, vault_id))) {
        WeakRelation weak;
        weak.relation_id = std::move(row.relation_id);
        weak.from_name = std::move(row.from_name);
        weak.to_name = std::move(row.to_name);
        weak.relation_type = std::move(row.relation_type);
        // A missing confidence stays unset here, although the query ranked it as 0.
        if (row.confidence) weak.confidence = static_cast<float>(*row.confidence);
        weak.evidence_count = row.evidence_count;
        out.weak_relations.push_back(std::move(weak));
    }

    out.orphan_entities = TRY(rows_of<OrphanEntity>(pool, "collect_orphan_entities: ", kOrphansSql, vault_id));

    for (const auto& group :
         TRY(rows_of<GroupRow>(pool, "collect_duplicate_relations groups: ", kGroupsSql, vault_id))) {
        auto members = TRY(rows_of<GroupMemberRow>(pool, "collect_duplicate_relations rows: ", kGroupMembersSql,
                                                   vault_id, group.entity_id_from, group.entity_id_to,
                                                   group.relation_type));
        // The group may have shrunk since it was listed, because each query runs on its own, and
        // the name joins can drop rows. Fewer than two members leave nothing to remove.
        if (members.size() < 2) continue;
        DuplicateRelationGroup dup;
        // The member query sorts the relation to keep to the front, so every later row is offered
        // for removal.
        dup.keep_relation_id = members[0].relation_id;
        for (std::size_t i = 1; i < members.size(); ++i) dup.remove_relation_ids.push_back(members[i].relation_id);
        dup.from_name = members[0].from_name;
        dup.to_name = members[0].to_name;
        dup.relation_type = group.relation_type;
        out.duplicate_relations.push_back(std::move(dup));
    }

    // The totals describe the vault and ignore the limits of the lists above. Hidden entities are
    // included here, although the candidate queries leave them out; superseded relations are not.
    out.total_entities = TRY(count_of(pool, "entity count: ", "SELECT COUNT(*) FROM entity WHERE vault_id = ?", vault_id));
    out.total_relations = TRY(count_of(pool, "relation count: ",
                                       "SELECT COUNT(*) FROM relation WHERE vault_id = ? AND superseded_at IS NULL",
                                       vault_id));
    out.relation_type_conflicts =
        TRY(rows_of<RelationTypeConflict>(pool, "collect_relation_type_conflicts: ", kConflictsSql, vault_id));
    return out;
}

// Lets a caller tell whether the candidates are still the same. Only ids go in, so a changed name
// or confidence alone has no effect, but the order counts: new mentions that reorder merge
// candidates change the hash. Type conflicts are not covered, and a duplicate group is represented
// by the relation it keeps.
std::string graph_snapshot_hash(const RefactorCandidates& candidates) {
    std::string fed;
    for (const auto& c : candidates.merge_candidates) fed += c.a_id + c.b_id;
    for (const auto& w : candidates.weak_relations) fed += w.relation_id;
    for (const auto& o : candidates.orphan_entities) fed += o.entity_id;
    for (const auto& d : candidates.duplicate_relations) fed += d.keep_relation_id;
    return sha256_hex(fed);
}

// Hidden entities are accepted here, unlike in the candidate queries. An unknown id and an id from
// another vault both give false, not an error.
Result<bool, AppError> entity_in_vault(db::Pool& pool, const std::string& vault_id, const std::string& entity_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("entity_in_vault: ", conn.error());
    auto found = (*conn)->query_text("SELECT entity_id FROM entity WHERE entity_id = ? AND vault_id = ?", entity_id,
                                     vault_id);
    if (!found) return internal_error("entity_in_vault: ", found.error());
    return found->has_value();
}

// A superseded relation gives false like an unknown one, so an id from an older analysis fails
// here once its relation has been replaced.
Result<bool, AppError> relation_in_vault(db::Pool& pool, const std::string& vault_id, const std::string& relation_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("relation_in_vault: ", conn.error());
    auto found = (*conn)->query_text(
        "SELECT relation_id FROM relation WHERE relation_id = ? AND vault_id = ? AND superseded_at IS NULL",
        relation_id, vault_id);
    if (!found) return internal_error("relation_in_vault: ", found.error());
    return found->has_value();
}

// Both relations must be current and in the given vault, and must agree in source, target and
// type. This repeats the grouping rule of the duplicate list against the present data; if either
// relation has been superseded since, the answer is false.
Result<bool, AppError> same_relation_group(db::Pool& pool, const std::string& vault_id, const std::string& keep_id,
                                           const std::string& other_id) {
    auto conn = pool.acquire();
    if (!conn) return internal_error("relation_in_vault: ", conn.error());
    auto found = (*conn)->query_text(
        "SELECT o.relation_id FROM relation k JOIN relation o ON o.entity_id_from = k.entity_id_from AND "
        "o.entity_id_to = k.entity_id_to AND o.relation_type = k.relation_type AND o.vault_id = k.vault_id "
        "WHERE k.relation_id = ? AND k.vault_id = ? AND k.superseded_at IS NULL AND o.relation_id = ? "
        "AND o.superseded_at IS NULL",
        keep_id, vault_id, other_id);
    if (!found) return internal_error("relation_in_vault: ", found.error());
    return found->has_value();
}

}  // namespace lumeth::graph_refactor
