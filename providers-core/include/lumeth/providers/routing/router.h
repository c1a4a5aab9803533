// LlmRouter: the handle every LLM-using handler or job builds for the call at hand. It
// turns (user, kind of work) into providers — the user's routing policy, then the routing
// preset, then the registry's default — building each from the user's stored connection
// or the environment, and runs plain, structured and streamed generation with fallback
// across them, the single-provider resolutions, and the embedding entry point. Nothing is
// cached between calls; no lock or database connection is held across a provider call.
// A router is cheap to build and may be shared by the threads of one call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/catalogue.h"
#include "lumeth/providers/lib/endpoint_validation.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {

// Pauses before the single retry of a transient failure, and the endpoint-check deadline.
struct RouterTimings {
    std::chrono::milliseconds timeout_pause{1000};
    std::chrono::milliseconds network_pause{500};
    std::chrono::milliseconds overloaded_pause{5000};
    std::chrono::milliseconds endpoint_check_deadline{kEndpointCheckDeadline};
};

// The errors of a routed call whose candidate list held no provider that could take the
// call (nothing configured, or nothing the policy, preset and registry reach for the
// task): no provider was asked. ProviderError kind, these texts.
inline constexpr std::string_view kNoProvidersText = "No providers available for task";
inline constexpr std::string_view kNoStreamingProvidersText = "No streaming providers available for task";
bool is_no_provider_error(const LlmError& error);

struct RoutingPolicy {
    std::string policy_id;
    std::string user_id;
    TaskType task_type = TaskType::Chat;
    std::string provider_name;
    std::optional<std::string> model;
    std::int32_t priority = 0;
};

struct RoutedGeneration {
    LlmResponse response;
    std::string provider_name;
};

struct RoutedStructuredGeneration {
    Json value;
    std::string provider_name;
    std::optional<std::string> model;
};

struct RoutedStream {
    LlmStream receiver;
    std::string provider_name;
    std::optional<std::string> model;  // the provider's model; absent when it reports none
};

// The width of the vector index: shorter vectors are zero-padded to it, longer ones refused.
inline constexpr std::size_t kVectorWidth = 1536;

// The provider that embeds for a user, with the model its embedding requests name.
struct EmbeddingProvider {
    ProviderHandle provider;
    // The model of the user's routing rule for embeddings when that rule chose the
    // provider; else the provider's own embedding_model() (none when it names none, and
    // the service's answer tells it).
    std::optional<std::string> model;
};

struct RoutedEmbedding {
    std::vector<std::vector<float>> vectors;  // each kVectorWidth numbers
    // The model the vectors are recorded under: the model the request named (the routing
    // rule's or the provider's own, EmbeddingProvider::model; services may answer with a
    // variant of that name, or none), else the one the service reported.
    std::string model;
    std::size_t dimensions = 0;               // the real length before padding
    std::string provider_name;
};

class LlmRouter {
public:
    // `local_providers_enabled` starts from LUMETH_LOCAL_PROVIDERS_ENABLED; API handlers
    // overwrite it with the application's switch.
    LlmRouter(std::shared_ptr<RegistryCell> providers, db::PoolHandle db, std::string secret);

    std::string secret;
    std::shared_ptr<RegistryCell> providers;
    db::PoolHandle db;
    bool local_providers_enabled = false;
    RouterTimings timings;

    // --- generation ------------------------------------------------------------------
    Result<LlmResponse, LlmError> route_generation(const UserId& user, TaskType task, LlmRequest request,
                                                   std::stop_token stop = {}) const;
    Result<RoutedGeneration, LlmError> generate_with_fallback(const UserId& user, TaskType task, LlmRequest request,
                                                              std::stop_token stop = {}) const;
    Result<std::pair<Json, std::string>, LlmError> route_structured_generation(const UserId& user, TaskType task,
                                                                               LlmRequest request, std::string_view schema,
                                                                               std::stop_token stop = {}) const;
    Result<RoutedStructuredGeneration, LlmError> structured_generation_with_fallback(const UserId& user, TaskType task,
                                                                                     LlmRequest request,
                                                                                     std::string_view schema,
                                                                                     std::stop_token stop = {}) const;
    Result<RoutedStream, LlmError> route_stream_generation(const UserId& user, TaskType task, LlmRequest request,
                                                           std::stop_token stop = {}) const;

    // The fallback walks over a given candidate list (what the operations above run after
    // resolving the candidates).
    Result<RoutedGeneration, LlmError> generate_over(const std::vector<ProviderHandle>& candidates,
                                                     const LlmRequest& request, std::stop_token stop = {}) const;
    Result<RoutedStructuredGeneration, LlmError> structured_over(const std::vector<ProviderHandle>& candidates,
                                                                 const LlmRequest& request, std::string_view schema,
                                                                 std::stop_token stop = {}) const;
    Result<RoutedStream, LlmError> stream_over(const std::vector<ProviderHandle>& candidates, const LlmRequest& request,
                                               std::stop_token stop = {}) const;

    // --- embeddings ------------------------------------------------------------------
    // The one provider that embeds for `user` (the vault owner): resolve_task_provider for
    // the embedding task, with the model its requests name. Readiness and capabilities ask
    // the same question.
    Result<EmbeddingProvider, LlmError> route_embedding_provider(const UserId& user, std::stop_token stop = {}) const;
    // Embeds with that provider and model (unless the request names one), without fallback
    // to another; vectors padded to kVectorWidth.
    Result<RoutedEmbedding, LlmError> route_embedding(const UserId& user, EmbeddingRequest request,
                                                      std::stop_token stop = {}) const;

    // --- settings ----------------------------------------------------------------------
    // The writers and the list of the policy and preset tables (the provider settings API
    // runs them after its own checks; policies.cpp). Database failures are ProviderError.
    // A user's policies, task type names in byte order, highest priority first; rows whose
    // task type is not one of the ten names are left out.
    Result<std::vector<RoutingPolicy>, LlmError> list_policies(const UserId& user) const;
    // Refuses a provider the user cannot use or that does not serve `task` (InvalidRequest,
    // before any request reaches a provider; its text names the reason), then writes the
    // priority-0 row and answers the policy as routing now reads it.
    Result<RoutingPolicy, LlmError> set_policy(const UserId& user, TaskType task, std::string_view provider_id,
                                               const std::optional<std::string>& model) const;
    // Removes the rows of every priority of `task`.
    Result<void, LlmError> delete_policy(const UserId& user, TaskType task) const;
    Result<void, LlmError> set_preset(const UserId& user, RoutingPreset preset) const;

    // --- resolution ------------------------------------------------------------------
    // Absent providers are null handles.
    Result<std::vector<ProviderHandle>, LlmError> resolve_provider_candidates(const UserId& user, TaskType task,
                                                                              std::stop_token stop = {}) const;
    Result<ProviderHandle, LlmError> resolve_core_task_provider(const UserId& user, TaskType task,
                                                                std::stop_token stop = {}) const;
    Result<ProviderHandle, LlmError> resolve_task_provider(const UserId& user, TaskType task,
                                                           std::stop_token stop = {}) const;
    Result<ProviderHandle, LlmError> resolve_named_provider(const UserId& user, std::string_view provider_id,
                                                            const std::optional<std::string>& model,
                                                            std::stop_token stop = {}) const;
    Result<bool, LlmError> provider_available(const UserId& user, std::string_view provider_id) const;
    Result<std::optional<RoutingPolicy>, LlmError> load_routing_policy(const UserId& user, TaskType task) const;
    Result<std::optional<RoutingPreset>, LlmError> load_routing_preset(const UserId& user) const;

    // A client for one provider id from the user's stored connection, else the environment.
    Result<ProviderHandle, LlmError> resolve_provider_connection(const UserId& user, std::string_view provider_id,
                                                                 const std::optional<std::string>& model,
                                                                 std::stop_token stop = {}) const;
    ProviderHandle env_fallback_provider(std::string_view provider_id, const std::optional<std::string>& model) const;
    ProviderHandle endpoint_env_provider(std::string_view provider_id, const std::optional<std::string>& model) const;

private:
    // resolve_task_provider, with the model of the routing rule when the rule's provider is
    // the one chosen.
    struct TaskChoice {
        ProviderHandle provider;
        std::optional<std::string> rule_model;
    };
    Result<TaskChoice, LlmError> resolve_task_choice(const UserId& user, TaskType task, std::stop_token stop) const;
    Result<ProviderHandle, LlmError> endpoint_connection(const UserId& user, const EndpointPreset& preset,
                                                         const std::optional<std::string>& model) const;
    Result<ProviderHandle, LlmError> api_key_connection(const UserId& user, std::string_view provider_id,
                                                        const std::optional<std::string>& model) const;
    Result<ProviderHandle, LlmError> subscription_connections(const UserId& user, std::string_view provider_id,
                                                              const std::optional<std::string>& model,
                                                              std::stop_token stop) const;
    bool pause(const LlmError& error, std::stop_token stop) const;
};

}  // namespace lumeth::llm
