// Model lists of the provider kinds: the static catalogue of the catalogued kinds, and the
// live list of a local server (its tag listing), cached per base URL for a minute in one
// process-wide map whose mutex is held only to look up or store, never across the fetch.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/app_error.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"

namespace lumeth::provider_settings {

struct ModelInfo {
    std::string model_id;
    std::string name;
    std::optional<std::uint64_t> context_window;
    bool supports_streaming = false;
    bool is_embedding = false;
    bool operator==(const ModelInfo&) const = default;
};
LUMETH_RECORD(ModelInfo, model_id, name, context_window, supports_streaming, is_embedding)

struct ModelsResponse {
    std::vector<ModelInfo> models;
};
LUMETH_RECORD(ModelsResponse, models)

inline constexpr std::chrono::seconds kModelCacheTtl{60};
inline constexpr std::chrono::seconds kModelListTimeout{5};

// "{base without trailing slashes and one final /v1}/api/tags".
std::string tags_url(std::string_view base_url);

// The models a local server lists (embedding models are those whose name contains
// "embed"), in its order; empty when the server cannot be asked or answers otherwise.
// Served from the cache while the entry of `base_url` (exactly as given) is younger than
// a minute; a failed fetch is cached like any other answer. Never fails.
std::vector<ModelInfo> list_ollama_models(std::string_view base_url);
// The same against a given clock reading (tests step the clock instead of waiting).
std::vector<ModelInfo> list_ollama_models_at(std::string_view base_url, std::chrono::steady_clock::time_point now);

// The catalogue of a provider id (empty for ids without one).
std::vector<ModelInfo> catalogue_models(std::string_view provider_id);

// GET /api/v1/providers/:name/models.
Result<ModelsResponse, AppError> list_provider_models(const AppState& state, const UserId& user,
                                                            std::string_view name);

}  // namespace lumeth::provider_settings
