/*
 * Picks the providers that may serve a user's task and runs generation, structured, streaming and
 * embedding requests on them. The order of preference is the user's stored policy, then the
 * entries of the user's preset, then the registry's default, which the privacy-first preset leaves
 * out. Text generation resolves the whole list first and then walks it until a provider answers,
 * while embeddings and single-provider callers settle on the first usable one. Realtime and speech
 * tasks skip this order and go to a core provider. The methods are const and read the database and
 * the current registry anew on each resolution, so a changed policy, preset or registry takes
 * effect on the next request.
 */
#include "lumeth/providers/routing/router.h"

#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>


namespace lumeth::llm {
namespace {

LlmError routing_db_error(const db::DbError& e) { return LlmError::provider(e.message); }

// Identifies a candidate by provider name and requested model, so one provider may be listed twice
// with different models. Name "x" with model "m" gives "x:m"; no model and an empty model both
// give "x:".
std::string candidate_key(const LlmProvider& provider, const std::optional<std::string_view>& model) {
    return provider.name() + ":" + std::string(model.value_or(""));
}

}  // namespace

// Recognises the error by its exact text, since other failures share the ProviderError kind. The
// two constants must therefore stay the texts that with_fallback and stream_over put in their
// errors when there was nothing to try.
bool is_no_provider_error(const LlmError& error) {
    return error.kind() == LlmError::Kind::ProviderError &&
           (error.text() == kNoProvidersText || error.text() == kNoStreamingProvidersText);
}

// The setting for local providers is read from the environment once, here; a later change of the
// variable doesn't reach a router that already exists.
LlmRouter::LlmRouter(std::shared_ptr<RegistryCell> providers_cell, db::PoolHandle pool, std::string secret_text)
    : secret(std::move(secret_text)),
      providers(std::move(providers_cell)),
      db(std::move(pool)),
      local_providers_enabled(local_providers_enabled_from_env()) {}

// --- policies and presets ----------------------------------------------------------------

Result<std::optional<RoutingPolicy>, LlmError> LlmRouter::load_routing_policy(const UserId& user, TaskType task) const {
    // Only the row with the highest priority counts for a task; lower ones are never tried as
    // further candidates.
    auto conn = db->acquire();
    if (!conn) return std::unexpected(routing_db_error(conn.error()));
    auto stmt = (*conn)->prepare(
        "SELECT policy_id, user_id, task_type, provider_name, model, priority FROM routing_policy "
        "WHERE user_id = ? AND task_type = ? ORDER BY priority DESC LIMIT 1");
    if (!stmt) return std::unexpected(routing_db_error(stmt.error()));
    stmt->bind_all(user.str(), task_name(task));
    auto row = stmt->step();
    if (!row) return std::unexpected(routing_db_error(row.error()));
    // Having no policy is a normal result, kept apart from a database error so that callers can go
    // on to the preset.
    if (!*row) return std::optional<RoutingPolicy>{};
    RoutingPolicy policy;
    policy.policy_id = stmt->text(0);
    policy.user_id = stmt->text(1);
    // The query already filtered on this task, so the argument is used and the stored name needs
    // no parsing.
    policy.task_type = task;
    policy.provider_name = stmt->text(3);
    policy.model = named_model(stmt->optional_text(4));
    policy.priority = static_cast<std::int32_t>(stmt->int64(5));
    return std::optional<RoutingPolicy>(std::move(policy));
}

// A user without a stored preset gets an empty optional, not a default; the resolving methods turn
// that into Balanced.
Result<std::optional<RoutingPreset>, LlmError> LlmRouter::load_routing_preset(const UserId& user) const {
    auto conn = db->acquire();
    if (!conn) return std::unexpected(LlmError::provider("Failed to get preset: " + conn.error().message));
    auto text = (*conn)->query_text("SELECT preset FROM user_routing_preset WHERE user_id = ?", user.str());
    if (!text) return std::unexpected(LlmError::provider("Failed to get preset: " + text.error().message));
    if (!*text) return std::optional<RoutingPreset>{};
    return parse_routing_preset(**text);
}

// --- candidates ----------------------------------------------------------------------------

Result<ProviderHandle, LlmError> LlmRouter::resolve_core_task_provider(const UserId& user, TaskType task,
                                                                       std::stop_token stop) const {
    // The first Core kind listed for the task wins, so the order of provider_kinds_for_task
    // decides if there are several.
    const ProviderKindInfo* core = nullptr;
    for (const auto* kind : provider_kinds_for_task(task))
        if (kind->tier == ProviderTier::Core) {
            core = kind;
            break;
        }
    if (!core)
        return std::unexpected(LlmError::provider(fmt::format("No core provider found for '{}' capability", task_name(task))));
    // An empty handle means the kind isn't set up for this user. Elsewhere that leads to the next
    // candidate, but a core task has no substitute, so here it becomes an error.
    auto provider = TRY(resolve_provider_connection(user, core->id, std::nullopt, stop));
    if (!provider)
        return std::unexpected(LlmError::provider(
            fmt::format("Capability-bound task '{}' requires '{}' to be configured", task_name(task), core->id)));
    if (!provider_serves_task(*provider, task))
        return std::unexpected(
            LlmError::provider(fmt::format("Core provider '{}' lacks '{}' capability", provider->name(), task_name(task))));
    return provider;
}

// Builds the ordered list that the generate, structured and stream calls walk. Clients are
// resolved here, before any request is sent, so a list of three candidates costs three resolutions
// even if the first one answers.
Result<std::vector<ProviderHandle>, LlmError> LlmRouter::resolve_provider_candidates(const UserId& user, TaskType task,
                                                                                     std::stop_token stop) const {
    // These tasks yield exactly one candidate or an error; policy, preset and registry aren't
    // consulted.
    if (task == TaskType::Realtime || task == TaskType::Speech)
        return std::vector<ProviderHandle>{TRY(resolve_core_task_provider(user, task, stop))};

    std::vector<ProviderHandle> list;
    std::unordered_set<std::string> keys;
    // A candidate that cannot be built is passed over; its error is kept in case nothing serves.
    std::optional<LlmError> construction_error;
    // Appends at most one candidate. A kind that isn't configured or doesn't serve the task is
    // passed over silently, and only the first construction error is kept, which belongs to the
    // most preferred candidate that failed.
    auto consider = [&](std::string_view kind, const std::optional<std::string>& model) {
        auto provider = resolve_provider_connection(user, kind, model, stop);
        if (!provider) {
            if (!construction_error) construction_error = std::move(provider).error();
            return;
        }
        if (!*provider || !provider_serves_task(**provider, task)) return;
        // The insert succeeds only for a new key, so a preset entry that repeats the policy's
        // provider and model isn't tried twice and keeps its earlier, better place.
        if (keys.insert(candidate_key(**provider, model)).second) list.push_back(std::move(*provider));
    };

    if (auto policy = TRY(load_routing_policy(user, task))) consider(policy->provider_name, policy->model);
    const RoutingPreset preset = TRY(load_routing_preset(user)).value_or(RoutingPreset::Balanced);
    // The privacy-first preset proposes only the local kinds.
    for (const auto& entry : preset_candidates(preset, task))
        consider(entry.kind_id, entry.model ? std::optional<std::string>(std::string(*entry.model)) : std::nullopt);
    // The registry's default isn't checked for being local, so it must stay out of a privacy-first
    // list.
    if (preset != RoutingPreset::PrivacyFirst) {
        auto registry = providers->load();
        ProviderHandle fallback;
        // A failing embedding lookup is ignored here and simply adds no fallback;
        // resolve_task_choice reports the same failure instead.
        if (task == TaskType::Embedding) {
            if (auto p = registry->embedding_provider()) fallback = *p;
        } else {
            fallback = registry->get(registry->default_provider_name());
        }
        // The fallback is keyed without a model. If the policy already gave "x:m", a default named
        // "x" has the key "x:" and is still appended; if an entry without a model gave "x:", it is
        // dropped as a duplicate.
        if (fallback && provider_serves_task(*fallback, task) && keys.insert(candidate_key(*fallback, std::nullopt)).second)
            list.push_back(std::move(fallback));
    }
    // With one usable candidate the construction error is forgotten. An empty list without such an
    // error is returned as it is, and the calls that walk it turn it into the no-provider texts.
    if (list.empty() && construction_error) return std::unexpected(std::move(*construction_error));
    return list;
}

// --- generation ----------------------------------------------------------------------------

bool LlmRouter::pause(const LlmError& error, std::stop_token stop) const {
    // Answers whether a second attempt makes sense and does the waiting itself. Kinds outside this
    // switch, such as a refused key, return false at once because the same call would fail again.
    std::chrono::milliseconds wait{0};
    switch (error.kind()) {
        case LlmError::Kind::Timeout:
            wait = timings.timeout_pause;
            break;
        case LlmError::Kind::RateLimited:
            // Without a hint from the service the wait is 0 ms, and the retry follows immediately.
            wait = std::chrono::milliseconds(error.retry_after_ms().value_or(0));
            break;
        case LlmError::Kind::NetworkError:
            wait = timings.network_pause;
            break;
        case LlmError::Kind::ServiceOverloaded:
            wait = timings.overloaded_pause;
            break;
        default:
            return false;
    }
    if (wait.count() > 0) {
        // Nothing ever notifies this variable and the predicate stays false, so a spurious wake-up
        // goes back to waiting. The wait ends when the time is up or when a stop is requested,
        // which lets a cancelled request leave a long pause early.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, wait, [] { return false; });
    }
    // A stop during the pause, or before it, cancels the retry.
    return !stop.stop_requested();
}

namespace {

// Tries the candidates in order; each gets one retry after a pause on a transient failure.
template <typename T, typename Call>
Result<T, LlmError> with_fallback(const std::vector<ProviderHandle>& candidates, Call call, std::stop_token stop,
                                  auto&& pause) {
    // Holds the error of the candidate given up most recently, so when all fail the caller sees
    // the last one's reason, not the first's.
    std::optional<LlmError> last;
    for (const auto& candidate : candidates) {
        // Two candidates that both keep timing out get four calls and two pauses: call, pause,
        // call on the first, then the same on the second. A failure that pause rejects moves on
        // after one call.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto result = call(*candidate);
            if (result) return result;
            // A stop seen after a failed call ends the walk with that call's error, so no pause is
            // made and no further provider is contacted.
            if (stop.stop_requested()) return std::unexpected(std::move(result).error());
            if (attempt == 0 && pause(result.error())) continue;
            last = std::move(result).error();
            break;
        }
    }
    if (last) return std::unexpected(std::move(*last));
    // Reached only with an empty list, since a candidate that fails always leaves its error in
    // last. The text must be the one is_no_provider_error compares with.
    return std::unexpected(LlmError::provider(std::string(kNoProvidersText)));
}

}  // namespace

// Works on a list resolved beforehand. The request is passed by reference and stays unchanged,
// because a retry or the next candidate needs it whole.
Result<RoutedGeneration, LlmError> LlmRouter::generate_over(const std::vector<ProviderHandle>& candidates,
                                                            const LlmRequest& request, std::stop_token stop) const {
    return with_fallback<RoutedGeneration>(
        candidates,
        [&](LlmProvider& p) -> Result<RoutedGeneration, LlmError> {
            std::string name = p.name();
            // TRY returns from the lambda, not from generate_over, so a failure goes back to
            // with_fallback, which decides on a retry or the next candidate.
            auto response = TRY(p.complete(request, stop));
            return RoutedGeneration{std::move(response), std::move(name)};
        },
        stop, [&](const LlmError& e) { return pause(e, stop); });
}

// Follows the same retry and fallback rules as generate_over, and also reports the model the
// client was built with, so the caller can tell which candidate answered.
Result<RoutedStructuredGeneration, LlmError> LlmRouter::structured_over(const std::vector<ProviderHandle>& candidates,
                                                                        const LlmRequest& request,
                                                                        std::string_view schema,
                                                                        std::stop_token stop) const {
    return with_fallback<RoutedStructuredGeneration>(
        candidates,
        [&](LlmProvider& p) -> Result<RoutedStructuredGeneration, LlmError> {
            std::string name = p.name();
            std::optional<std::string> model = p.model();
            auto value = TRY(p.complete_structured(request, schema, stop));
            return RoutedStructuredGeneration{std::move(value), std::move(name), std::move(model)};
        },
        stop, [&](const LlmError& e) { return pause(e, stop); });
}

// Fallback covers only the opening of a stream. There is no pause and no second attempt, and once
// a stream is handed out, a failure within it doesn't lead to another candidate.
Result<RoutedStream, LlmError> LlmRouter::stream_over(const std::vector<ProviderHandle>& candidates,
                                                      const LlmRequest& request, std::stop_token stop) const {
    std::optional<LlmError> last;
    for (const auto& candidate : candidates) {
        // A candidate without streaming is skipped without an error. If a list holds only such
        // candidates, last stays empty and the result is the no-streaming text at the end.
        if (!candidate->supports_streaming()) continue;
        std::string name = candidate->name();
        std::optional<std::string> model = candidate->model();
        auto stream = candidate->stream(request, stop);
        if (stream) return RoutedStream{std::move(*stream), std::move(name), std::move(model)};
        last = std::move(stream).error();
        // Leaves the loop with last set, so a stopped caller gets the error of the attempt just
        // made.
        if (stop.stop_requested()) break;
    }
    if (last) return std::unexpected(std::move(*last));
    return std::unexpected(LlmError::provider(std::string(kNoStreamingProvidersText)));
}

Result<RoutedGeneration, LlmError> LlmRouter::generate_with_fallback(const UserId& user, TaskType task, LlmRequest request,
                                                                     std::stop_token stop) const {
    auto candidates = TRY(resolve_provider_candidates(user, task, stop));
    return generate_over(candidates, request, stop);
}

// Same path as generate_with_fallback, for callers that don't need to know which provider
// answered.
Result<LlmResponse, LlmError> LlmRouter::route_generation(const UserId& user, TaskType task, LlmRequest request,
                                                          std::stop_token stop) const {
    auto routed = TRY(generate_with_fallback(user, task, std::move(request), stop));
    return std::move(routed.response);
}

Result<RoutedStructuredGeneration, LlmError> LlmRouter::structured_generation_with_fallback(
    const UserId& user, TaskType task, LlmRequest request, std::string_view schema, std::stop_token stop) const {
    auto candidates = TRY(resolve_provider_candidates(user, task, stop));
    return structured_over(candidates, request, schema, stop);
}

// The pair holds the structured value first and the provider's name second; the model that
// structured_over reports is dropped.
Result<std::pair<Json, std::string>, LlmError> LlmRouter::route_structured_generation(const UserId& user, TaskType task,
                                                                                      LlmRequest request,
                                                                                      std::string_view schema,
                                                                                      std::stop_token stop) const {
    auto routed = TRY(structured_generation_with_fallback(user, task, std::move(request), schema, stop));
    return std::make_pair(std::move(routed.value), std::move(routed.provider_name));
}

Result<RoutedStream, LlmError> LlmRouter::route_stream_generation(const UserId& user, TaskType task, LlmRequest request,
                                                                  std::stop_token stop) const {
    auto candidates = TRY(resolve_provider_candidates(user, task, stop));
    return stream_over(candidates, request, stop);
}

// Goes straight to the named provider: policy, preset and registry default play no part, and there
// is no fallback. Success can still carry an empty handle when the provider isn't configured, so
// callers must check it.
Result<ProviderHandle, LlmError> LlmRouter::resolve_named_provider(const UserId& user, std::string_view provider_id,
                                                                   const std::optional<std::string>& model,
                                                                   std::stop_token stop) const {
    return resolve_provider_connection(user, provider_id, model, stop);
}

// --- single-provider resolution ---------------------------------------------------------------

Result<ProviderHandle, LlmError> LlmRouter::resolve_task_provider(const UserId& user, TaskType task,
                                                                  std::stop_token stop) const {
    // Drops the rule's model from the choice; a caller that needs it, as the embedding path does,
    // must use resolve_task_choice.
    auto choice = TRY(resolve_task_choice(user, task, stop));
    return std::move(choice.provider);
}

// Uses the same order of preference as resolve_provider_candidates but stops at the first usable
// client, so later ones aren't built. The caller gets no second provider if the request then
// fails.
Result<LlmRouter::TaskChoice, LlmError> LlmRouter::resolve_task_choice(const UserId& user, TaskType task,
                                                                       std::stop_token stop) const {
    if (task == TaskType::Realtime || task == TaskType::Speech)
        return TaskChoice{TRY(resolve_core_task_provider(user, task, stop)), std::nullopt};
    const std::string capability(task_name(task_capability(task)));
    std::optional<LlmError> construction_error;
    // Returns null for every reason a kind can't be used, so the search simply goes on. The first
    // construction error is kept aside for the case that nothing is found.
    auto usable = [&](std::string_view kind, const std::optional<std::string>& model) -> ProviderHandle {
        auto provider = resolve_provider_connection(user, kind, model, stop);
        if (!provider) {
            if (!construction_error) construction_error = std::move(provider).error();
            return nullptr;
        }
        if (*provider && provider_serves_task(**provider, task)) return *provider;
        return nullptr;
    };
    if (auto policy = TRY(load_routing_policy(user, task)))
        if (auto p = usable(policy->provider_name, policy->model)) return TaskChoice{std::move(p), policy->model};
    const RoutingPreset preset = TRY(load_routing_preset(user)).value_or(RoutingPreset::Balanced);
    // A preset's model goes into building the client but isn't reported as rule_model, which is
    // filled only when the stored policy wins.
    for (const auto& entry : preset_candidates(preset, task))
        if (auto p = usable(entry.kind_id, entry.model ? std::optional<std::string>(std::string(*entry.model)) : std::nullopt))
            return TaskChoice{std::move(p), std::nullopt};
    // Ends the search before the registry is asked, because its default could be a remote
    // provider. A construction error is preferred to the general text, since it says why a
    // configured provider failed.
    if (preset == RoutingPreset::PrivacyFirst)
        return std::unexpected(construction_error ? std::move(*construction_error)
                                                  : LlmError::provider(
                                                        "Local-only mode is enabled but no local-compatible provider "
                                                        "is configured. Configure Ollama or a local provider in "
                                                        "Settings."));
    // A candidate that could not be built was skipped; its error explains the failure only
    // when the registry has nothing either.
    auto from_registry = [&]() -> Result<ProviderHandle, LlmError> {
        auto registry = providers->load();
        if (task == TaskType::Embedding) {
            auto provider = TRY(registry->embedding_provider());
            if (provider_serves_task(*provider, task)) return provider;
            return std::unexpected(
                LlmError::provider(fmt::format("Default embedding provider lacks '{}' capability", capability)));
        }
        auto provider = registry->get(registry->default_provider_name());
        if (!provider) return std::unexpected(LlmError::provider("No default provider configured"));
        if (provider_serves_task(*provider, task)) return provider;
        return std::unexpected(LlmError::provider(fmt::format("Default provider lacks '{}' capability", capability)));
    };
    auto provider = from_registry();
    // The error of the user's own choice says more than a missing default, so it replaces the
    // registry's error.
    if (!provider && construction_error) return std::unexpected(std::move(*construction_error));
    if (!provider) return std::unexpected(std::move(provider).error());
    return TaskChoice{std::move(*provider), std::nullopt};
}

// Asks whether a usable-looking connection row exists or the environment supplies the provider. No
// client is built from the row, so true doesn't promise that one can be; set_policy resolves a
// client afterwards for that reason.
Result<bool, LlmError> LlmRouter::provider_available(const UserId& user, std::string_view provider_id) const {
    bool found = false;
    {
        auto conn = db->acquire();
        if (!conn) return std::unexpected(routing_db_error(conn.error()));
        Result<bool, db::DbError> exists = false;
        // The filter depends on the kind. These four accept an active row of any auth method,
        // owned by the user or shared.
        if (provider_id == "api" || provider_id == "local" || provider_id == "ollama" || provider_id == "openrouter") {
            exists = (*conn)->exists(
                "SELECT 1 FROM provider_connection WHERE provider_id = ? AND status = 'active' AND (user_id = ? OR "
                "scope = 'shared') ORDER BY CASE WHEN user_id = ? THEN 0 ELSE 1 END, updated_at DESC, created_at DESC "
                "LIMIT 1",
                provider_id, user.str(), user.str());
        } else if (provider_id == "claude_max" || provider_id == "chatgpt_subscription") {
            // Subscriptions must belong to the user: a shared row isn't accepted, and the row must
            // have been made through oauth.
            exists = (*conn)->exists(
                "SELECT 1 FROM provider_connection WHERE user_id = ? AND provider_id = ? AND auth_method = 'oauth' AND "
                "status = 'active'",
                user.str(), provider_id);
        } else {
            // Other providers need an active api_key row, owned or shared; an oauth row alone
            // doesn't make them available.
            exists = (*conn)->exists(
                "SELECT 1 FROM provider_connection WHERE provider_id = ? AND auth_method = 'api_key' AND status = "
                "'active' AND (user_id = ? OR scope = 'shared') ORDER BY CASE WHEN user_id = ? THEN 0 ELSE 1 END, "
                "updated_at DESC, created_at DESC LIMIT 1",
                provider_id, user.str(), user.str());
        }
        if (!exists) return std::unexpected(routing_db_error(exists.error()));
        found = *exists;
    }
    if (found) return true;
    return env_fallback_provider(provider_id, std::nullopt) != nullptr;
}

// --- embeddings ------------------------------------------------------------------------------

Result<EmbeddingProvider, LlmError> LlmRouter::route_embedding_provider(const UserId& user,
                                                                        std::stop_token stop) const {
    auto choice = TRY(resolve_task_choice(user, TaskType::Embedding, stop));
    // The rule's model is an embedding model (its settings check it), and the client was
    // built with it as its chat model only: the embedding requests name it.
    std::optional<std::string> model = std::move(choice.rule_model);
    // Without a rule model the client's own embedding model is used. That may be empty as well,
    // and then the request goes out without a model name.
    if (!model && choice.provider) model = choice.provider->embedding_model();
    return EmbeddingProvider{std::move(choice.provider), std::move(model)};
}

// Embeds with the chosen provider and brings the vectors to one width, so results from different
// models fit the same storage.
Result<RoutedEmbedding, LlmError> LlmRouter::route_embedding(const UserId& user, EmbeddingRequest request,
                                                             std::stop_token stop) const {
    auto [provider, model] = TRY(route_embedding_provider(user, stop));
    // A model named by the caller wins over the policy's and the provider's default.
    if (!request.model) request.model = model;
    // Copied before the request is moved into the call below, because the result reports this name
    // first and falls back to the service's name only if none was asked for.
    const std::optional<std::string> named = request.model;
    auto result = TRY(provider->embed(std::move(request), stop));
    RoutedEmbedding out;
    out.model = named.value_or(std::move(result.model));
    out.dimensions = result.dimensions;
    out.provider_name = provider->name();
    out.vectors.reserve(result.embeddings.size());
    for (auto& vector : result.embeddings) {
        // A single vector that is too wide fails the whole request. Cutting it would change its
        // distances to other vectors, whereas the zeros added below leave lengths and dot products
        // unchanged.
        if (vector.size() > kVectorWidth)
            return std::unexpected(LlmError::provider(fmt::format(
                "Embedding model '{}' returned {} dimensions; at most {} are supported", out.model, vector.size(), kVectorWidth)));
        // A vector of 3 values gets kVectorWidth minus 3 zeros. out.dimensions keeps the number
        // the provider reported, not the padded width.
        vector.resize(kVectorWidth, 0.0f);
        out.vectors.push_back(std::move(vector));
    }
    return out;
}

}  // namespace lumeth::llm
