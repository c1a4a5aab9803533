// Routing settings of a user: the routing policy per task type (which provider, and
// optionally which model, routing should use) and the routing preset (the strategy among
// providers). The routes check the request here and store through the routing layer's
// settings operations (LlmRouter::set_policy and the others), which LLM routing reads
// back when it picks providers. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/providers/lib/catalogue.h"

namespace lumeth::provider_settings {

struct SetRoutingRequest {
    std::string provider;
    std::optional<std::string> model;
};
LUMETH_RECORD(SetRoutingRequest, provider, model)

struct RoutingPolicyResponse {
    std::string task_type;
    std::string provider;
    std::optional<std::string> model;
};
LUMETH_RECORD(RoutingPolicyResponse, task_type, provider, model)

struct SetPresetRequest {
    std::string preset;
};
LUMETH_RECORD(SetPresetRequest, preset)

struct RoutingPresetResponse {
    std::string preset;
    std::string description;
};
LUMETH_RECORD(RoutingPresetResponse, preset, description)

// The text both preset routes send with a preset.
std::string_view preset_description(llm::RoutingPreset preset);

Result<std::vector<RoutingPolicyResponse>, AppError> list_routing_policies(const AppState& state,
                                                                                 const UserId& user);
// Checks, in order: task type name, local-providers switch for "local"/"ollama", the kind
// serves the task's capability, the model (catalogue, or the local server's list for
// "ollama") is of the kind the task needs; then stores and answers the policy in force.
Result<RoutingPolicyResponse, AppError> set_routing_policy(const AppState& state, const UserId& user,
                                                                 std::string_view task_type,
                                                                 const SetRoutingRequest& request);
Result<void, AppError> delete_routing_policy(const AppState& state, const UserId& user,
                                                   std::string_view task_type);

Result<RoutingPresetResponse, AppError> get_routing_preset(const AppState& state, const UserId& user);
Result<RoutingPresetResponse, AppError> set_routing_preset(const AppState& state, const UserId& user,
                                                                 const SetPresetRequest& request);

}  // namespace lumeth::provider_settings
