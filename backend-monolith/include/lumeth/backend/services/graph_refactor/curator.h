// The curator model call of graph refactoring: the request built from an analysis (the
// candidates named by short handles E1, R1, ... with the maps back to ids, names and
// labels cleaned by the prompt guard), the curator and verifier prompts and answer
// schemas, and the lenient validation of the curator's answer into actions whose details
// hold ids (every reference resolved and checked against the vault). Reads only; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumeth/backend/services/graph_refactor/candidates.h"
#include "lumeth/backend/services/graph_refactor/plan.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/lib/llm_types.h"

namespace lumeth::graph_refactor {

// Untrusted texts (names, aliases, free relation labels) enter a prompt at most this long.
inline constexpr std::size_t kMaxPromptTextChars = 200;

using HandleMap = std::map<std::string, std::string>;

struct CuratorRequest {
    llm::LlmRequest request;
    std::string schema;
    HandleMap handle_to_id;
    HandleMap id_to_handle;
};

std::string_view curator_system_prompt();
std::string_view verifier_system_prompt();
const std::string& curator_schema();
const std::string& verifier_schema();

// The context JSON (indented, sorted members) and the request around it.
CuratorRequest build_refactor_candidates_json(const RefactorCandidates& candidates);

// A handle of the context to its id; an id the context named, as itself; else none.
std::optional<std::string> resolve_handle(const HandleMap& handle_to_id, const HandleMap& id_to_handle,
                                          std::string_view reference);

struct ParsedPlanActions {
    std::vector<RefactorAction> actions;
    std::string summary;
};
// Reads the curator's answer leniently (unknown types, verdicts other than "approve",
// confidences under 0.5 except duplicate removals, unresolved or stale references are
// dropped) and orders the actions by type. Internal "entity_in_vault: {}" /
// "relation_in_vault: {}" on a database failure.
Result<ParsedPlanActions, AppError> parse_refactor_plan_actions(const Json& answer, const HandleMap& handle_to_id,
                                                                const HandleMap& id_to_handle,
                                                                const std::string& vault_id, db::Pool& pool);

}  // namespace lumeth::graph_refactor
