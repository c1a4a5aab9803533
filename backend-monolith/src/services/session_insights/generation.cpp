/*
 * Turns a stored session into a set of insights: it reads the session, builds a prompt, asks a
 * language model, checks and trims the reply, then stores the result as JSON and returns it. The
 * helpers in the unnamed namespace each build one part of the prompt, and generate_insight_triplet
 * calls them while it holds a database connection. That connection goes out of scope before the
 * model is called, and a second one is taken for the write. The write is the last step, so an
 * error before it leaves the stored triplet as it was.
 */
#include "lumeth/backend/services/session_insights/generation.h"

#include <algorithm>
#include <unordered_set>

#include "lumeth/backend/services/insights/store.h"
#include "lumeth/backend/services/llm_json.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/session_insights/answer.h"
#include "lumeth/backend/services/session_insights/labels.h"
#include "lumeth/backend/services/sessions/assumptions.h"
#include "lumeth/base/rows.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::session_insights {
namespace {

// Receives the one row of the session query below, whose SELECT list names the same three columns
// in the same order. Keep the struct, its LUMETH_RECORD line and that query in step.
struct SessionFacts {
    std::string topic;
    std::string purpose;
    std::string language_code;
};
LUMETH_RECORD(SessionFacts, topic, purpose, language_code)

struct MessageRow {
    // The value "user" picks the user's speaker label in the prompt, and every other value picks
    // the coach's.
    std::string role;
    std::string content;
};
LUMETH_RECORD(MessageRow, role, content)

AppError generation_db_error(const db::DbError& error) { return AppError::database(error.message); }

// One array element is one line of the prompt, and an empty element is a blank line. Where a
// literal is followed by another without a comma, the two form a single line. The item limits in
// this text are enforced again in generate_insight_triplet, so change a number in both places.
constexpr std::string_view kSystemPromptLines[] = {
    "You are an expert analyst helping synthesize insights from a conversation.",
    "",
    "Your task is to generate a structured insight triplet with three sections:",
    "1. Assumptions: Key assumptions made during the conversation",
    "2. Tensions: Contradictions or unresolved conflicts",
    "3. Next Steps: Recommended actions or areas for further exploration",
    "",
    "CRITICAL CONSTRAINTS:",
    "- Return 0-3 assumptions, 0-2 tensions, 0-2 next steps. Use an empty array [] when evidence is weak. Do not "
    "exceed these limits.",
    "- Each item must have: id (unique string), text (clear statement), confidence (low/medium/high), evidence_links "
    "(array of evidence references)",
    "- If evidence_links is empty, the item will be shown as an AI inference on the client",
    "- Only include items with high confidence in evidence links",
    "- Be conservative: better to miss an insight than to include a weak one",
    "- source_type MUST be exactly one of: note, session, decision, source, message, insight, output. If the evidence "
    "origin is unclear, use \"session\".",
    "",
    "PAIN SIGNALS (0-2):",
    "- Identify moments where the user appeared stuck, confused, or uncertain",
    "- Each pain signal is a short statement (max 500 chars) describing the friction point",
    "- Include origin_ref with type \"message\" and the relevant message_id if identifiable",
    "- If no clear pain signal exists, return an empty array (never fabricate)",
    "",
    "PRINCIPLE CANDIDATE (0-1):",
    "- If the session reveals a reusable decision rule or principle, suggest ONE candidate",
    "- The candidate must be a single sentence principle statement",
    "- Include 1-2 \"when_applies\" bullets describing when this principle is relevant",
    "- Attach evidence_refs from the session evidence if available",
    "- Status must always be \"suggested\" - this is NOT a saved principle",
    "- If no clear principle emerges, omit this field entirely (return null)",
    "- Be very conservative: only suggest a principle if evidence strongly supports it",
    "",
    "LANGUAGE REQUIREMENTS:",
    "- Write all human-readable content fields in {}",
    "- Keep JSON keys, enum values, ids, and evidence metadata fields in English exactly as required by the schema",
    "",
    "Return valid JSON matching the provided schema.",
};

std::string system_prompt(std::string_view language_name) {
    std::string out;
    bool first = true;
    for (std::string_view line : kSystemPromptLines) {
        // The newline goes before every line but the first, so the prompt does not end in one.
        if (!first) out += '\n';
        first = false;
        // The placeholder is found by comparing the whole line, not by searching for the braces.
        // If the array entry is reworded, this literal must be reworded with it, or the model
        // receives the braces as they stand.
        if (line == "- Write all human-readable content fields in {}")
            out += "- Write all human-readable content fields in " + std::string(language_name);
        else
            out += line;
    }
    return out;
}

// The referenced card ids of the session's messages: distinct, first seen first, at most 20.
Result<std::vector<std::string>, AppError> referenced_ids(db::Connection& conn, const SessionId& session_id) {
    auto stmt = conn.prepare(
        "SELECT referenced_card_ids FROM think_session_message WHERE session_doc_id = ? AND referenced_card_ids IS "
        "NOT NULL");
    if (!stmt) return std::unexpected(generation_db_error(stmt.error()));
    stmt->bind_all(session_id.str());
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    // The count is tested before the next step, so no further row is read once the list is full.
    while (ids.size() < kPromptReferencedCards) {
        auto row = stmt->step();
        if (!row) return std::unexpected(generation_db_error(row.error()));
        if (!*row) break;
        auto parsed = parse_json(stmt->text(0));
        // A row whose text does not parse, or is not an array, is passed over. One bad row costs
        // its own ids and does not fail the whole generation.
        if (!parsed || !parsed->is_array()) continue;
        auto list = decode_json<std::vector<std::string>>(*parsed);
        if (!list) continue;
        for (auto& id : *list) {
            // A single row can hold many ids, so the limit is tested here as well. With 19 ids
            // held and a row bringing three new ones, the first is taken and the other two are
            // left out.
            if (ids.size() >= kPromptReferencedCards) break;
            // The set takes its own copy of the id before the string is moved into the list, so
            // the order of these two operations matters.
            if (seen.insert(id).second) ids.push_back(std::move(id));
        }
    }
    return ids;
}

// Builds up to three sections: pinned assumptions, insights and referenced cards. A section with
// no rows gets no heading, and with nothing to show the result is an empty string. TRY hands a
// failed lookup straight back to the caller, so the prompt is not built from partial evidence.
Result<std::string, AppError> evidence_context(db::Connection& conn, const VaultId& vault_id,
                                               const SessionId& session_id,
                                               const std::vector<sessions::PinnedAssumption>& pinned) {
    std::string out;
    if (!pinned.empty()) {
        out += "### Pinned Assumptions\n";
        for (const auto& a : pinned) {
            out += "- (" + llm::sanitize_prompt_line(a.status, 32) + ") " + llm::sanitize_prompt_line(a.text, 400) + "\n";
            // Indented under its assumption, so the model can tell which evidence belongs to which
            // statement.
            for (const auto& e : a.evidence_refs)
                out += "  Evidence (" + llm::sanitize_prompt_line(e.source_type, 32) +
                       "): " + llm::break_delimiter_runs(e.snippet_text, 400) + "\n";
        }
        out += "\n";
    }
    auto found = TRY(insights::insights_for_session_prompt(conn, vault_id, session_id.str(), kPromptInsights));
    if (!found.empty()) {
        out += "### Insights\n";
        for (const auto& insight : found) {
            out += "- **" + llm::sanitize_prompt_line(insight.title, 200) + "**";
            // The body is optional. Without one the line ends after the title, with no trailing
            // colon.
            if (insight.body) out += ": " + llm::break_delimiter_runs(*insight.body, 200);
            out += "\n";
        }
        out += "\n";
    }
    auto ids = TRY(referenced_ids(conn, session_id));
    if (!ids.empty()) {
        auto cards = TRY(notes::referenced_notes(conn, vault_id, ids));
        out += "### Referenced Cards\n";
        // Walks the ids rather than the fetched cards, so the list keeps the order in which the
        // session mentioned them, whatever order the lookup returned. The search inside is linear,
        // which is cheap because the id list is capped.
        for (const auto& id : ids) {
            auto it = std::find_if(cards.begin(), cards.end(), [&](const notes::ReferencedNote& n) { return n.doc_id == id; });
            // An id for which the lookup returned no card is left out of the list.
            if (it == cards.end()) continue;
            // Titles and excerpts are the user's stored text: kept on one line and without
            // the prompt's own delimiters.
            out += "- " + llm::sanitize_prompt_line(it->title, 200);
            if (!it->excerpt.empty()) out += ": " + llm::break_delimiter_runs(it->excerpt, 200);
            out += "\n";
        }
        out += "\n";
    }
    return out;
}

// Writes the messages in the order given, each as a bracketed speaker label followed by its text.
// The labels follow the session language. The text is cut to its character limit before the role
// label cleaning, and the cleaning sees the message text alone, so the label added here is
// untouched.
std::string conversation(const std::vector<MessageRow>& messages, std::string_view language_code) {
    const InsightNoteLabels& labels = insight_note_labels(language_code);
    std::string out;
    for (const auto& m : messages) {
        std::string entry = "[" + std::string(m.role == "user" ? labels.speaker_user : labels.speaker_coach) +
                            "]: " + llm::sanitize_role_labels(take_chars(m.content, kPromptMessageChars)) + "\n\n";
        // Entries go in whole or not at all. Leaving the loop, rather than skipping to a shorter
        // message, keeps the transcript free of gaps. Size is counted in bytes, label included:
        // with a budget of 100 and 90 used, an entry of 10 still fits and one of 11 ends the loop.
        if (out.size() + entry.size() > kPromptConversationBytes) break;
        out += entry;
    }
    return out;
}

// Takes the list by value so that callers can move theirs in and assign the result back. The
// source type of each reference is rewritten and the other fields stay as they are.
std::vector<EvidenceRef> normalized(std::vector<EvidenceRef> refs) {
    for (auto& ref : refs) ref.source_type = normalize_evidence_source_type(ref.source_type);
    return refs;
}

}  // namespace

Result<SessionTriplet, AppError> generate_insight_triplet(db::Pool& pool, const llm::LlmRouter& router,
                                                          const VaultId& vault_id, const UserId& user_id,
                                                          const SessionId& session_id, std::stop_token stop) {
    // Declared outside the block below because both values are still needed after the connection
    // is gone.
    InsightPrompt prompt;
    std::string language_code;
    {
        // The connection lives in this block alone, so it does not occupy the pool during the slow
        // model call.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(generation_db_error(conn.error()));
        // The vault, document type and deletion tests are part of the query. A session in another
        // vault or a deleted one therefore yields no row and is reported as not found, just like
        // an unknown id.
        auto facts = TRY_MAP(db::query_row<SessionFacts>(
                                 **conn,
                                 "SELECT ts.topic, ts.purpose, ts.language_code\nFROM document d\nJOIN think_session ts "
                                 "ON d.doc_id = ts.doc_id\nWHERE d.doc_id = ? AND d.vault_id = ? AND d.doc_type = "
                                 "'think_session' AND d.deleted_at IS NULL",
                                 session_id.str(), vault_id.str()),
                             generation_db_error);
        if (!facts) return std::unexpected(AppError::not_found("Session not found: " + session_id.str()));
        language_code = facts->language_code;
        // The inner query picks the newest messages and the outer one puts them back in time
        // order, with message_id settling equal timestamps. With a limit of 3 and messages 1 to 5,
        // the inner part yields 5, 4, 3 and the outer part 3, 4, 5.
        auto messages = TRY_MAP(db::query_rows<MessageRow>(
                                    **conn,
                                    "SELECT role, content\nFROM (\nSELECT role, content, created_at, message_id\nFROM "
                                    "think_session_message\nWHERE session_doc_id = ?\nORDER BY created_at DESC, "
                                    "message_id DESC\nLIMIT ?\n)\nORDER BY created_at ASC, message_id ASC",
                                    session_id.str(), kPromptMessages),
                                generation_db_error);
        // Tested after the session lookup, so a missing session and an empty one give different
        // errors.
        if (messages.empty())
            return std::unexpected(AppError::bad_request("Cannot generate insights for a session with no messages"));
        auto pinned = TRY(sessions::list_pinned_assumptions(**conn, vault_id, session_id));
        auto evidence = TRY(evidence_context(**conn, vault_id, session_id, pinned));

        prompt.system = system_prompt(prompt_language_name(language_code));
        prompt.user = "Session Topic: " + llm::sanitize_prompt_line(facts->topic, 240) +
                      "\nSession Purpose: " + llm::sanitize_prompt_line(facts->purpose, 64) + "\n\n## Conversation\n" +
                      conversation(messages, language_code) + "\n\n## Evidence Context\n" + evidence +
                      "\n\n## Response Schema\n```json\n" + insight_triplet_schema_text() +
                      "\n```\n\nGenerate the insight triplet as JSON.";
    }

    llm::LlmRequest request;
    request.messages = std::vector<llm::ChatMessage>{{prompt.system, llm::ChatRole::System},
                                                     {prompt.user, llm::ChatRole::User}};
    request.max_tokens = 2000;
    request.temperature = 0.3f;
    auto answer = router.generate_with_fallback(user_id, llm::TaskType::Insight, std::move(request), stop);
    if (!answer) return std::unexpected(services::app_error_from_llm(answer.error()));

    // The prompt shows the schema inside a json fence and the model may wrap its answer the same
    // way, so fences are stripped before parsing.
    auto parsed = parse_triplet_response(services::strip_json_fences(answer->response.content));
    if (!parsed) return std::unexpected(AppError::internal("Failed to parse LLM response as SessionTriplet: " + parsed.error()));
    // A reference into parsed, whose strings and lists are moved out piece by piece below. Do not
    // read a field of it again after its move.
    LlmTripletResponse& response = *parsed;

    SessionTriplet triplet;
    // Read once, so both time fields of every pain signal in this run hold the same value.
    const std::string signals_at = now_rfc3339();
    for (auto& signal : response.pain_signals) {
        // The limits stated in the prompt are not relied on. If the model sends four signals, the
        // first two are kept.
        if (triplet.pain_signals.size() >= 2) break;
        triplet.pain_signals.push_back(PainSignal{std::move(signal.id),
                                                  std::string(take_chars(signal.text, kPainSignalChars)),
                                                  OriginRef{std::move(signal.origin_ref.type), std::move(signal.origin_ref.id)},
                                                  normalized(std::move(signal.evidence_refs)), signals_at, signals_at});
    }
    if (response.principle_candidate) {
        auto& c = *response.principle_candidate;
        // The smaller of 2 and the list's length keeps the end iterator inside the list: three
        // bullets give two, one gives one, and none gives an empty list.
        std::vector<std::string> when(c.when_applies.begin(),
                                      c.when_applies.begin() + std::min<std::ptrdiff_t>(2, std::ssize(c.when_applies)));
        // The status is set here to a fixed value and does not come from the model's reply.
        triplet.principle_candidate = PrincipleCandidate{std::move(c.text), std::move(when),
                                                         normalized(std::move(c.evidence_refs)), std::string("suggested")};
    }
    triplet.assumptions = tag_triplet_items(std::move(response.assumptions), "assumption");
    triplet.tensions = tag_triplet_items(std::move(response.tensions), "tension");
    triplet.next_steps = tag_triplet_items(std::move(response.next_steps), "next_step");
    // Source types are normalized before assess_output_evidence runs, so the assessment sees the
    // same values that are stored.
    for (auto* list : {&triplet.assumptions, &triplet.tensions, &triplet.next_steps})
        for (auto& item : *list) item.evidence_links = normalized(std::move(item.evidence_links));
    // The size tests matter because resize would otherwise pad a short list with blank items.
    if (triplet.assumptions.size() > 3) triplet.assumptions.resize(3);
    if (triplet.tensions.size() > 2) triplet.tensions.resize(2);
    if (triplet.next_steps.size() > 2) triplet.next_steps.resize(2);
    // Runs after the cut, so a bad value in a dropped item does no harm. A confidence of "certain"
    // on a fourth assumption is gone by now, while on the third it fails the whole request and
    // nothing is stored.
    for (const auto* list : {&triplet.assumptions, &triplet.tensions, &triplet.next_steps})
        for (const auto& item : *list)
            if (item.confidence != "high" && item.confidence != "medium" && item.confidence != "low")
                return std::unexpected(AppError::internal("Invalid confidence level '" + item.confidence +
                                                          "' in insight item '" + item.id + "'"));

    // Works on the trimmed lists, so the strength and notes describe the items that are returned.
    auto [strength, notes] = assess_output_evidence(triplet, language_code);
    triplet.output_evidence_strength = std::move(strength);
    // With no notes the optional stays unset rather than holding an empty list.
    if (!notes.empty()) triplet.output_evidence_notes = std::move(notes);
    triplet.generated_at = now_rfc3339();
    triplet.model_info = answer->response.model;
    triplet.evidence_policy = std::string(kEvidencePolicy);

    // Serialized after the last field is set. Anything assigned to the triplet below this line
    // would be returned but not stored.
    const std::string json = serialize_session_triplet(triplet);
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppError::internal("Failed to upsert insight triplet: " + conn.error().message));
    // A failed write fails the call, so a caller that receives a triplet knows it was stored.
    if (auto r = upsert_triplet(**conn, session_id, json, triplet.generated_at, answer->response.model,
                                answer->provider_name);
        !r)
        return std::unexpected(AppError::internal("Failed to upsert insight triplet: " + r.error().message));
    return triplet;
}

}  // namespace lumeth::session_insights
