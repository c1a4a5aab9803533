/*
 * Expands a user's query into five sub-questions, searches the vault for each and builds cards and
 * a stored snapshot from what is found. thought_expansion drives the steps in order: check the
 * input, load session context, ask the model, search, walk the entity graph from the hits, build
 * cards, save the snapshot. Each step feeds the next, and the perspective label is the key that
 * ties sub-queries, hits and cards together. An unusable model answer falls back to template
 * questions, while a failed model call, search or graph read ends the request with an error.
 */
#include "lumeth/backend/services/thought_expansion/expansion.h"

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <set>
#include <system_error>

#include "lumeth/backend/services/entities/graph_walks.h"
#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/retrieval/chunk_search.h"
#include "lumeth/backend/services/sessions/assumptions.h"
#include "lumeth/backend/services/sessions/excerpt.h"
#include "lumeth/backend/services/thinking_text.h"
#include "lumeth/backend/services/trust/opinion_digest.h"
#include "lumeth/backend/services/trust/opinion_profile.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::thought_expansion {
namespace {

using session_snapshot::ExpansionEvidence;
using session_snapshot::SubQuery;

constexpr std::size_t kPromptMessages = 10;
constexpr std::int64_t kEvidencePerPerspective = 6;
constexpr std::size_t kSnippetChars = 260;
constexpr std::size_t kSeedDocsPerPerspective = 3;
constexpr std::int64_t kSeedEntities = 6;
constexpr std::size_t kMaxRelations = 30;
constexpr std::size_t kSnapshotEvidence = 8;
constexpr std::size_t kDigestItems = 20;
constexpr std::size_t kInfluenceItems = 3;

struct Perspective {
    std::string_view label;
    std::string_view before;  // the template around the query
    std::string_view after;
};
// The labels are keys as well as text: perspective_cards looks hits up under these same lower-case
// words, so renaming one here alone would make its hits vanish from the cards. The order here is
// the order of the sub-queries in the response.
constexpr std::array<Perspective, 5> kPerspectives = {{
    {"clarify", "What exactly does '", "' mean in this session context?"},
    {"compare", "What are comparable cases or analogies for '", "' ?"},
    {"contradict", "What evidence could challenge '", "' ?"},
    {"cause", "What causes, enables, or blocks '", "' ?"},
    {"adjacent", "What adjacent cross-domain ideas can inform '", "' ?"},
}};

// The perspective names are in capitals here while the labels are lower case; sub_queries_from
// lowers the model's answer before matching. The JSON shape in the last line has to agree with
// ParsedSubQueries.
constexpr const char* kSystemPrompt =
    "You are a thought expansion assistant. Given a user's query and their session context,\n"
    "decompose it into exactly 5 sub-questions, one for each perspective:\n"
    "1. CLARIFY: Refine or disambiguate the core question\n"
    "2. COMPARE: Find analogies, parallels, or contrasts\n"
    "3. CONTRADICT: Identify potential counter-evidence or blind spots\n"
    "4. CAUSE: Explore causal chains, enablers, and blockers\n"
    "5. ADJACENT: Connect to ideas from different domains\n"
    "\n"
    "Consider the user's principles and beliefs when framing questions.\n"
    "\n"
    "Return as JSON: {\"sub_queries\": [{\"perspective\": \"...\", \"query_text\": \"...\"}]}\n";

// One entry of the model's JSON answer. The field names are those the system prompt asks for.
struct ParsedSubQuery {
    std::string perspective;
    std::string query_text;
};
LUMETH_RECORD(ParsedSubQuery, perspective, query_text)
struct ParsedSubQueries {
    std::vector<ParsedSubQuery> sub_queries;
};
LUMETH_RECORD(ParsedSubQueries, sub_queries)

std::string join_lines(const std::vector<std::string>& lines, std::string_view empty) {
    // The placeholder keeps a section of the prompt from being blank when there is nothing to
    // list.
    if (lines.empty()) return std::string(empty);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Takes the first n statements. The profile lists are newest first, so these are the most recent
// ones.
std::vector<std::string> statements(const std::vector<trust::OpinionProfileEntry>& entries, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < entries.size() && i < n; ++i) out.push_back(entries[i].statement);
    return out;
}

std::string user_text(const std::string& query, const std::string& topic, const std::string& purpose,
                      const std::string& messages, const std::string& pinned, const std::string& opinion) {
    return "User Query:\n" + query + "\n\nSession Topic: " + topic + "\nSession Purpose: " + purpose +
           "\n\nRecent Messages:\n" + messages + "\n\nPinned Assumptions:\n" + pinned + "\n\nOpinion Profile:\n" +
           opinion + "\n\nReturn valid JSON only.";
}

// The sub-query text of each perspective: the model's, else the template.
std::vector<SubQuery> sub_queries_from(const std::string& answer, const std::string& query) {
    // Collects the model's questions by label. If a label comes twice the later non-blank text
    // wins, and a label outside the five is stored but not read.
    std::map<std::string, std::string> by_label;
    if (auto parsed = thinking::read_model_answer<ParsedSubQueries>(answer)) {
        for (const auto& entry : parsed->sub_queries) {
            const std::string text(trim_white_space(entry.query_text));
            // A blank question is skipped so that it cannot replace the template or an earlier
            // usable text.
            if (text.empty()) continue;
            by_label[ascii_lower(trim_white_space(entry.perspective))] = text;
        }
    }
    std::vector<SubQuery> out;
    // Walking the fixed table, not the answer, gives five sub-queries in a fixed order whatever
    // the model returned. For the query "entropy" without a model text, the clarify entry becomes
    // "What exactly does 'entropy' mean in this session context?".
    for (const auto& p : kPerspectives) {
        auto it = by_label.find(std::string(p.label));
        std::string text = it != by_label.end() ? it->second : std::string(p.before) + query + std::string(p.after);
        // The zero is the result count, which thought_expansion fills in after the searches.
        out.push_back(SubQuery{std::string(p.label), std::move(text), 0});
    }
    return out;
}

Result<std::vector<ExpansionEvidence>, std::string> search_perspective(db::Pool& pool, const VaultId& vault_id,
                                                                       const std::string& text) {
    const std::string match = fts_or_query(text);
    std::vector<ExpansionEvidence> items;
    // Text made up of punctuation or single ASCII letters leaves no search terms. That counts as
    // no hits, not as an error, and no connection is taken.
    if (match.empty()) return items;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().message);
    auto rows = retrieval::best_chunk_matches(**conn, vault_id, match, kEvidencePerPerspective);
    if (!rows) return std::unexpected(rows.error().message);
    // The rows are not used again, so their strings are moved; the body is cut to a snippet of at
    // most 260 characters.
    for (auto& row : *rows)
        items.push_back(ExpansionEvidence{std::move(row.doc_id), std::move(row.doc_type), std::move(row.title),
                                          std::string(take_chars(row.body, kSnippetChars)), std::move(row.chunk_id)});
    return items;
}

// The five searches run together, each on its own pooled connection; where no thread can
// be started a search runs in the calling thread.
Result<EvidenceByPerspective, AppError> search_all(const db::PoolHandle& pool, const VaultId& vault_id,
                                                   const std::vector<SubQuery>& sub_queries) {
    using Found = Result<std::vector<ExpansionEvidence>, std::string>;
    std::vector<std::future<Found>> running;
    // Holds results of searches that ran in the calling thread. Both vectors are indexed by
    // sub-query.
    std::vector<std::optional<Found>> done(sub_queries.size());
    for (std::size_t i = 0; i < sub_queries.size(); ++i) {
        try {
            // The task captures its own copies of the pool handle, vault id and text, so it holds
            // no reference to this function's variables.
            running.push_back(std::async(std::launch::async, [pool, vault_id, text = sub_queries[i].query_text] {
                return search_perspective(*pool, vault_id, text);
            }));
        } catch (const std::system_error&) {
            // An empty future fills the slot so that running[i] still belongs to sub_queries[i].
            // Without it the later futures would shift down by one and hits would be filed under
            // the wrong perspective.
            running.emplace_back();
            done[i] = search_perspective(*pool, vault_id, sub_queries[i].query_text);
        }
    }
    EvidenceByPerspective found;
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < sub_queries.size(); ++i) {
        // The done slot has to be tested first, because get() must not be called on the empty
        // future beside it.
        Found result = done[i] ? std::move(*done[i]) : running[i].get();
        if (!result) {
            // The loop goes on after a failure and collects the remaining searches. The error
            // reported is the first in sub-query order, not the first to happen.
            if (!failure) failure = std::move(result).error();
            continue;
        }
        found[sub_queries[i].perspective] = std::move(*result);
    }
    // One failed search fails the whole step, so a caller never mistakes an error for a
    // perspective without hits.
    if (failure) return std::unexpected(AppError::internal("Search error: " + *failure));
    return found;
}

// Finds graph relations near the search hits: top hits give documents, the documents give seed
// entities, and the walk starts from those entities.
Result<std::vector<ExpansionRelation>, AppError> walk_from_hits(db::Pool& pool, const VaultId& vault_id,
                                                                 const EvidenceByPerspective& found,
                                                                 std::uint32_t hops) {
    std::set<std::string> doc_set;
    // The limit counts hits, not documents, so hits on A, A, B and C add A and B. The set also
    // drops documents shared between perspectives, which leaves at most 5 * 3 = 15.
    for (const auto& [label, items] : found)
        for (std::size_t i = 0; i < items.size() && i < kSeedDocsPerPerspective; ++i) doc_set.insert(items[i].doc_id);
    std::vector<ExpansionRelation> relations;
    // No hits means no seeds, so the walk is skipped without taking a connection.
    if (doc_set.empty()) return relations;
    auto conn = pool.acquire();
    if (!conn) return database_error(conn.error());
    const std::vector<std::string> docs(doc_set.begin(), doc_set.end());
    auto seeds = entities::most_mentioned_in_documents(**conn, vault_id, docs, kSeedEntities);
    if (!seeds) return database_error(seeds.error());
    auto walked = entities::walk_relations(**conn, vault_id, *seeds, hops, kMaxRelations);
    if (!walked) return database_error(walked.error());
    for (auto& r : *walked)
        relations.push_back(ExpansionRelation{std::move(r.from_name), std::move(r.relation_type), std::move(r.to_name),
                                              std::move(r.relation_id), std::move(r.evidence_quote)});
    return relations;
}

// Counts the session's messages for the snapshot. Each failure, and a count that does not fit 32
// bits, gives 0, so the count cannot fail an expansion that has otherwise succeeded.
std::int32_t message_count(db::Pool& pool, const SessionId& session_id) {
    auto conn = pool.acquire();
    if (!conn) return 0;
    auto count = sessions::count_session_messages(**conn, session_id);
    if (!count || *count < 0 || *count > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(*count);
}

}  // namespace

// Turns free text into a full-text match expression of quoted words joined by OR, so a chunk can
// match on a single word. "What's foo-bar?" becomes "Whats" OR "foo-bar", with the quotes as part
// of the result.
std::string fts_or_query(std::string_view text) {
    std::u32string kept;
    // Other characters are removed, not replaced by a space, so the parts around them join up.
    // Double quotes go too, which means a word cannot end its own quoting below.
    for (char32_t c : thinking::code_points(text))
        if (thinking::is_alphabetic(c) || thinking::is_numeric(c) || thinking::is_white_space(c) || c == U'-' ||
            c == U'_')
            kept.push_back(c);
    std::string out;
    for (const auto& piece : thinking::split_white_space(thinking::to_utf8(kept))) {
        // The size is in UTF-8 bytes: a single ASCII letter or digit is dropped, while a single
        // letter outside ASCII takes at least two bytes and stays.
        if (piece.size() < 2) continue;
        if (!out.empty()) out += " OR ";
        // Quoting makes words such as NOT, and the hyphen, count as text and not as query
        // operators.
        out += "\"" + piece + "\"";
    }
    return out;
}

Result<ThoughtExpansionResult, AppError> thought_expansion(const db::PoolHandle& pool, const llm::LlmRouter& router,
                                                          const VaultId& vault_id, const UserId& user_id,
                                                          const SessionId& session_id, const ExpandThoughtInput& input,
                                                          std::stop_token stop) {
    // The input is checked before the database or the model is touched. The length limit applies
    // to the trimmed query and counts characters, not bytes.
    const std::string query(trim_white_space(input.query));
    if (query.empty()) return std::unexpected(AppError::bad_request("query is required"));
    if (char_count(query) > kMaxQueryChars)
        return std::unexpected(AppError::bad_request("query too long (max 5000 chars)"));
    // Missing means 2 hops and other values are forced into 1 to 3, so 0 becomes 1 and 9 becomes
    // 3.
    const std::uint32_t hops =
        input.max_hops ? static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*input.max_hops, 1, 3)) : 2;
    const bool with_opinion = input.include_opinion.value_or(true);

    const auto excerpt = TRY(sessions::load_session_excerpt(*pool, vault_id, session_id));
    const auto pinned = TRY(sessions::list_pinned_assumptions(*pool, vault_id, session_id));
    std::optional<trust::OpinionProfile> profile;
    // No scope and no project are given, so the profile covers the user's claims in this vault
    // across both.
    if (with_opinion) profile = TRY(trust::build_opinion_profile(*pool, vault_id, user_id, std::nullopt, std::nullopt));

    std::vector<std::string> message_lines;
    const auto& messages = excerpt.messages;
    // Starts at the last ten messages: with 14 the loop begins at index 4. The test comes before
    // the subtraction because the sizes are unsigned and 3 - 10 would wrap to a huge index.
    for (std::size_t i = messages.size() > kPromptMessages ? messages.size() - kPromptMessages : 0;
         i < messages.size(); ++i)
        message_lines.push_back(
            "- " + llm::sanitize_role_labels(llm::sanitize_prompt_line(
                       "[" + messages[i].role + "] " + messages[i].content, 240)));
    std::vector<std::string> pinned_lines;
    for (const auto& assumption : pinned) pinned_lines.push_back("- " + llm::sanitize_prompt_line(assumption.text, 400));
    // The prompt states that the profile is switched off, which differs from a profile that exists
    // but has empty lists.
    std::string opinion = "(opinion profile disabled)";
    if (profile)
        opinion = trust::format_opinion_digest(trust::OpinionDigest{statements(profile->principles, kDigestItems),
                                                                    statements(profile->beliefs, kDigestItems),
                                                                    statements(profile->preferences, kDigestItems)});
    // The sanitized query goes to the model alone. The template questions, the result and the
    // query hash use the trimmed original.
    const std::string prompt = user_text(llm::sanitize_prompt_line(query, 1000),
                                         llm::sanitize_prompt_line(excerpt.topic, 240),
                                         llm::sanitize_prompt_line(excerpt.purpose, 64),
                                         join_lines(message_lines, "(none)"), join_lines(pinned_lines, "(none)"), opinion);
    auto answer = thinking::structured_call(router, user_id, kSystemPrompt, prompt, 900, 0.2f, std::move(stop));
    // A failed call ends the request here. An answer that arrives but cannot be read does not,
    // because sub_queries_from then uses the templates.
    if (!answer) return std::unexpected(services::app_error_from_llm(answer.error()));

    ThoughtExpansionResult result;
    result.session_id = session_id.str();
    result.query = query;
    result.sub_queries = sub_queries_from(*answer, query);
    const auto found = TRY(search_all(pool, vault_id, result.sub_queries));
    // Counts are filled in on the result before the snapshot copies the sub-queries, so both carry
    // the same numbers.
    for (auto& sub : result.sub_queries) {
        auto it = found.find(sub.perspective);
        sub.result_count = it == found.end() ? 0 : it->second.size();
    }
    const auto relations = TRY(walk_from_hits(*pool, vault_id, found, hops));
    result.cards = perspective_cards(found, relations, profile);
    if (profile)
        result.opinion_influence = session_snapshot::OpinionInfluence{statements(profile->principles, kInfluenceItems),
                                                                      statements(profile->preferences, kInfluenceItems)};

    session_snapshot::ReasoningSnapshot snapshot;
    snapshot.session_id = result.session_id;
    snapshot.sub_queries = result.sub_queries;
    for (const auto& card : result.cards) {
        // Evidence is taken in card order until eight items are held. Full supporting and
        // contradictory cards use 4 + 4 = 8, and later cards then add none.
        for (const auto& item : card.evidence)
            if (snapshot.top_evidence.size() < kSnapshotEvidence) snapshot.top_evidence.push_back(item);
        // These two card types mark something in dispute, so their descriptions become the
        // snapshot's tensions.
        if (card.card_type == PerspectiveCardType::ContradictoryEvidence ||
            card.card_type == PerspectiveCardType::UnresolvedAssumption)
            snapshot.tensions.push_back(card.description);
        if (card.card_type == PerspectiveCardType::UnresolvedAssumption)
            snapshot.open_assumptions.push_back(card.title);
    }
    for (const auto& sub : result.sub_queries) snapshot.candidate_thesis_hints.push_back(sub.query_text);
    snapshot.opinion_influence = result.opinion_influence;
    snapshot.message_count = message_count(*pool, session_id);
    snapshot.expansion_query_hash = session_snapshot::compute_query_hash(query);
    snapshot.generated_at = now_rfc3339();
    // The snapshot is a cache: a failed save leaves the previous one and is not reported.
    static_cast<void>(session_snapshot::save_reasoning_snapshot(*pool, snapshot));

    // Read again after the save, so this time can differ from the snapshot's generated_at.
    result.generated_at = now_rfc3339();
    return result;
}

// Builds the response body from the finished result; the cards go through perspective_card_json,
// which leaves out their unset optional fields.
Json expansion_response_json(const ThoughtExpansionResult& result) {
    Json j = Json::object();
    j["session_id"] = result.session_id;
    j["query"] = result.query;
    j["sub_queries"] = encode_json(result.sub_queries);
    Json cards = Json::array();
    for (const auto& card : result.cards) cards.push_back(perspective_card_json(card));
    j["cards"] = std::move(cards);
    session_snapshot::write_opinion_influence_field(j, result.opinion_influence);
    j["generated_at"] = result.generated_at;
    return j;
}

}  // namespace lumeth::thought_expansion
