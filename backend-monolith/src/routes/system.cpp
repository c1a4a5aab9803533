#include "lumeth/backend/routes/system.h"

#include <algorithm>

#include "lumeth/backend/middleware/auth.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth {

Json health_json(const AppState& state) {
    auto elapsed = std::chrono::steady_clock::now() - state.started_at;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    Json body = Json::object();
    body["status"] = "ok";
    body["version"] = kBackendVersion;
    body["uptime_seconds"] = static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0));
    return body;
}

Json capabilities_json(const AppState& state, const UserId& caller) {
    Json providers = Json::array();
    bool embeddings_available = false;
    if (state.providers) {
        auto registry = state.providers->load();
        if (registry) {
            embeddings_available = !registry->embedding_provider_names().empty();
            if (state.db) {
                llm::LlmRouter router(state.providers, state.db, state.jwt_secret);
                router.local_providers_enabled = state.local_providers_enabled;
                auto provider = router.route_embedding_provider(caller);
                embeddings_available = provider && provider->provider;
            }
            auto names = registry->names();
            std::sort(names.begin(), names.end());
            for (const auto& name : names) {
                if (name == "mock") continue;
                auto provider = registry->get(name);
                Json entry = Json::object();
                entry["name"] = name;
                entry["supports_chat"] = true;
                entry["supports_embeddings"] = provider ? provider->supports_embeddings() : false;
                entry["supports_streaming"] = provider ? provider->supports_streaming() : false;
                providers.push_back(std::move(entry));
            }
        }
    }
    bool vector_search_available = false;
    if (state.db) {
        if (auto conn = state.db->acquire()) vector_search_available = (*conn)->exists("SELECT vec_version()").has_value();
    }
    Json indexes = Json::object();
    indexes["vector_search_available"] = vector_search_available;
    indexes["embeddings_available"] = embeddings_available;
    Json features = Json::object();
    features["multi_vault"] = false;
    features["speech_to_text"] = true;
    features["pdf_ingestion"] = true;
    features["graph_visualization"] = true;
    features["output_generation"] = true;
    features["memory_system"] = true;
    Json body = Json::object();
    body["languages"] = Json::array({"en", "ko", "ja", "zh", "fr", "es", "pt"});
    body["providers"] = std::move(providers);
    body["indexes"] = std::move(indexes);
    body["features"] = std::move(features);
    return body;
}

void bind_system_routes(http::Router& router, const AppState& state) {
    router.bind("health", [state](http::Request&) -> http::HandlerResult {
        return http::Response::json(health_json(state));
    }, http::Execution::Inline);
    router.bind("get_capabilities", [state](http::Request& request) -> http::HandlerResult {
        UserId caller;
        if (auto claims = auth::require_auth(request.headers, state.jwt_secret)) caller = UserId(claims->sub);
        return http::Response::json(capabilities_json(state, caller));
    });
}

}  // namespace lumeth
