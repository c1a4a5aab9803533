// The concept map's growth from a conversation: one structured LLM call under a fixed
// prompt and JSON schema turns a window of conversation lines into a SessionGraphDelta,
// which is then read, normalised (names, entity types) and checked (blank fields, edges
// to unknown or identical ends, repeats). Nothing is stored here; the caller merges,
// reports or persists the delta. Thread-safe; each call awaits at most two LLM calls.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/backend/services/sessions/concept_map.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::sessions {

// The system prompt of the extraction (44 lines, each ending with a line feed).
std::string_view graph_extraction_system_prompt();

// The JSON schema sent with the request, as compact JSON with members in byte order.
std::string_view session_graph_extraction_schema();

// The user prompt: the topic line (topic through llm::sanitize_prompt_line, 240
// characters), the conversation lines (each through sanitize_role_labels and
// sanitize_prompt_markers, joined by an empty line) inside a "conversation_window" quoted
// block, then the existing-nodes block unchanged.
std::string graph_extraction_user_prompt(std::string_view topic, const std::vector<std::string>& conversation_lines,
                                         std::string_view existing_nodes_block);

// Reads the model's answer: an object with "nodes" and "edges" (a missing member is an
// empty list), or an array of at most those two lists. Names lose surrounding and repeated
// white space, types go through kg::normalize_entity_type (blank stays blank); nodes with a
// blank id, name or type are dropped, then edges with a blank field, equal ends, or an end
// that is neither a kept node nor one of `existing_node_ids`. Nodes come out sorted by id
// (the first of a repeated id kept), edges by from, to and type (the first of a repeat
// kept). Fails with the reader's error text.
Result<SessionGraphDelta, std::string> parse_graph_extraction_response(
    const Json& answer, const std::vector<std::string>& existing_node_ids);

struct GraphExtractionInput {
    UserId user_id;
    std::string topic;
    std::vector<std::string> conversation_lines;  // oldest first, "role: text"
    std::string existing_nodes_block;             // format_existing_graph_nodes
    std::vector<std::string> existing_node_ids;
    llm::TaskType task = llm::TaskType::GraphExtraction;
};

// An empty delta without any call when there are no conversation lines. Otherwise one
// structured generation under the input's task type; when it fails or its answer does not
// read, exactly one more under the structured task type with the same request. Internal
// "Graph extraction failed: {}" (the last LLM error's display text) or "Invalid graph
// extraction payload: {}" (the reader's text) when the last attempt fails.
Result<SessionGraphDelta, AppError> extract_concept_map(const llm::LlmRouter& router, const GraphExtractionInput& input,
                                                        std::stop_token stop = {});

}  // namespace lumeth::sessions
