/*
 * Holds the timeline queries, five for a whole vault and five for a single entity, and runs the
 * one chosen by kind. They return the same nine columns under the same names, with NULL where a
 * kind has no value, so one TimelineEvent record reads them all. A new column therefore has to be
 * added to every statement. Each call fetches one kind only; combining kinds is up to the caller.
 * The two families bind different parameters, so a statement must be run with the binds of its own
 * family.
 */
#include "lumeth/backend/services/entities/timeline_events.h"

#include "lumeth/base/rows.h"

namespace lumeth::entities {
namespace {

using timeline::TimelineEvent;
using timeline::TimelineKind;

// ?1 the vault, ?2 the number of rows kept. The titles join names with " — " (U+2014).
constexpr std::string_view kVaultMentions =
    "SELECT 'mention' as event_type, d.created_at as timestamp, e.canonical_name || ' \u2014 ' || COALESCE(n.title, "
    "s.title, 'Untitled') as title, d.doc_type as description, d.doc_id as doc_id, d.doc_type as doc_type, NULL as "
    "entity_id_other, NULL as relation_type, em.entity_id as entity_id FROM entity_mention em JOIN document d ON "
    "d.doc_id = em.doc_id JOIN entity e ON e.entity_id = em.entity_id LEFT JOIN note n ON n.doc_id = d.doc_id LEFT "
    "JOIN source s ON s.doc_id = d.doc_id WHERE d.vault_id = ?1 AND d.deleted_at IS NULL AND d.doc_type != "
    "'think_session' GROUP BY em.entity_id, d.doc_id ORDER BY d.created_at DESC LIMIT ?2";

// A relation gives one event, filed under its from end, with the to end in entity_id_other.
// Rejected relations are left out, and so is a row whose status is NULL, since the comparison is
// then not true.
constexpr std::string_view kVaultRelations =
    "SELECT 'relation' as event_type, r.created_at as timestamp, e_from.canonical_name || ' \u2014 ' || "
    "e_to.canonical_name as title, r.relation_type as description, NULL as doc_id, NULL as doc_type, r.entity_id_to "
    "as entity_id_other, r.relation_type as relation_type, r.entity_id_from as entity_id FROM relation r JOIN entity "
    "e_from ON e_from.entity_id = r.entity_id_from JOIN entity e_to ON e_to.entity_id = r.entity_id_to WHERE "
    "r.vault_id = ?1 AND r.status != 'rejected' ORDER BY r.created_at DESC LIMIT ?2";

// Grouping gives one event per entity and document: a note that mentions one entity three times
// yields one row, and a note with two entities yields two. COALESCE on tags matters, because NULL
// NOT LIKE is not true and would drop untagged insights.
constexpr std::string_view kVaultMemories =
    "SELECT 'memory' as event_type, d.created_at as timestamp, e.canonical_name || ' \u2014 ' || COALESCE(n.title, "
    "'Untitled Insight') as title, COALESCE(i.origin, i.status) as description, i.doc_id as doc_id, 'note' as "
    "doc_type, NULL as entity_id_other, NULL as relation_type, em.entity_id as entity_id FROM entity_mention em JOIN "
    "insight i ON i.doc_id = em.doc_id JOIN document d ON d.doc_id = i.doc_id JOIN note n ON n.doc_id = i.doc_id JOIN "
    "entity e ON e.entity_id = em.entity_id WHERE d.vault_id = ?1 AND d.deleted_at IS NULL AND COALESCE(n.tags, '') "
    "NOT LIKE '%key-decision%' GROUP BY em.entity_id, i.doc_id ORDER BY d.created_at DESC LIMIT ?2";

// The counterpart of kVaultMemories: the same joins with the tag test reversed, so an insight
// falls under one of the two kinds. Both tests must change together. The same document can still
// appear among the mentions, which leave out only think sessions.
constexpr std::string_view kVaultDecisions =
    "SELECT 'decision' as event_type, d.created_at as timestamp, e.canonical_name || ' \u2014 ' || n.title as title, "
    "i.status as description, i.doc_id as doc_id, 'note' as doc_type, NULL as entity_id_other, NULL as "
    "relation_type, em.entity_id as entity_id FROM entity_mention em JOIN insight i ON i.doc_id = em.doc_id JOIN "
    "document d ON d.doc_id = i.doc_id JOIN note n ON n.doc_id = i.doc_id JOIN entity e ON e.entity_id = "
    "em.entity_id WHERE d.vault_id = ?1 AND d.deleted_at IS NULL AND COALESCE(n.tags, '') LIKE '%key-decision%' "
    "GROUP BY em.entity_id, d.doc_id ORDER BY d.created_at DESC LIMIT ?2";

// Picks up the documents that the mentions statement excludes by doc_type, so a session isn't
// listed under both kinds. The event is dated and sorted by the session's start, not by the
// creation of its document.
constexpr std::string_view kVaultSessions =
    "SELECT 'session' as event_type, ts.started_at as timestamp, e.canonical_name || ' \u2014 ' || ts.topic as title, "
    "ts.purpose as description, d.doc_id as doc_id, 'think_session' as doc_type, NULL as entity_id_other, NULL as "
    "relation_type, em.entity_id as entity_id FROM entity_mention em JOIN document d ON d.doc_id = em.doc_id JOIN "
    "think_session ts ON ts.doc_id = d.doc_id JOIN entity e ON e.entity_id = em.entity_id WHERE d.vault_id = ?1 AND "
    "d.deleted_at IS NULL AND d.doc_type = 'think_session' GROUP BY em.entity_id, d.doc_id ORDER BY ts.started_at "
    "DESC LIMIT ?2";

// ?1 the entity, ?2 the vault. entity_id is NULL: the events belong to the entity asked for.
constexpr std::string_view kEntityMentions =
    "SELECT 'mention' as event_type, d.created_at as timestamp, COALESCE(n.title, s.title, 'Untitled') as title, "
    "d.doc_type as description, d.doc_id as doc_id, d.doc_type as doc_type, NULL as entity_id_other, NULL as "
    "relation_type, NULL as entity_id FROM entity_mention em JOIN document d ON d.doc_id = em.doc_id LEFT JOIN note n "
    "ON n.doc_id = d.doc_id LEFT JOIN source s ON s.doc_id = d.doc_id WHERE em.entity_id = ?1 AND d.vault_id = ?2 AND "
    "d.deleted_at IS NULL AND d.doc_type != 'think_session' ORDER BY d.created_at DESC LIMIT 500";

// Title and entity_id_other describe the end that wasn't asked for: for entity A, the relation
// from B to A gives B's name and B's id. The row doesn't tell the direction.
constexpr std::string_view kEntityRelations =
    "SELECT 'relation' as event_type, r.created_at as timestamp, CASE WHEN r.entity_id_from = ?1 THEN "
    "e_to.canonical_name ELSE e_from.canonical_name END as title, r.relation_type as description, NULL as doc_id, "
    "NULL as doc_type, CASE WHEN r.entity_id_from = ?1 THEN r.entity_id_to ELSE r.entity_id_from END as "
    "entity_id_other, r.relation_type as relation_type, NULL as entity_id FROM relation r JOIN entity e_from ON "
    "e_from.entity_id = r.entity_id_from JOIN entity e_to ON e_to.entity_id = r.entity_id_to WHERE "
    "(r.entity_id_from = ?1 OR r.entity_id_to = ?1) AND r.vault_id = ?2 AND r.status != 'rejected' ORDER BY "
    "r.created_at DESC LIMIT 500";

// Has no ORDER BY or LIMIT, unlike the two statements above, so a caller can't rely on the order
// or number of rows. Description prefers the insight's origin and falls back to its status.
constexpr std::string_view kEntityMemories =
    "SELECT 'memory' as event_type, d.created_at as timestamp, COALESCE(n.title, 'Untitled Insight') as title, "
    "COALESCE(i.origin, i.status) as description, i.doc_id as doc_id, 'note' as doc_type, NULL as entity_id_other, "
    "NULL as relation_type, NULL as entity_id FROM entity_mention em JOIN insight i ON i.doc_id = em.doc_id JOIN "
    "document d ON d.doc_id = i.doc_id JOIN note n ON n.doc_id = i.doc_id WHERE em.entity_id = ?1 AND d.vault_id = ?2 "
    "AND d.deleted_at IS NULL AND COALESCE(n.tags, '') NOT LIKE '%key-decision%'";

// The tag test is the reverse of the one in kEntityMemories. Here an insight without tags becomes
// '' and doesn't match, so it stays with the memories.
constexpr std::string_view kEntityDecisions =
    "SELECT 'decision' as event_type, d.created_at as timestamp, n.title as title, i.status as description, i.doc_id "
    "as doc_id, 'note' as doc_type, NULL as entity_id_other, NULL as relation_type, NULL as entity_id FROM "
    "entity_mention em JOIN insight i ON i.doc_id = em.doc_id JOIN document d ON d.doc_id = i.doc_id JOIN note n ON "
    "n.doc_id = i.doc_id WHERE em.entity_id = ?1 AND d.vault_id = ?2 AND d.deleted_at IS NULL AND COALESCE(n.tags, "
    "'') LIKE '%key-decision%'";

// The title is the topic alone; the vault version puts the entity's name in front because its rows
// cover many entities.
constexpr std::string_view kEntitySessions =
    "SELECT 'session' as event_type, ts.started_at as timestamp, ts.topic as title, ts.purpose as description, "
    "d.doc_id as doc_id, 'think_session' as doc_type, NULL as entity_id_other, NULL as relation_type, NULL as "
    "entity_id FROM entity_mention em JOIN document d ON d.doc_id = em.doc_id JOIN think_session ts ON ts.doc_id = "
    "d.doc_id WHERE em.entity_id = ?1 AND d.vault_id = ?2 AND d.deleted_at IS NULL AND d.doc_type = 'think_session'";

// Stops the build when the constant changes, as a reminder that the LIMIT 500 in kEntityMentions
// and kEntityRelations must change with it.
static_assert(kEntityTimelineCap == 500, "the entity statements write the cap as a literal");

}  // namespace

// The switch has no default, so a compiler can warn when a new kind isn't handled. The return
// after it covers a value outside the named kinds.
std::string_view vault_timeline_statement(TimelineKind kind) {
    switch (kind) {
        case TimelineKind::Mention: return kVaultMentions;
        case TimelineKind::Relation: return kVaultRelations;
        case TimelineKind::Memory: return kVaultMemories;
        case TimelineKind::Decision: return kVaultDecisions;
        case TimelineKind::Session: return kVaultSessions;
    }
    return kVaultMentions;
}

// These statements take the entity as ?1 and the vault as ?2, whereas the vault ones take the
// vault as ?1 and the row limit as ?2.
std::string_view entity_timeline_statement(TimelineKind kind) {
    switch (kind) {
        case TimelineKind::Mention: return kEntityMentions;
        case TimelineKind::Relation: return kEntityRelations;
        case TimelineKind::Memory: return kEntityMemories;
        case TimelineKind::Decision: return kEntityDecisions;
        case TimelineKind::Session: return kEntitySessions;
    }
    return kEntityMentions;
}

// fetch goes straight into LIMIT: zero returns no rows, and SQLite reads a negative number as no
// limit.
db::DbResult<std::vector<TimelineEvent>> vault_timeline_events(db::Connection& conn, TimelineKind kind,
                                                               const VaultId& vault_id, std::int64_t fetch) {
    return db::query_rows<TimelineEvent>(conn, vault_timeline_statement(kind), vault_id.str(), fetch);
}

// The binds run opposite to the parameters, entity first and vault second, to match ?1 and ?2.
// Swapping them would still compile, as both are bound as strings.
db::DbResult<std::vector<TimelineEvent>> entity_timeline_events(db::Connection& conn, TimelineKind kind,
                                                                const VaultId& vault_id, const std::string& entity_id) {
    return db::query_rows<TimelineEvent>(conn, entity_timeline_statement(kind), entity_id, vault_id.str());
}

}  // namespace lumeth::entities
