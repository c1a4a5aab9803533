/*
 * Answers a question from one chosen perspective: an entity, a kind of claim or the user's opinion
 * profile. The codec turns the request's tagged JSON into an anchor, and the anchor's kind selects
 * a collector that returns a label and a capped list of evidence. That list is numbered into a
 * prompt, and the model's JSON reply is read back into the response. Evidence is gathered before
 * the model is called, and an empty list skips the call. A reply that cannot be parsed still gives
 * a response with the evidence, while a failed call gives an error.
 */
#include "lumeth/backend/services/perspective_interview/interview.h"

#include <algorithm>

#include "lumeth/backend/services/claims/read.h"
#include "lumeth/backend/services/entities/graph_reads.h"
#include "lumeth/backend/services/entities/graph_walks.h"
#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/sessions/store.h"
#include "lumeth/backend/services/thinking_text.h"
#include "lumeth/backend/services/trust/opinion_profile.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth {

using perspective_interview::PerspectiveAnchor;

// The tag selects both the kind and the one member of data that is copied into value. For example
// {"type":"entity_by_name","data":{"name":"Lisbon"}} gives EntityByName with the value Lisbon.
// Members other than the expected ones are ignored.
Result<PerspectiveAnchor, std::string> JsonCodec<PerspectiveAnchor>::decode(const Json& j, const DecodeContext& ctx) {
    if (!j.is_object()) return std::unexpected(json_detail::invalid_type(j, "internally tagged enum PerspectiveAnchor"));
    // Repeats are looked up by JSON pointer in the set that the context may carry. With the
    // context at /perspective, a second tag is found under /perspective/type. Without a set
    // nothing counts as repeated.
    auto repeated = [&](const std::string& pointer) { return ctx.duplicates && ctx.duplicates->count(pointer); };
    if (repeated(ctx.pointer + "/type")) return std::unexpected(std::string("duplicate field `type`"));
    if (repeated(ctx.pointer + "/data")) return std::unexpected(std::string("duplicate field `data`"));
    auto type = j.find("type");
    if (type == j.end()) return std::unexpected(std::string("missing field `type`"));
    if (!type->is_string()) return std::unexpected(json_detail::invalid_type(*type, "a string"));
    const std::string tag = type->get<std::string>();
    PerspectiveAnchor anchor;
    // Stays empty for opinion_profile alone, and that emptiness is what later marks the variant
    // without data.
    std::string field;
    if (tag == "entity") {
        anchor.kind = PerspectiveAnchor::Kind::Entity;
        field = "entity_id";
    } else if (tag == "entity_by_name") {
        anchor.kind = PerspectiveAnchor::Kind::EntityByName;
        field = "name";
    } else if (tag == "claim_cluster") {
        anchor.kind = PerspectiveAnchor::Kind::ClaimCluster;
        field = "claim_kind";
    } else if (tag == "opinion_profile") {
        anchor.kind = PerspectiveAnchor::Kind::OpinionProfile;
    } else {
        return std::unexpected("unknown variant `" + tag +
                               "`, expected one of `entity`, `entity_by_name`, `claim_cluster`, `opinion_profile`");
    }
    auto data = j.find("data");
    if (field.empty()) {
        // Missing data and null are both accepted for this variant, but an object is refused, even
        // an empty one.
        if (data != j.end() && !data->is_null())
            return std::unexpected(json_detail::invalid_type(*data, "unit variant OpinionProfile"));
        return anchor;
    }
    if (data == j.end()) return std::unexpected(std::string("missing field `data`"));
    if (!data->is_object()) return std::unexpected(json_detail::invalid_type(*data, "struct variant"));
    if (repeated(ctx.pointer + "/data/" + field)) return std::unexpected("duplicate field `" + field + "`");
    auto value = data->find(field);
    if (value == data->end()) return std::unexpected("missing field `" + field + "`");
    if (!value->is_string()) return std::unexpected(json_detail::invalid_type(*value, "a string"));
    // The text is kept as sent, with no trimming and no test for emptiness. The name lookup trims
    // it later for itself.
    anchor.value = value->get<std::string>();
    return anchor;
}

// The reverse of decode: the member name under data must match the one decode expects for the same
// tag, or an encoded anchor could not be read back.
Json JsonCodec<PerspectiveAnchor>::encode(const PerspectiveAnchor& anchor) {
    switch (anchor.kind) {
        case PerspectiveAnchor::Kind::Entity: return Json{{"type", "entity"}, {"data", {{"entity_id", anchor.value}}}};
        case PerspectiveAnchor::Kind::EntityByName:
            return Json{{"type", "entity_by_name"}, {"data", {{"name", anchor.value}}}};
        case PerspectiveAnchor::Kind::ClaimCluster:
            return Json{{"type", "claim_cluster"}, {"data", {{"claim_kind", anchor.value}}}};
        // Leaves the switch for the final return, which writes no data member; decode accepts that
        // form.
        case PerspectiveAnchor::Kind::OpinionProfile: break;
    }
    return Json{{"type", "opinion_profile"}};
}

}  // namespace lumeth

namespace lumeth::perspective_interview {
namespace {

constexpr const char* kSystemMessage = "You are synthesizing a perspective-based answer for a knowledge query.";
constexpr const char* kNoEvidence = "No relevant evidence found in the knowledge base for this perspective.";

// The shape of the model's reply. Its members carry the names that the prompt in user_message asks
// for, so the two must change together. A reply without caveats ends up with an empty list in the
// response.
struct InterviewSynthesis {
    std::string answer;
    std::string confidence;
    std::optional<std::vector<std::string>> caveats;
};
LUMETH_RECORD(InterviewSynthesis, answer, confidence, caveats)

Result<db::PooledConnection, AppError> connection(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return database_error(conn.error());
    return std::move(*conn);
}

// Turns an empty document title into no title, so that the prompt shows (untitled) for it and not
// an empty field.
std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Makes at most one evidence item per claim row. The source type and the source id fall back
// separately to "claim" and the claim's own id when the row has no evidence source.
Result<std::pair<std::string, std::vector<InterviewEvidence>>, AppError> claim_cluster_evidence(
    db::Pool& pool, const VaultId& vault_id, const UserId& user_id, const std::string& kind, std::int64_t limit) {
    auto rows = TRY(claims::claims_of_kind_with_first_evidence(pool, vault_id, user_id, kind, limit));
    std::vector<InterviewEvidence> items;
    for (const auto& row : rows) {
        if (static_cast<std::int64_t>(items.size()) >= limit) break;
        // The statement stands in for a missing snippet only. A snippet made of white space is
        // present, so it trims to nothing and the row is skipped.
        const std::string quote(trim_white_space(row.snippet_text ? *row.snippet_text : row.statement));
        if (quote.empty()) continue;
        items.push_back(InterviewEvidence{row.evidence_source_type.value_or("claim"),
                                          row.evidence_source_id.value_or(row.claim_id), quote, std::nullopt,
                                          "This " + kind + " claim contributes to the requested cluster"});
    }
    return std::pair{"From your " + kind + " claims", std::move(items)};
}

// Fills the list in a fixed order: principles, then beliefs, then preferences. With a limit of 5,
// four principles and three beliefs, the result is four principles, one belief and no preference.
Result<std::pair<std::string, std::vector<InterviewEvidence>>, AppError> opinion_profile_evidence(
    db::Pool& pool, const VaultId& vault_id, const UserId& user_id, std::int64_t limit) {
    const auto profile = TRY(trust::build_opinion_profile(pool, vault_id, user_id, std::nullopt, std::nullopt));
    std::vector<InterviewEvidence> items;
    for (const auto* list : {&profile.principles, &profile.beliefs, &profile.preferences}) {
        for (const auto& entry : *list) {
            // This leaves the inner loop only. The outer loop still visits the remaining lists,
            // but each of them stops at this same test on its first entry.
            if (static_cast<std::int64_t>(items.size()) >= limit) break;
            const std::string statement(trim_white_space(entry.statement));
            if (statement.empty()) continue;
            items.push_back(
                InterviewEvidence{"claim", entry.claim_id, statement, std::nullopt, "From your opinion profile item"});
        }
    }
    return std::pair{std::string("From your opinion profile (principles + beliefs + preferences)"), std::move(items)};
}

// Builds the prompt with the evidence numbered from 1, so a citation [2] in the answer means the
// second element of the response's evidence. The list must therefore keep its order between this
// call and the response. Each inserted text passes through a prompt_guard helper with its own
// limit, such as 600 for a quote and 240 for a relevance note. These limits shape the prompt
// alone; the response keeps the quotes as collected.
std::string user_message(const std::string& label, const std::string& question,
                         const std::vector<InterviewEvidence>& evidence) {
    std::string blocks;
    for (std::size_t i = 0; i < evidence.size(); ++i) {
        const auto& item = evidence[i];
        if (i) blocks += "\n\n";
        blocks += "[" + std::to_string(i + 1) + "] source_type=" + llm::sanitize_prompt_attribute(item.source_type, 32) +
                  "; source_id=" + llm::sanitize_prompt_attribute(item.source_id, 64) +
                  "; title=" + llm::sanitize_prompt_line(item.doc_title.value_or("(untitled)"), 160) + "\nQUOTE: \"" +
                  llm::break_delimiter_runs(item.quoted_text, 600) + "\"\nRELEVANCE: " +
                  llm::sanitize_prompt_line(item.relevance_note, 240);
    }
    return "Perspective: " + llm::sanitize_prompt_line(label, 200) + "\nQuestion: " +
           llm::sanitize_prompt_line(question, 1000) +
           "\n\nAvailable evidence from the knowledge base:\n" + blocks +
           "\n\nRULES:\n"
           "- Answer ONLY from the provided evidence. Do NOT use your own knowledge.\n"
           "- If evidence is insufficient to answer the question, say so explicitly.\n"
           "- Every claim you make must reference a specific piece of evidence by number [1], [2], etc.\n"
           "- Identify what is NOT known or uncertain.\n"
           "\n"
           "Respond with JSON:\n"
           "{\n"
           "  \"answer\": \"...\",\n"
           "  \"confidence\": \"high|medium|low|insufficient_evidence\",\n"
           "  \"caveats\": [\"...\", \"...\"]\n"
           "}";
}

}  // namespace

// Collects mentions first and then relations, each in the order its query returned them. An entity
// that is not in the vault is a not-found error, whereas an entity without mentions or relations
// gives a label and an empty list.
Result<std::pair<std::string, std::vector<InterviewEvidence>>, AppError> collect_entity_evidence(
    db::Pool& pool, const VaultId& vault_id, const std::string& entity_id, std::int64_t limit) {
    auto conn = TRY(connection(pool));
    auto entity = entities::find_vault_entity(*conn, vault_id, entity_id);
    if (!entity) return database_error(entity.error());
    if (!*entity) return std::unexpected(AppError::not_found("Entity '" + entity_id + "' not found"));
    const std::string name = (*entity)->canonical_name;
    std::vector<InterviewEvidence> items;
    // Captures the list by reference, so both loops share one budget. With a limit of 10 and seven
    // mentions taken, at most three relations can follow.
    auto full = [&] { return static_cast<std::int64_t>(items.size()) >= limit; };

    auto mentions = entities::entity_mention_quotes(*conn, vault_id, entity_id, limit);
    if (!mentions) return database_error(mentions.error());
    for (const auto& m : *mentions) {
        if (full()) break;
        const std::string quote(trim_white_space(m.quoted_text));
        if (quote.empty()) continue;
        // The anchor quote decides only the source type and the relevance note. The quoted text is
        // the same field in both cases.
        const bool anchored = m.anchor_quote && !is_blank(*m.anchor_quote);
        items.push_back(InterviewEvidence{
            anchored ? "entity_mention" : "mention_chunk", m.mention_id, quote, non_empty(trim_white_space(m.doc_title)),
            anchored ? "This quote mentions '" + name + "' in " + m.doc_type + " document " + m.doc_id
                     : std::string("Entity mentioned in this document chunk")});
    }
    auto relations = entities::entity_relation_quotes(*conn, vault_id, entity_id, limit);
    if (!relations) return database_error(relations.error());
    for (const auto& r : *relations) {
        if (full()) break;
        // Missing and blank quotes both become empty here. Unlike a mention without text, such a
        // relation is kept: its edge is written out, for example "[Relation] A uses B", and the
        // type relation_inferred tells readers that this is not a quotation.
        const std::string quote(r.evidence_quote ? trim_white_space(*r.evidence_quote) : std::string_view());
        if (!quote.empty())
            items.push_back(InterviewEvidence{"relation", r.relation_id, quote, std::nullopt,
                                              "This relation connects '" + r.from_name + "' and '" + r.to_name +
                                                  "' via '" + r.relation_type + "'"});
        else
            items.push_back(InterviewEvidence{"relation_inferred", r.relation_id,
                                              "[Relation] " + r.from_name + " " + r.relation_type + " " + r.to_name,
                                              std::nullopt,
                                              "Inferred from knowledge graph edge \u2014 no direct quote available"});
    }
    return std::pair{"From '" + name + "' perspective (KG entity)", std::move(items)};
}

// Runs the cheap checks first, so a blank question, an overlong one or an unknown session fails
// before any evidence is read or the model is called.
Result<InterviewResponse, AppError> run_perspective_interview(const db::PoolHandle& pool, const VaultId& vault_id,
                                                              const UserId& user_id, const std::string& session_id,
                                                              const InterviewRequest& request,
                                                              const llm::LlmRouter& router, std::stop_token stop) {
    // Trimming comes before both tests, so outer white space does not count towards the length.
    // The trimmed text is also what the prompt and the response carry.
    const std::string question(trim_white_space(request.question));
    if (question.empty()) return std::unexpected(AppError::bad_request("question is required"));
    if (char_count(question) > kMaxQuestionChars)
        return std::unexpected(AppError::bad_request("question too long (max 2000 chars)"));
    {
        // The block gives this connection back before the collectors acquire their own, so that
        // one request does not hold two at once.
        auto conn = TRY(connection(*pool));
        if (!TRY(sessions::live_session_exists(*conn, vault_id, session_id)))
            return std::unexpected(AppError::not_found("Session not found: " + session_id));
    }
    // A request for 0 is raised to 1, one above kMaxEvidence is cut down to it, and an absent
    // value takes the default. The collectors can thus rely on a limit of at least 1.
    const auto limit = static_cast<std::int64_t>(
        request.max_evidence ? std::clamp<std::uint64_t>(*request.max_evidence, 1, kMaxEvidence) : kDefaultEvidence);

    const auto& anchor = request.perspective;
    std::pair<std::string, std::vector<InterviewEvidence>> gathered;
    switch (anchor.kind) {
        case PerspectiveAnchor::Kind::Entity:
            gathered = TRY(collect_entity_evidence(*pool, vault_id, anchor.value, limit));
            break;
        case PerspectiveAnchor::Kind::EntityByName: {
            // Declared outside the block below so that the id outlives the connection, which is
            // returned before collect_entity_evidence takes another.
            std::string id;
            {
                auto conn = TRY(connection(*pool));
                // The wildcards let the name match anywhere: " graph " becomes %graph%. A match
                // supplies just the id, and from there the path is the same as for an entity given
                // by id.
                const std::string pattern = "%" + std::string(trim_white_space(anchor.value)) + "%";
                auto found = entities::entity_like(*conn, vault_id, pattern);
                if (!found) return database_error(found.error());
                if (!*found)
                    return std::unexpected(AppError::not_found("No entity found matching name '" + anchor.value + "'"));
                id = (*found)->entity_id;
            }
            gathered = TRY(collect_entity_evidence(*pool, vault_id, id, limit));
            break;
        }
        case PerspectiveAnchor::Kind::ClaimCluster:
            gathered = TRY(claim_cluster_evidence(*pool, vault_id, user_id, anchor.value, limit));
            break;
        case PerspectiveAnchor::Kind::OpinionProfile:
            gathered = TRY(opinion_profile_evidence(*pool, vault_id, user_id, limit));
            break;
    }

    InterviewResponse response;
    response.session_id = session_id;
    response.question = question;
    // The label and the evidence move into the response here, so the code below must read them
    // from there and no longer from gathered.
    response.perspective_label = std::move(gathered.first);
    response.evidence = std::move(gathered.second);
    // Without evidence there is nothing to cite, so the fixed answer is returned as a success and
    // the router is not used.
    if (response.evidence.empty()) {
        response.answer = kNoEvidence;
        response.confidence = "insufficient_evidence";
    } else {
        auto answer = thinking::structured_call(router, user_id, kSystemMessage,
                                                user_message(response.perspective_label, question, response.evidence),
                                                600, 0.2f, std::move(stop));
        // A failed call ends the request with an error, and the evidence gathered so far is not
        // returned.
        if (!answer) return std::unexpected(services::app_error_from_llm(answer.error()));
        if (auto synthesis = thinking::read_model_answer<InterviewSynthesis>(trim_white_space(*answer))) {
            response.answer = std::move(synthesis->answer);
            // Letter case and outer white space are forgiven, so " High " counts as "high". A word
            // outside the four known values, such as "certain", is reported as "low".
            const std::string confidence = ascii_lower(trim_white_space(synthesis->confidence));
            const bool known = confidence == "high" || confidence == "medium" || confidence == "low" ||
                               confidence == "insufficient_evidence";
            response.confidence = known ? confidence : "low";
            response.caveats = synthesis->caveats.value_or(std::vector<std::string>{});
        } else {
            // The evidence is already in the response, so an unreadable reply still leaves the
            // caller something to use. The confidence equals that of the empty case; the caveat
            // and the evidence list tell the two apart.
            response.answer =
                "Unable to synthesize a structured answer from the available evidence. Please review the evidence "
                "directly.";
            response.confidence = "insufficient_evidence";
            response.caveats = {"LLM response could not be parsed as structured JSON. Raw evidence is still provided."};
        }
    }
    response.generated_at = now_rfc3339();
    return response;
}

}  // namespace lumeth::perspective_interview
