/*
 * Produces the cards shown beside a session and loads the documents a turn refers to.
 * compute_session_cards builds a query from recent messages, merges pins, runs the retrieval,
 * relates the results to the session through shared entities and direct relations, and returns
 * pending conflicts ahead of the retrieved cards. fetch_context_cards is a separate path that
 * turns card ids into short texts. Caps apply throughout, and lists over a cap are cut, not
 * refused. The database is reached through the pool, and no state is kept between calls.
 */
#include "lumeth/backend/services/session_turn/cards.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "lumeth/backend/services/analytics.h"
#include "lumeth/backend/services/entities/card_relations.h"
#include "lumeth/backend/services/note_text.h"
#include "lumeth/backend/services/output_review/evidence.h"
#include "lumeth/backend/services/retrieval/session_context.h"
#include "lumeth/backend/services/session_conflicts.h"
#include "lumeth/backend/services/sessions/pins.h"
#include "lumeth/backend/services/sessions/turn_reads.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/sqlite.h"
#include "lumeth/base/unicode.h"

namespace lumeth::session_turn {
namespace {

using retrieval::ContextCard;

// A lower rank sorts first in card_relationships. Unknown statuses get 9 and so land after
// "rejected".
int status_rank(const std::string& status) {
    if (status == "accepted") return 0;
    if (status == "edited") return 1;
    if (status == "inferred") return 2;
    if (status == "rejected") return 3;
    return 9;
}

// The relationship of each result document with the session: shared entities and direct
// relations, from two statements for all documents.
Result<std::map<std::string, retrieval::CardRelationship>, AppError> card_relationships(
    db::Pool& pool, const VaultId& vault_id, const SessionId& session_id,
    const std::vector<retrieval::RetrievalResult>& results) {
    // Holds entries only for documents with something to show, so a missing key means no
    // relationship.
    std::map<std::string, retrieval::CardRelationship> out;
    auto conn = pool.acquire();
    if (!conn) return lumeth::database_error(conn.error());
    auto session_entities = entities::entities_mentioned_in(**conn, vault_id, session_id.str(),
                                                            static_cast<std::int64_t>(kMaxSessionEntities));
    if (!session_entities) return lumeth::database_error(session_entities.error());
    // A session without entities ends here, before the statements for mentions and relations are
    // run.
    if (session_entities->empty()) return out;
    std::unordered_set<std::string> session_ids;
    for (const auto& e : *session_entities) session_ids.insert(e.entity_id);

    std::vector<std::string> doc_ids;
    for (const auto& r : results) doc_ids.push_back(r.doc_id);
    auto mentions = entities::mentions_in_documents(**conn, vault_id, doc_ids);
    if (!mentions) return lumeth::database_error(mentions.error());
    std::unordered_map<std::string, std::vector<std::string>> shared;
    for (const auto& m : *mentions) {
        // The mentions cover every entity in the result documents; only those that also occur in
        // the session count as shared.
        if (!session_ids.contains(m.entity_id)) continue;
        auto& names = shared[m.doc_id];
        // Names are compared rather than ids, so two entities with the same canonical name show up
        // once.
        if (std::find(names.begin(), names.end(), m.canonical_name) == names.end()) names.push_back(m.canonical_name);
    }

    auto relations = entities::relations_between_session_and_documents(**conn, vault_id, session_id.str(), doc_ids);
    if (!relations) return lumeth::database_error(relations.error());
    std::unordered_map<std::string, std::vector<retrieval::CardDirectRelation>> direct;
    std::unordered_map<std::string, std::set<std::string>> seen;
    for (const auto& r : *relations) {
        // The status is part of the key, so the same relation stays twice if it is once accepted
        // and once inferred. The confidence is not, so among rows that differ only there the first
        // one wins.
        const std::string key = r.from_name + "|" + r.relation_type + "|" + r.to_name + "|" + r.status;
        // The set is kept per target document, so one relation may appear on the cards of several
        // documents.
        if (!seen[r.target_doc_id].insert(key).second) continue;
        retrieval::CardDirectRelation relation{r.from_name, r.relation_type, r.to_name, r.status, std::nullopt};
        if (r.confidence) relation.confidence = static_cast<float>(*r.confidence);
        direct[r.target_doc_id].push_back(std::move(relation));
    }

    for (const auto& r : results) {
        // Copied, not moved, here and for the relations below: if the results name a document
        // twice, the second pass still finds the full list.
        std::vector<std::string> names = shared[r.doc_id];
        if (names.size() > kMaxSharedEntities) names.resize(kMaxSharedEntities);
        std::vector<retrieval::CardDirectRelation> rels = direct[r.doc_id];
        // Status outweighs confidence: an accepted relation at 0.4 comes before an inferred one at
        // 0.9. Within a status the higher confidence leads, and a missing one counts as 0. Equal
        // pairs keep the order of the rows.
        std::stable_sort(rels.begin(), rels.end(), [](const auto& a, const auto& b) {
            const int ra = status_rank(a.status), rb = status_rank(b.status);
            if (ra != rb) return ra < rb;
            return a.confidence.value_or(0.0f) > b.confidence.value_or(0.0f);
        });
        // Cutting after the sort drops the lowest-ranked relations; cutting earlier would drop
        // whichever rows came last from the database.
        if (rels.size() > kMaxDirectRelations) rels.resize(kMaxDirectRelations);
        if (names.empty() && rels.empty()) continue;
        out[r.doc_id] = retrieval::CardRelationship{std::move(names), std::move(rels)};
    }
    return out;
}

// Makes one card for each pending conflict. Both evidence references must parse, and one corrupt
// reference fails the whole call with the conflict id in the message. The coaching question is
// optional, so text that does not parse leaves it out and keeps the card.
Result<std::vector<ContextCard>, AppError> conflict_cards(db::Pool& pool, const VaultId& vault_id,
                                                          const SessionId& session_id) {
    auto pending = session_conflicts::pending_session_conflicts(pool, vault_id, session_id);
    if (!pending) return std::unexpected(AppError::internal("Failed to fetch conflicts: " + pending.error()));
    std::vector<ContextCard> cards;
    for (const auto& c : *pending) {
        const auto read_evidence = [&](const std::string& text) -> Result<retrieval::EvidenceRef, AppError> {
            auto ref = output_review::parse_evidence_ref(text);
            if (!ref)
                return std::unexpected(
                    AppError::internal("Corrupted conflict card data for " + c.conflict_id + ": " + ref.error()));
            return std::move(*ref);
        };
        retrieval::CardConflictPayload payload;
        payload.conflict_type = c.conflict_type;
        payload.evidence_a = TRY(read_evidence(c.evidence_a_json));
        payload.evidence_b = TRY(read_evidence(c.evidence_b_json));
        payload.status = "pending";
        if (c.coaching_json)
            if (auto coaching = output_review::parse_coaching_question(*c.coaching_json))
                payload.coaching = std::move(*coaching);
        ContextCard card;
        // The card id is new on every call. The stable identifier is doc_id, which holds the
        // conflict id here and not the id of a document.
        card.card_id = new_uuid_v4();
        card.result_type = "conflict";
        card.doc_id = c.conflict_id;
        card.doc_type = "conflict";
        card.title = "Potential Conflict";
        card.snippet = c.summary;
        // Conflicts are not ranked by retrieval, so the score and the evidence tier are fixed
        // values.
        card.score = 1.0f;
        card.source = "conflict";
        card.is_pinned = false;
        card.evidence_tier = "medium";
        card.evidence_tier_reason = "Conflict evidence pair";
        card.evidence_tier_version = std::string(retrieval::kEvidenceTierVersion);
        card.conflict_payload = std::move(payload);
        cards.push_back(std::move(card));
    }
    return cards;
}

// Records the recall of principle insights after the answer, on the blocking pool (here
// when there is none or it has no thread to give); its outcome is dropped.
void record_principle_card_recall(db::PoolHandle pool, BlockingPool* blocking, const UserId& user_id,
                                  const VaultId& vault_id, const SessionId& session_id, const std::string& language,
                                  std::size_t count) {
    Json metadata = Json::object();
    metadata["session_id"] = session_id.str();
    metadata["count"] = count;
    metadata["scope"] = "workspace";
    metadata["language"] = language;
    // The closure may run on another thread after this function has returned, so it owns copies of
    // the ids and its own pool handle instead of keeping references.
    std::move_only_function<void()> record = [pool = std::move(pool), user_id, vault_id,
                                              metadata = std::move(metadata)] {
        static_cast<void>(analytics::record_analytics_event(
            *pool, user_id, vault_id, analytics::AnalyticsEventType::PrincipleCardRecalled, metadata));
    };
    // A move-only function cannot be copied, so try_post is given the variable itself. The call
    // below relies on a refused post leaving it intact.
    if (blocking && blocking->try_post(record)) return;
    record();
}

}  // namespace

// Any failing step up to the conflict cards fails the whole call, with no partial list. The recall
// event is recorded only after the cards are complete, so a failed call leaves no event behind.
Result<retrieval::CardsResponse, AppError> compute_session_cards(const db::PoolHandle& pool, BlockingPool* blocking,
                                                                 const retrieval::RetrievalService& service,
                                                                 const UserId& user_id, const VaultId& vault_id,
                                                                 const SessionId& session_id,
                                                                 const SessionCardsRequest& request,
                                                                 std::stop_token stop) {
    const auto session = TRY(sessions::session_purpose_language(*pool, session_id, vault_id));
    // A session that is not found does not stop the call; it only means no purpose and the
    // language "en".
    const std::optional<std::string> purpose = session ? session->purpose : std::nullopt;
    const std::string language = session ? session->language_code : "en";
    const std::string session_text =
        TRY(retrieval::recent_session_messages(*pool, session_id.str(), vault_id.str(), kCardSessionMessages));

    // Pins from the request come first and stored pins follow without repeats. The order matters
    // because the cut to kMaxCardPins below drops from the end, so stored pins go first.
    std::vector<std::string> pinned = request.pinned_doc_ids.value_or(std::vector<std::string>{});
    for (auto& id : TRY(sessions::list_pinned_card_ids(*pool, session_id, vault_id)))
        if (std::find(pinned.begin(), pinned.end(), id) == pinned.end()) pinned.push_back(std::move(id));

    retrieval::CardsResponse response;
    // Without text or pins there is nothing to search for. The response still carries a query id,
    // so callers can rely on one in both cases.
    if (session_text.empty() && pinned.empty()) {
        response.query_id = new_uuid_v4();
        return response;
    }
    std::vector<std::string> excluded = request.excluded_doc_ids.value_or(std::vector<std::string>{});
    if (excluded.size() > kMaxCardExclusions) excluded.resize(kMaxCardExclusions);
    if (pinned.size() > kMaxCardPins) pinned.resize(kMaxCardPins);

    // With pins but no messages, a fixed phrase serves as the query so that the pinned documents
    // can still be retrieved.
    retrieval::RetrievalRequest search;
    // Ten messages of up to 100 characters each can outgrow the query limit in bytes (CJK
    // text takes three bytes a character); the query is cut at a character boundary rather
    // than refused.
    search.query = std::string(truncate_utf8_bytes(session_text.empty() ? "session context" : session_text,
                                                   retrieval::kMaxQueryBytes));
    // A requested limit of 0 becomes 1, and one above kMaxCardLimit is lowered to it.
    search.limit = std::clamp<std::size_t>(request.limit.value_or(kDefaultCardLimit), 1, kMaxCardLimit);
    search.mode = "hybrid";
    search.pinned_doc_ids = std::move(pinned);
    search.excluded_doc_ids = std::move(excluded);
    search.session_mode = purpose;
    search.user_id = user_id.str();
    search.include_memory = true;
    search.include_personal_memory = true;
    const auto results =
        TRY(retrieval::retrieve_session_context(service, pool, vault_id.str(), std::move(search), std::nullopt, stop));

    // Counted on the raw results because the number is needed only for the analytics event, not
    // for the cards.
    const auto principles = static_cast<std::size_t>(std::count_if(results.begin(), results.end(), [](const auto& r) {
        return r.note_type == "insight" && r.memory_category == "principles";
    }));
    // Without results there are no documents to relate, so the relationship queries are skipped.
    std::map<std::string, retrieval::CardRelationship> relationships;
    if (!results.empty()) relationships = TRY(card_relationships(*pool, vault_id, session_id, results));

    // Conflict cards open the list and come on top of the search limit, since that limit applies
    // only to the retrieval.
    response.cards = TRY(conflict_cards(*pool, vault_id, session_id));
    for (const auto& r : results) {
        ContextCard card = retrieval::card_from_result(r);
        // Results without an entry keep the card as card_from_result made it.
        if (auto it = relationships.find(r.doc_id); it != relationships.end()) card.relationship = it->second;
        response.cards.push_back(std::move(card));
    }
    if (principles > 0)
        record_principle_card_recall(pool, blocking, user_id, vault_id, session_id, language, principles);
    response.query_id = new_uuid_v4();
    return response;
}

// Returns documents in the order of card_ids. Ids that are unknown, deleted or in another vault
// are left out without an error, and a repeated id yields one document, so the result can be
// shorter than the request.
Result<std::vector<ReferenceDocument>, AppError> fetch_context_cards(db::Pool& pool, const VaultId& vault_id,
                                                                     const std::vector<std::string>& card_ids,
                                                                     bool long_insight) {
    if (card_ids.empty()) return std::vector<ReferenceDocument>{};
    // The cut to kMaxTurnCards happens before the SQL is built, so it also bounds the number of
    // placeholders.
    std::vector<std::string> ids(card_ids.begin(),
                                 card_ids.begin() + static_cast<std::ptrdiff_t>(std::min(card_ids.size(), kMaxTurnCards)));
    // The longer excerpt applies only to insight notes. Other notes and sources are cut to
    // kInsightSnippetChars either way.
    const std::size_t insight_chars = long_insight ? kLongInsightSnippetChars : kInsightSnippetChars;
    // Each join also tests doc_type, so a document takes its title and text only from the table of
    // its own kind, and COALESCE picks that one. A think_session has a topic as its title but no
    // text, so its snippet is empty. Only numeric constants and placeholders are spliced into the
    // text; the vault and document ids are bound.
    const std::string sql =
        "SELECT d.doc_id, d.doc_type, COALESCE(n.title, s.title, ts.topic, '') AS title, COALESCE(CASE WHEN "
        "n.doc_id IS NULL THEN NULL WHEN n.note_type = 'insight' THEN substr(n.body, 1, " +
        std::to_string(insight_chars) + ") ELSE substr(n.body, 1, " + std::to_string(kInsightSnippetChars) +
        ") END, substr(s.description, 1, " + std::to_string(kInsightSnippetChars) +
        "), '') AS snippet FROM document d LEFT JOIN note n ON n.doc_id = d.doc_id AND d.doc_type = 'note' LEFT JOIN "
        "source s ON s.doc_id = d.doc_id AND d.doc_type = 'source' LEFT JOIN think_session ts ON ts.doc_id = "
        "d.doc_id AND d.doc_type = 'think_session' WHERE d.vault_id = ? AND d.doc_id IN (" +
        db::placeholders(ids.size()) + ") AND d.deleted_at IS NULL";
    auto conn = pool.acquire();
    if (!conn) return lumeth::internal_error("Failed to fetch context cards: ", conn.error());
    // The text varies with the number of ids and the excerpt length, so caching it would fill the
    // statement cache with variants.
    auto stmt = (*conn)->prepare_uncached(sql);
    if (!stmt) return lumeth::internal_error("Failed to fetch context cards: ", stmt.error());
    // SQLite numbers parameters from 1. The vault id has to be bound first, because its
    // placeholder stands before the IN list.
    int index = 1;
    stmt->bind(index++, vault_id.str());
    for (const auto& id : ids) stmt->bind(index++, id);
    std::unordered_map<std::string, ReferenceDocument> rows;
    while (true) {
        auto row = stmt->step();
        if (!row) return lumeth::internal_error("Failed to fetch context cards: ", row.error());
        // A step that succeeds without a row marks the end of the results; a failed step has
        // already returned above.
        if (!*row) break;
        // The column numbers follow the SELECT list: id, type, title, snippet. Changing that list
        // means changing this line too.
        ReferenceDocument doc{stmt->text(0), stmt->text(1), stmt->text(2), stmt->text(3)};
        if (doc.doc_type == "note") doc.content = notes::note_body_excerpt(doc.content);  // the text, not the markup
        rows.emplace(doc.doc_id, std::move(doc));
    }
    std::vector<ReferenceDocument> out;
    // An IN list does not fix the order of the rows, so the requested order is restored by walking
    // the ids.
    for (const auto& id : ids) {
        auto it = rows.find(id);
        if (it == rows.end()) continue;
        out.push_back(std::move(it->second));
        // Erasing the entry makes a repeated id find nothing; otherwise it would add a document
        // whose strings were already moved out.
        rows.erase(it);
    }
    return out;
}

}  // namespace lumeth::session_turn
