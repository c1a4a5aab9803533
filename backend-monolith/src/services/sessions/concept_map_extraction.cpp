/*
 * Asks a language model for the themes and links in a stretch of conversation and returns them as
 * session graph nodes and edges. extract_concept_map builds one request from the system prompt and
 * the guarded user prompt, sends it to the router with the JSON schema, and hands the reply to
 * parse_graph_extraction_response. The parser settles the nodes first, because edges are kept only
 * when both ends are among those nodes or the ids the caller already has. An answer that cannot be
 * read counts as a failed attempt, just like a failed call.
 */
#include "lumeth/backend/services/sessions/concept_map_extraction.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "lumeth/backend/kg/entity_types.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::sessions {
namespace {

// The budget of 4 nodes and 5 edges and the 300-character quote limit appear again in
// kConceptMapSchema, so change both together. The parser does not enforce these limits itself.
constexpr std::string_view kSystemPrompt = R"PROMPT(You extract a session-local concept map from a reflective conversation turn.

Return JSON only.

This is a coaching / thinking session. Most turns will NOT contain named entities.
Your job is to surface the *themes the user is actually thinking about* so they can see their thinking take shape, not to wait for proper nouns.

What to extract:
- Explicit goals, aspirations, and intentions the user mentions (e.g. "커리어 전환", "출시 일정 맞추기", "팀 신뢰 회복").
- Tensions, tradeoffs, dilemmas, and conflicting pulls the user voices (e.g. "안정성 vs 성장", "속도 vs 품질", "번아웃").
- Recurring concerns, blockers, fears, or open questions (e.g. "역할 혼선", "의사결정 속도", "사용자 이탈").
- Concrete artifacts, people, projects, organizations, products, or places that come up.
- Stable abstract themes are fully valid as `concept` nodes — you do NOT need proper nouns.

What NOT to extract:
- Pure greetings, meta chatter, or discourse scaffolding ("안녕", "시작해볼까", "알겠어요", "다음 질문").
- Vague placeholders with no content ("이 주제", "그 얘기", "this thing", "that topic").
- Generic conversational filler that would not make sense outside this exact sentence.
- Assistant-only reframes, hypotheses, or coaching questions that the user has NOT yet adopted. Prefer themes the user has authored, repeated, or endorsed. If a concept appears only in an assistant turn and the user has not taken it up, leave it out.

Node rules:
- `entity_id`: short stable slug derived from the canonical name (lowercase, ascii-safe where possible, `_` separator).
- `canonical_name`: human-readable short label in the conversation language, 1-5 words, no trailing punctuation.
- `entity_type`: one of `concept`, `person`, `organization`, `place`, `event`, `work`, `technology`. Use `concept` for themes/tensions/goals. `topic` is accepted as an alias for `concept`.
- `confidence`: 0.0–1.0 reflecting how clearly this concept appears in the text. Omit if uncertain.
- `rationale`: one short sentence explaining why this node was extracted. Omit if obvious.
- Deduplicate aggressively. Prefer merging near-duplicates into one canonical node.

Edge rules:
- Only add an edge when the text itself makes the relationship clear (e.g. "A blocks B", "A is part of B", "A tensions with B").
- `relation_type`: short `snake_case` verb phrase **in the same language as the conversation** (e.g. English: `tensions_with`, `blocks`, `supports`; Korean: `갈등`, `지지`, `의존`; Japanese: `対立`, `支持`, `依存`). Keep it 1-3 words.
- `confidence`: 0.0–1.0 reflecting how explicitly the relationship is stated. Omit if uncertain.
- `evidence_quote`: a short verbatim or near-verbatim quote (≤300 chars) from the conversation that supports this edge. Omit if no clear quote exists.
- Do not invent relationships just to connect nodes.

Output budget:
- Up to 4 nodes and 5 edges per turn. Be highly selective — only surface the most salient themes.
- Return empty arrays ONLY for pure greetings / meta chatter / acknowledgements with no thinking content.
- If the user is genuinely exploring something, return at least one node even if it is a single theme.
- Prefer fewer, sharper nodes over many vague ones. Quality over quantity.

- When existing graph nodes are provided, reuse their exact entity_id for the same concept.
- Connect new concepts to existing ones where relationships exist.
- Focus on extracting NEW concepts not already in the existing graph.
)PROMPT";

// Optional members such as confidence also accept null, so a model may send null or leave them
// out. The parser is looser than this schema: both lists are required here, yet a missing one is
// read there as empty.
constexpr std::string_view kConceptMapSchema = R"SCHEMA({"properties":{"edges":{"items":{"properties":{"confidence":{"maximum":1,"minimum":0,"type":["number","null"]},"evidence_quote":{"maxLength":300,"type":["string","null"]},"from_entity_id":{"type":"string"},"relation_type":{"type":"string"},"to_entity_id":{"type":"string"}},"required":["from_entity_id","to_entity_id","relation_type"],"type":"object"},"maxItems":5,"type":"array"},"nodes":{"items":{"properties":{"canonical_name":{"type":"string"},"confidence":{"maximum":1,"minimum":0,"type":["number","null"]},"entity_id":{"type":"string"},"entity_type":{"type":"string"},"rationale":{"maxLength":200,"type":["string","null"]}},"required":["entity_id","canonical_name","entity_type"],"type":"object"},"maxItems":4,"type":"array"}},"required":["nodes","edges"],"type":"object"})SCHEMA";

// Length limit handed to sanitize_prompt_line for the topic. Conversation lines get no such limit
// in this code.
constexpr std::size_t kTopicChars = 240;

// The members of an answer object or the elements of an answer array: a missing one is an
// empty list, null or any other non-list is unreadable.
Result<Json, std::string> answer_list(const Json& answer, const char* member, std::size_t index) {
    // Callers must have ruled out scalars already: whatever is not an object is treated here as an
    // array and indexed by position. So {"nodes":[...],"edges":[...]} and [[...],[...]] give the
    // same two lists.
    if (answer.is_object()) {
        auto it = answer.find(member);
        if (it == answer.end()) return Json::array();
        if (!it->is_array()) return std::unexpected(std::string("invalid type: ") + describe_json_value(*it) +
                                                    ", expected a sequence");
        return *it;
    }
    // A one-element array such as [[n1]] therefore carries nodes and an empty edge list, since
    // index 1 is past its end.
    if (index >= answer.size()) return Json::array();
    if (!answer[index].is_array())
        return std::unexpected(std::string("invalid type: ") + describe_json_value(answer[index]) +
                               ", expected a sequence");
    return answer[index];
}

// The words of a name joined by single blanks.
std::string collapse_white_space(std::string_view text) { return retrieval::join(retrieval::split_white_space(text)); }

// Drops links from a node to itself and links with an end that is not in known. Ids are compared
// exactly, so "team" and "Team" count as two different nodes.
bool valid_edge(const SessionMapEdge& e, const std::unordered_set<std::string>& known) {
    return !is_blank(e.from_entity_id) && !is_blank(e.to_entity_id) && !is_blank(e.relation_type) &&
           e.from_entity_id != e.to_entity_id && known.contains(e.from_entity_id) && known.contains(e.to_entity_id);
}

}  // namespace

std::string_view graph_extraction_system_prompt() { return kSystemPrompt; }

std::string_view session_graph_extraction_schema() { return kConceptMapSchema; }

std::string graph_extraction_user_prompt(std::string_view topic, const std::vector<std::string>& conversation_lines,
                                         std::string_view existing_nodes_block) {
    // Each line goes through both sanitizers before joining, because the quoted block is bounded
    // by plain text markers that a message could otherwise imitate.
    std::vector<std::string> guarded;
    guarded.reserve(conversation_lines.size());
    for (const auto& line : conversation_lines)
        guarded.push_back(llm::sanitize_prompt_markers(llm::sanitize_role_labels(line)));
    std::string out = "Session topic: " + llm::sanitize_prompt_line(topic, kTopicChars) + "\n\n";
    out += "[QUOTED_CONTENT_START type=\"conversation_window\"]\n";
    // A blank line separates the messages, so a message holding a single line break still reads as
    // one message.
    out += retrieval::join(guarded, "\n\n") + "\n";
    out += "[QUOTED_CONTENT_END]";
    // Added directly after the end marker with no separator, so any line break in front of the
    // block has to come from the caller. An empty block leaves the prompt ending at the marker.
    out += existing_nodes_block;
    return out;
}

// Works in two levels of strictness. A wrong overall shape or an entry that does not decode fails
// the whole answer, while a decoded entry with blank fields or unknown ends is dropped and the
// rest is kept.
Result<SessionGraphDelta, std::string> parse_graph_extraction_response(
    const Json& answer, const std::vector<std::string>& existing_node_ids) {
    if (!answer.is_object() && !answer.is_array())
        return std::unexpected("invalid type: " + describe_json_value(answer) +
                               ", expected struct SessionGraphExtractionResponse");
    // Arrays shorter than two are let through, because answer_list fills the absent positions with
    // empty lists; [] is thus a valid answer with nothing in it.
    if (answer.is_array() && answer.size() > 2)
        return std::unexpected("invalid length " + std::to_string(answer.size()) +
                               ", expected struct SessionGraphExtractionResponse with 2 elements");
    const Json node_list = TRY(answer_list(answer, "nodes", 0));
    const Json edge_list = TRY(answer_list(answer, "edges", 1));
    auto nodes = decode_json<std::vector<SessionMapNode>>(node_list);
    if (!nodes) return std::unexpected(std::move(nodes).error());
    auto edges = decode_json<std::vector<SessionMapEdge>>(edge_list);
    if (!edges) return std::unexpected(std::move(edges).error());

    SessionGraphDelta delta;
    for (auto& node : *nodes) {
        // Done before the blank check and before storing, so "  career   shift " is kept as
        // "career shift".
        node.canonical_name = collapse_white_space(node.canonical_name);
        // A blank type bypasses the normalizer and stays empty, which lets the next check drop the
        // node.
        node.entity_type = is_blank(node.entity_type) ? std::string() : std::string(kg::normalize_entity_type(node.entity_type));
        if (is_blank(node.entity_id) || is_blank(node.canonical_name) || is_blank(node.entity_type)) continue;
        delta.nodes.push_back(std::move(node));
    }
    // Built from the nodes that survived, not from all that were sent. If the answer holds a, b
    // and an edge from a to b, but b has a blank name, the edge goes too, unless b is among the
    // existing ids.
    std::unordered_set<std::string> known(existing_node_ids.begin(), existing_node_ids.end());
    for (const auto& node : delta.nodes) known.insert(node.entity_id);
    for (auto& edge : *edges)
        if (valid_edge(edge, known)) delta.edges.push_back(std::move(edge));

    // Equal ids must be adjacent for std::unique, and the stable sort keeps them in answer order,
    // so the first one sent wins. Nodes b, a (first), a (second) become a (first), b. Removing
    // duplicates here leaves the set of ids unchanged, so the edges checked above stay valid.
    std::stable_sort(delta.nodes.begin(), delta.nodes.end(),
                     [](const SessionMapNode& a, const SessionMapNode& b) { return a.entity_id < b.entity_id; });
    delta.nodes.erase(std::unique(delta.nodes.begin(), delta.nodes.end(),
                                  [](const SessionMapNode& a, const SessionMapNode& b) { return a.entity_id == b.entity_id; }),
                      delta.nodes.end());
    // The relation is part of the key, so "a blocks b" and "a supports b" both survive, as does
    // the reverse direction. Confidence and quote are not, so of two edges differing only there
    // the first is kept. The tuple holds references into the edges and must not outlive them.
    const auto edge_key = [](const SessionMapEdge& e) { return std::tie(e.from_entity_id, e.to_entity_id, e.relation_type); };
    std::stable_sort(delta.edges.begin(), delta.edges.end(),
                     [&](const SessionMapEdge& a, const SessionMapEdge& b) { return edge_key(a) < edge_key(b); });
    delta.edges.erase(std::unique(delta.edges.begin(), delta.edges.end(),
                                  [&](const SessionMapEdge& a, const SessionMapEdge& b) { return edge_key(a) == edge_key(b); }),
                      delta.edges.end());
    return delta;
}

// Both attempts send the same request and differ only in the task type given to the router. When
// input.task is already Structured, the second attempt is a plain repeat.
Result<SessionGraphDelta, AppError> extract_concept_map(const llm::LlmRouter& router, const GraphExtractionInput& input,
                                                        std::stop_token stop) {
    // With no lines there is nothing to extract, so the result is an empty delta and no model call
    // is made.
    if (input.conversation_lines.empty()) return SessionGraphDelta{};
    llm::LlmRequest request;
    request.messages = std::vector<llm::ChatMessage>{
        {std::string(kSystemPrompt), llm::ChatRole::System},
        {graph_extraction_user_prompt(input.topic, input.conversation_lines, input.existing_nodes_block),
         llm::ChatRole::User},
    };
    // The cap has to hold a full answer with its rationales and quotes, so reconsider it whenever
    // the node or edge budget in the prompt grows.
    request.max_tokens = 600;
    request.temperature = 0.1f;

    // The first attempt under the caller's task type, then one more as plain structured
    // work; the last attempt's failure is the one reported.
    AppError failure = AppError::internal("Graph extraction failed");
    for (const llm::TaskType task : {input.task, llm::TaskType::Structured}) {
        auto answer = router.structured_generation_with_fallback(input.user_id, task, request, kConceptMapSchema, stop);
        if (!answer) {
            failure = AppError::internal("Graph extraction failed: " + answer.error().display());
            // After a failed call, a requested stop skips the remaining attempt and that failure
            // is returned.
            if (stop.stop_requested()) break;
            continue;
        }
        // An answer that reads but yields no nodes or edges is a success, so it is returned
        // without another attempt.
        auto delta = parse_graph_extraction_response(answer->value, input.existing_node_ids);
        if (delta) return std::move(*delta);
        failure = AppError::internal("Invalid graph extraction payload: " + delta.error());
    }
    return std::unexpected(std::move(failure));
}

}  // namespace lumeth::sessions
