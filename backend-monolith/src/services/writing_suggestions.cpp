/*
 * Proposes things to write about from a vault's sessions, entities and relations, leaving out
 * those that recent outputs already cover. suggest loads the recent outputs and reduces them to
 * lowercased terms; compute_writing_suggestions reads the three sources and filters each against
 * those terms; suggest then merges the lists, ranks them by score and cuts the result. The scores
 * of the three kinds are compared directly, so changing one formula shifts the balance between
 * kinds. suggestion_json turns one result into its JSON form.
 */
#include "lumeth/backend/services/writing_suggestions.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumeth/backend/services/entities/graph_reads.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/sessions/store.h"
#include "lumeth/base/unicode.h"

namespace lumeth::writing_suggestions {
namespace {

// Recasts a database failure as an internal AppError, so that TRY can pass it on from functions
// that return AppError.
template <typename T>
Result<T, AppError> or_internal(db::DbResult<T> result) {
    if (!result) return std::unexpected(AppError::internal(result.error().message));
    return std::move(*result);
}

std::string in_quotes(std::string_view text) { return fmt::format("\"{}\"", text); }

std::string replace_underscores(std::string text) {
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

// The "session:" prefix, like "entity:" and "relation:" below, keeps ids from different sources
// apart in the merged list.
WritingSuggestion from_session(const sessions::SessionExchange& s) {
    WritingSuggestion w;
    w.id = "session:" + s.doc_id;
    w.title = s.topic;
    w.description = fmt::format("You explored {} across {} messages. Turn these insights into a structured piece.",
                                in_quotes(s.topic), s.message_count);
    // Five messages or more suggest a standard piece, fewer a short one.
    w.suggested_type = s.message_count >= 5 ? "standard" : "short";
    w.suggested_goal = fmt::format("Synthesize key insights from the {} session on {}", s.purpose.value_or("general"),
                                   in_quotes(s.topic));
    w.source_refs.push_back({"session", s.doc_id, s.topic});
    // Runs from 0.5 up to 1.0 and stops growing at ten messages: 4 messages give 4 * 0.05 + 0.5 =
    // 0.7, while 12 count as 10 and give 1.0.
    w.score = static_cast<double>(std::min<std::int64_t>(s.message_count, 10)) * 0.05 + 0.5;
    w.suggestion_type = SuggestionType::UnexploredSession;
    return w;
}

// The entity's type doubles as the only suggested tag.
WritingSuggestion from_entity(const entities::MentionedEntity& e) {
    WritingSuggestion w;
    w.id = "entity:" + e.entity_id;
    w.title = e.canonical_name;
    w.description = fmt::format("{} ({}) appears across {} documents but hasn't been written about yet.",
                                in_quotes(e.canonical_name), e.entity_type, e.doc_count);
    w.suggested_type = "short";
    w.suggested_goal = fmt::format("Consolidate what you know about {} into a concise brief", e.canonical_name);
    w.suggested_tags.push_back(e.entity_type);
    w.source_refs.push_back({"entity", e.entity_id, e.canonical_name});
    // Starts lower than a session but climbs twice as fast: 2 documents give 0.5, and 10 or more
    // give 1.3, which is above the best session score.
    w.score = static_cast<double>(std::min<std::int64_t>(e.doc_count, 10)) * 0.1 + 0.3;
    w.suggestion_type = SuggestionType::KnowledgeGap;
    return w;
}

// Both ends of the relation become tags and source references, so the suggestion leads back to
// each entity.
WritingSuggestion from_relation(const entities::RankedRelation& r) {
    // Relation types are stored with underscores; "works_with" reads as "works with" in the texts
    // below.
    const std::string readable = replace_underscores(r.relation_type);
    WritingSuggestion w;
    w.id = "relation:" + r.relation_id;
    w.title = r.from_name + " & " + r.to_name;
    w.description = fmt::format("Your graph links {} to {} via {}. Explore this connection.", in_quotes(r.from_name),
                                in_quotes(r.to_name), in_quotes(readable));
    w.suggested_type = "standard";
    w.suggested_goal = fmt::format("Analyze the relationship between {} and {} ({})", r.from_name, r.to_name, readable);
    w.suggested_tags = {r.from_name, r.to_name};
    w.source_refs.push_back({"entity", r.entity_id_from, r.from_name});
    w.source_refs.push_back({"entity", r.entity_id_to, r.to_name});
    // A confidence of 0.9 gives 0.72. A relation without one gets 0.4, the same as a confidence of
    // 0.5 would.
    w.score = r.confidence ? *r.confidence * 0.8 : 0.4;
    w.suggestion_type = SuggestionType::Connection;
    return w;
}

}  // namespace

// These strings go out in the JSON, so renaming one changes what its readers see.
std::string_view suggestion_type_text(SuggestionType type) {
    switch (type) {
        case SuggestionType::UnexploredSession: return "unexplored_session";
        case SuggestionType::KnowledgeGap: return "knowledge_gap";
        case SuggestionType::Connection: return "connection";
    }
    return "unexplored_session";
}

// Everything is lowercased the same way as the name in is_already_covered; the comparison there
// relies on it.
CoveredTerms covered_terms(const outputs::RecentOutput& output) {
    CoveredTerms terms;
    terms.title = to_lower_root(output.title);
    // An absent goal becomes an empty text, in which no name can be found.
    terms.goal = output.goal ? to_lower_root(*output.goal) : std::string();
    for (const auto& tag : notes::read_tags_column(output.tags)) terms.tags.push_back(to_lower_root(tag));
    return terms;
}

// A name is covered when it occurs anywhere in a title or goal, or equals a whole tag. "Rust" is
// covered by the title "Notes on Rust async" but not by the tag "rust-lang".
bool is_already_covered(std::string_view name, const std::vector<CoveredTerms>& covered) {
    const std::string lowered = to_lower_root(name);
    // Names of one or two bytes would turn up inside unrelated words, as "ai" does in "maintain",
    // so they are never treated as covered and stay eligible.
    if (lowered.size() <= 2 || covered.empty()) return false;
    for (const auto& terms : covered) {
        if (terms.title.find(lowered) != std::string::npos) return true;
        if (terms.goal.find(lowered) != std::string::npos) return true;
        if (std::find(terms.tags.begin(), terms.tags.end(), lowered) != terms.tags.end()) return true;
    }
    return false;
}

Result<SuggestionLists, AppError> compute_writing_suggestions(db::Pool& pool, const VaultId& vault_id,
                                                              const std::vector<CoveredTerms>& covered) {
    // The three reads are small and bounded; they run one after the other on one
    // connection, and the first failure ends the operation.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::internal(conn.error().message));
    // The raw database result goes through or_internal first, and TRY then leaves the function on
    // failure, so no partial lists are returned.
    const auto sessions = TRY(or_internal(sessions::sessions_with_exchanges(**conn, vault_id, 2, kSessions)));
    const auto mentioned = TRY(or_internal(entities::most_mentioned_entities(**conn, vault_id, 2, kEntities)));
    const auto relations = TRY(or_internal(entities::strongest_relations(**conn, vault_id, kRelations)));

    SuggestionLists lists;
    // Filtering comes after the reads, so a covered item shortens its list and no further row is
    // fetched to replace it.
    for (const auto& s : sessions)
        if (!is_already_covered(s.topic, covered)) lists.sessions.push_back(from_session(s));
    for (const auto& e : mentioned)
        if (!is_already_covered(e.canonical_name, covered)) lists.entities.push_back(from_entity(e));
    // One covered end is enough to drop a relation.
    for (const auto& r : relations)
        if (!is_already_covered(r.from_name, covered) && !is_already_covered(r.to_name, covered))
            lists.relations.push_back(from_relation(r));
    return lists;
}

// The outputs are read before compute_writing_suggestions takes its own connection from the pool.
// A failure in either step ends the call with that error.
Result<std::vector<WritingSuggestion>, AppError> suggest(db::Pool& pool, const VaultId& vault_id) {
    const auto recent = TRY(outputs::recent_outputs(pool, vault_id, kRecentOutputs));
    std::vector<CoveredTerms> covered;
    covered.reserve(recent.size());
    for (const auto& output : recent) covered.push_back(covered_terms(output));
    auto lists = TRY(compute_writing_suggestions(pool, vault_id, covered));

    std::vector<WritingSuggestion> all = std::move(lists.sessions);
    all.insert(all.end(), std::make_move_iterator(lists.entities.begin()),
               std::make_move_iterator(lists.entities.end()));
    all.insert(all.end(), std::make_move_iterator(lists.relations.begin()),
               std::make_move_iterator(lists.relations.end()));
    // Highest score first. Equal scores keep their order, so sessions come before entities and
    // entities before relations, and two sessions of 10 and 30 messages, both at the cap, stay in
    // the order they were read.
    std::stable_sort(all.begin(), all.end(),
                     [](const WritingSuggestion& a, const WritingSuggestion& b) { return a.score > b.score; });
    // The check matters because resize on a shorter list would pad it with empty suggestions.
    if (all.size() > kAnswered) all.resize(kAnswered);
    return all;
}

// Keys are set in alphabetical order at both levels.
Json suggestion_json(const WritingSuggestion& s) {
    Json refs = Json::array();
    for (const auto& ref : s.source_refs) {
        Json r = Json::object();
        r["label"] = ref.label;
        r["ref_id"] = ref.ref_id;
        r["ref_type"] = ref.ref_type;
        refs.push_back(std::move(r));
    }
    Json j = Json::object();
    j["description"] = s.description;
    j["id"] = s.id;
    j["score"] = s.score;
    j["source_refs"] = std::move(refs);
    // A missing goal is written as null, so the key is present in every object.
    j["suggested_goal"] = s.suggested_goal ? Json(*s.suggested_goal) : Json(nullptr);
    j["suggested_tags"] = s.suggested_tags;
    j["suggested_type"] = s.suggested_type;
    j["suggestion_type"] = std::string(suggestion_type_text(s.suggestion_type));
    j["title"] = s.title;
    return j;
}

}  // namespace lumeth::writing_suggestions
