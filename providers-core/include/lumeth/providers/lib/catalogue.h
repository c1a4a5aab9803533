// What the program knows about provider kinds without asking anyone: the kinds and the
// work each serves, the default endpoints of the OpenAI-compatible kinds, the model lists,
// and the routing presets with the providers and models they propose per task. Static data
// and pure lookups; thread-safe. Ids compare byte for byte, case-sensitively.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumeth/providers/lib/llm_types.h"

namespace lumeth::llm {

class LlmProvider;

enum class ProviderTier : std::uint8_t { Core, Addon };
std::string_view tier_name(ProviderTier tier);  // "core" / "addon"

struct ProviderKindInfo {
    std::string_view id;
    std::string_view display_name;
    unsigned task_mask;  // bit n set: TaskType n is served
    ProviderTier tier;

    bool serves(TaskType task) const { return (task_mask >> static_cast<unsigned>(task)) & 1U; }
    std::vector<TaskType> tasks() const;
};

// The eight kinds in catalogue order.
std::span<const ProviderKindInfo> provider_kinds();
const ProviderKindInfo* provider_kind_info(std::string_view id);
// openai first (whatever the task), then every other kind that serves `task`.
std::vector<const ProviderKindInfo*> provider_kinds_for_task(TaskType task);

struct HeaderPair {
    std::string_view name;
    std::string_view value;
};

struct EndpointPreset {
    std::string_view id;
    std::string_view default_base_url;
    std::span<const HeaderPair> default_headers;
    bool requires_api_key;
    bool remote;
    bool embeddings_default;
};

const EndpointPreset* endpoint_preset(std::string_view id);
bool embeddings_enabled_for(std::string_view id, std::optional<bool> configured);

// Constants of the build.
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kApiPlaceholderBaseUrl = "https://api.example.com/v1";
inline constexpr std::string_view kLocalDefaultBaseUrl = "http://localhost:11434/v1";
inline constexpr std::string_view kAppRefererUrl = "https://lumeth.app";
inline constexpr std::string_view kAppTitle = "Lumeth";

struct ModelInfo {
    std::string_view model_id;
    std::string_view name;
    std::optional<std::uint32_t> context_window;
    bool supports_streaming;
    bool is_embedding;
};

std::span<const ModelInfo> model_catalog(std::string_view provider_id);
bool model_matches_embedding_kind(std::string_view provider_id, std::string_view model_id, bool want_embedding);
bool is_known_model(std::string_view provider_id, std::string_view model_id);

enum class RoutingPreset : std::uint8_t { Balanced, CostSaver, PrivacyFirst, Performance };
// Full Unicode lower-casing, no trimming; accepts the stored names and a few aliases.
std::optional<RoutingPreset> parse_routing_preset(std::string_view text);
std::string_view preset_name(RoutingPreset preset);

struct PresetEntry {
    std::string_view kind_id;
    std::optional<std::string_view> model;
    bool operator==(const PresetEntry&) const = default;
};
std::vector<PresetEntry> preset_candidates(RoutingPreset preset, TaskType task);

// Whether `provider` may serve `task` (structured work asks for structured; embedding asks
// for the embedding task and for embeddings support).
bool provider_serves_task(const LlmProvider& provider, TaskType task);

}  // namespace lumeth::llm
