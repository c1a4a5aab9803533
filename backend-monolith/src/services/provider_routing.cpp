/*
 * Reads and changes a user's routing rules (which provider and model serve a task) and the preset
 * that applies to that user. The public calls that take a user first check that the user exists,
 * then parse their text input, and then work through a router freshly made by settings_router.
 * Setting a rule does the most: it checks capability, the local-provider switch and the model
 * before the router stores anything, and afterwards turns a router failure into the most specific
 * answer it can find. The other calls report router failures as internal errors.
 */
#include "lumeth/backend/services/provider_routing.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumeth/backend/services/provider_errors.h"
#include "lumeth/backend/services/provider_models.h"
#include "lumeth/backend/services/provider_settings.h"
#include "lumeth/providers/lib/endpoint_validation.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::provider_settings {
namespace {


RoutingPolicyResponse policy_response(const llm::RoutingPolicy& policy) {
    return RoutingPolicyResponse{std::string(llm::task_name(policy.task_type)), policy.provider_name, policy.model};
}

// Only the text form of a task arrives from callers; an unknown name is a bad request that quotes
// the input, so nothing past this point handles unparsed tasks.
Result<llm::TaskType, AppError> parse_task(std::string_view text) {
    auto task = llm::parse_task_type(text);
    if (!task) return std::unexpected(AppError::bad_request(fmt::format("Invalid task type: {}", text)));
    return *task;
}

// The model checks of a policy: the model must be of the embedding kind exactly for the
// embedding task. For "ollama" the local server's own list decides (an unlisted model, or
// an empty list, passes); other kinds ask the catalogue (free-form kinds accept anything).
Result<void, AppError> check_policy_model(const AppState& state, const UserId& user, std::string_view task_type,
                                          llm::TaskType task, std::string_view provider, const std::string& model) {
    const bool want_embedding = task == llm::TaskType::Embedding;
    const auto incompatible = [&] {
        return std::unexpected(AppError::bad_request(fmt::format("Model '{}' is not compatible with task '{}'", model, task_type)));
    };
    // The list comes through the same cache as the model listing, so a rule set soon after the
    // models were listed usually needs no new request to the server.
    if (provider == "ollama") {
        auto settings = TRY(load_provider_settings(*state.db, user, "ollama"));
        const auto listed = list_ollama_models(settings.endpoint_url.value_or(std::string(llm::kLocalDefaultBaseUrl)));
        auto entry = std::find_if(listed.begin(), listed.end(), [&](const ModelInfo& m) { return m.model_id == model; });
        // For a chat task, a listed "nomic-embed-text" has is_embedding true while want_embedding
        // is false, so it is refused. A name missing from the list leaves `entry` at the end and
        // is accepted, since the server may be down or the model not yet pulled.
        if (entry != listed.end() && entry->is_embedding != want_embedding) return incompatible();
        return {};
    }
    // Availability is asked before the kind, so a model the catalogue does not accept is reported
    // as unavailable and not as incompatible.
    if (!llm::is_known_model(provider, model))
        return std::unexpected(
            AppError::bad_request(fmt::format("Model '{}' is not available for provider '{}'", model, provider)));
    if (!llm::model_matches_embedding_kind(provider, model, want_embedding)) return incompatible();
    return {};
}

// Why routing cannot build a remote endpoint kind whose configured address (stored or from
// the environment) names this machine or a private network: such addresses are refused for
// that kind before any request, while the local provider is the kind that serves a model
// server on this computer. Absent for any other cause.
std::optional<AppError> refused_private_endpoint(const AppState& state, const UserId& user, std::string_view provider) {
    const auto* preset = llm::endpoint_preset(provider);
    // Only remote presets refuse private addresses; for a local kind or one without a preset the
    // router's own error stands.
    if (!preset || !preset->remote) return std::nullopt;
    auto settings = load_provider_settings(*state.db, user, provider);
    // A failed settings load is swallowed on purpose: this function only refines an error the
    // caller already holds. The is_configured test matters because load_provider_settings fills in
    // a default address even when nothing is configured.
    if (!settings || !settings->is_configured || !settings->endpoint_url) return std::nullopt;
    auto vetted = llm::validate_endpoint_url_async(*settings->endpoint_url, llm::kEndpointCheckDeadline);
    namespace m = llm::endpoint_messages;
    // The refusals are told apart by their message text, so these comparisons depend on the
    // validator returning the endpoint_messages constants unchanged. An address that passes, or
    // fails for another reason such as a bad format, gives no answer here.
    if (vetted || (vetted.error() != m::kInternalHost && vetted.error() != m::kPrivateAddress &&
                   vetted.error() != m::kResolvesPrivate))
        return std::nullopt;
    const auto* kind = llm::provider_kind_info(provider);
    // The display name is used where the kind has one on record, otherwise the provider id as
    // passed in.
    return AppError::bad_request(fmt::format(
        "{} providers refuse loopback and private addresses, so no request was sent. Set up a model server on this "
        "computer as the local provider instead.",
        kind ? kind->display_name : provider));
}

RoutingPresetResponse preset_response(llm::RoutingPreset preset) {
    return RoutingPresetResponse{std::string(llm::preset_name(preset)), std::string(preset_description(preset))};
}

}  // namespace

std::string_view preset_description(llm::RoutingPreset preset) {
    switch (preset) {
        case llm::RoutingPreset::Balanced:
            return "High-quality models for Think Sessions and all tasks";
        case llm::RoutingPreset::CostSaver:
            return "Mid-tier models for most tasks, top-tier for summaries only";
        case llm::RoutingPreset::PrivacyFirst:
            return "Local-only mode - all tasks use local provider";
        case llm::RoutingPreset::Performance:
            return "Faster models optimized for low latency";
    }
    // Reached only by a value outside the named presets; the switch has no default label, so a
    // compiler can warn when a new preset is left out. The text repeats the one for Balanced.
    return "High-quality models for Think Sessions and all tasks";
}

Result<std::vector<RoutingPolicyResponse>, AppError> list_routing_policies(const AppState& state, const UserId& user) {
    TRY(ensure_user_exists(*state.db, user));
    auto policies = settings_router(state).list_policies(user);
    if (!policies) return std::unexpected(AppError::internal("Failed to get routing policies: " + policies.error().display()));
    std::vector<RoutingPolicyResponse> answer;
    answer.reserve(policies->size());
    for (const auto& policy : *policies) answer.push_back(policy_response(policy));
    return answer;
}

Result<RoutingPolicyResponse, AppError> set_routing_policy(const AppState& state, const UserId& user,
                                                           std::string_view task_type, const SetRoutingRequest& request) {
    TRY(ensure_user_exists(*state.db, user));
    const llm::TaskType task = TRY(parse_task(task_type));
    // Providers are matched by the capability a task needs and not by the task itself, which is
    // why the refusal below names both.
    const llm::TaskType capability = llm::task_capability(task);
    const auto kinds = llm::provider_kinds_for_task(capability);
    const bool serves = std::any_of(kinds.begin(), kinds.end(), [&](const llm::ProviderKindInfo* kind) {
        return kind->id == request.provider;
    });
    // Asked before the capability result is used, so that while local providers are switched off
    // the caller hears that, whatever the task.
    if (request.provider == "local" || request.provider == "ollama")
        TRY(ensure_local_providers_enabled(state.local_providers_enabled));
    if (!serves)
        return std::unexpected(AppError::bad_request(
            fmt::format("Provider '{}' does not support the '{}' capability required for task '{}'", request.provider,
                        llm::task_name(capability), task_type)));
    // A blank model is no model: the provider's own default, stored as none.
    const std::optional<std::string> model = llm::named_model(request.model);
    // Without a model there is nothing to check: the provider's default applies. This must come
    // before set_policy, so that a mismatched model is never stored.
    if (model) TRY(check_policy_model(state, user, task_type, task, request.provider, *model));

    auto stored = settings_router(state).set_policy(user, task, request.provider, model);
    if (!stored) {
        // The order of these answers matters. The private-address cause is looked for first
        // because its message tells the user what to do instead; then the router's own
        // InvalidRequest text, which app_error_from_llm would replace with a general sentence; and
        // last the general mapping.
        if (auto refused = refused_private_endpoint(state, user, request.provider)) return std::unexpected(*refused);
        // The rule's own refusal (the provider is not configured, or does not serve the
        // task): nothing was sent, so its text is the answer.
        if (stored.error().kind() == llm::LlmError::Kind::InvalidRequest)
            return std::unexpected(AppError::bad_request(stored.error().text()));
        return std::unexpected(services::app_error_from_llm(stored.error()));
    }
    // Built from the policy the router returned and not from the request, so the caller sees what
    // was stored.
    return policy_response(*stored);
}

Result<void, AppError> delete_routing_policy(const AppState& state, const UserId& user, std::string_view task_type) {
    TRY(ensure_user_exists(*state.db, user));
    // An unknown task name ends here as a bad request, before the router is asked to delete
    // anything.
    const llm::TaskType task = TRY(parse_task(task_type));
    if (auto done = settings_router(state).delete_policy(user, task); !done)
        return std::unexpected(AppError::internal("Failed to delete routing policy: " + done.error().display()));
    return {};
}

Result<RoutingPresetResponse, AppError> get_routing_preset(const AppState& state, const UserId& user) {
    TRY(ensure_user_exists(*state.db, user));
    auto preset = settings_router(state).load_routing_preset(user);
    if (!preset) return std::unexpected(AppError::internal("Failed to get routing preset: " + preset.error().display()));
    // A user who never chose a preset has none stored and is shown Balanced; the read does not
    // store that choice.
    return preset_response(preset->value_or(llm::RoutingPreset::Balanced));
}

Result<RoutingPresetResponse, AppError> set_routing_preset(const AppState& state, const UserId& user,
                                                           const SetPresetRequest& request) {
    TRY(ensure_user_exists(*state.db, user));
    auto preset = llm::parse_routing_preset(request.preset);
    if (!preset) return std::unexpected(AppError::bad_request(fmt::format("Invalid preset: {}", request.preset)));
    if (auto done = settings_router(state).set_preset(user, *preset); !done)
        return std::unexpected(AppError::internal("Failed to set routing preset: " + done.error().display()));
    return preset_response(*preset);
}

}  // namespace lumeth::provider_settings
