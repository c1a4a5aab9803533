/*
 * Answers which models a provider offers: for Ollama by asking the server at the configured
 * address, for other names from the catalogue. Ollama answers pass through a process-wide cache
 * keyed by address, so calls for the same address within the time limit send no new request. When
 * the server yields no models the catalogue list stands in, so an unreachable server does not
 * become an error for the caller.
 */
#include "lumeth/backend/services/provider_models.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "lumeth/backend/services/provider_settings.h"
#include "lumeth/base/http_client.h"
#include "lumeth/providers/lib/catalogue.h"
#include "lumeth/providers/lib/wire.h"

namespace lumeth::provider_settings {
namespace {

struct CachedList {
    std::chrono::steady_clock::time_point fetched;
    std::vector<ModelInfo> models;
};

struct ModelCache {
    std::mutex mutex;
    // Keyed by the address exactly as given, so "host" and "host/" hold separate entries although
    // tags_url builds the same URL for both. The transparent comparator lets a string_view be
    // looked up without building a string.
    std::map<std::string, CachedList, std::less<>> entries;
};

ModelCache& model_cache() {
    static ModelCache cache;
    return cache;
}

struct TagModel {
    std::string name;
};
LUMETH_RECORD(TagModel, name)

struct TagsResponse {
    std::vector<TagModel> models;
};
LUMETH_RECORD(TagsResponse, models)

std::vector<ModelInfo> fetch_tags(std::string_view base_url) {
    auto client = net::http::HttpClient::create(net::http::ClientOptions{kModelListTimeout});
    net::http::Request request;
    request.method = "GET";
    request.url = tags_url(base_url);
    auto response = client->send(request);
    // Transport failure, a status outside 200-299 and an unreadable body all give an empty list,
    // which callers cannot tell from a server that has no models.
    if (!response || response->status < 200 || response->status > 299) return {};
    auto tags = llm::read_record<TagsResponse>(response->body);
    if (!tags) return {};
    std::vector<ModelInfo> models;
    models.reserve(tags->models.size());
    for (auto& tag : tags->models) {
        // The kind is taken from the name alone and the match is case-sensitive:
        // "nomic-embed-text" counts as an embedding model without streaming, "llama3" as a
        // streaming one.
        const bool embedding = tag.name.find("embed") != std::string::npos;
        models.push_back(ModelInfo{tag.name, tag.name, std::nullopt, !embedding, embedding});
    }
    return models;
}

}  // namespace

// Trailing slashes go first so that the "/v1" test sees the real end: "host/v1/" becomes
// "host/v1", then "host", and the result is "host/api/tags".
std::string tags_url(std::string_view base_url) {
    std::string_view base = base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.ends_with("/v1")) base.remove_suffix(3);
    return std::string(base) + "/api/tags";
}

std::vector<ModelInfo> list_ollama_models_at(std::string_view base_url, std::chrono::steady_clock::time_point now) {
    ModelCache& cache = model_cache();
    {
        // Held for the lookup only. The fetch below runs unlocked so that a slow server does not
        // hold up callers asking for other addresses; two callers that miss together may both
        // fetch, and the later insert wins.
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(base_url);
        if (it != cache.entries.end() && now - it->second.fetched < kModelCacheTtl) return it->second.models;
    }
    std::vector<ModelInfo> models = fetch_tags(base_url);
    std::lock_guard lock(cache.mutex);
    // An empty list is stored too, so after a failed fetch the server is not asked again until the
    // entry expires. The age counts from `now`, taken before the fetch.
    cache.entries.insert_or_assign(std::string(base_url), CachedList{now, models});
    return models;
}

std::vector<ModelInfo> list_ollama_models(std::string_view base_url) {
    return list_ollama_models_at(base_url, std::chrono::steady_clock::now());
}

std::vector<ModelInfo> catalogue_models(std::string_view provider_id) {
    std::vector<ModelInfo> models;
    for (const llm::ModelInfo& entry : llm::model_catalog(provider_id)) {
        std::optional<std::uint64_t> context;
        if (entry.context_window) context = *entry.context_window;
        models.push_back(ModelInfo{std::string(entry.model_id), std::string(entry.name), context, entry.supports_streaming,
                                   entry.is_embedding});
    }
    return models;
}

Result<ModelsResponse, AppError> list_provider_models(const AppState& state, const UserId& user,
                                                            std::string_view name) {
    TRY(ensure_user_exists(*state.db, user));
    if (name != "ollama") {
        ModelsResponse answer{catalogue_models(name)};
        // An empty catalogue means an unknown name, except for "local" and "api", for which an
        // empty list is a valid answer.
        if (answer.models.empty() && name != "local" && name != "api")
            return std::unexpected(AppError::not_found(fmt::format("Unknown provider: {}", name)));
        return answer;
    }
    TRY(ensure_local_providers_enabled(state.local_providers_enabled));
    auto settings = TRY(load_provider_settings(*state.db, user, "ollama"));
    ModelsResponse answer{list_ollama_models(settings.endpoint_url.value_or(std::string(llm::kLocalDefaultBaseUrl)))};
    if (answer.models.empty()) answer.models = catalogue_models("ollama");
    return answer;
}

}  // namespace lumeth::provider_settings
