/*
 * Holds the fixed tables of provider kinds, endpoint presets, models and routing proposals, with
 * the lookups over them. Routing joins two of these: proposal picks an ordered list of provider
 * and model pairs for a preset and task, and preset_candidates keeps those whose kind has the
 * needed capability in its task mask. The tables refer to each other by plain string ids, so an id
 * changed in one must be changed in the others. Returned spans and pointers refer to static data
 * and stay valid while the program runs.
 */
#include "lumeth/providers/lib/catalogue.h"

#include <array>

#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {
namespace {

// Gives each task its own bit, so a set of tasks fits in one unsigned. The enum values must stay
// below the number of bits in it.
constexpr unsigned bit(TaskType t) { return 1U << static_cast<unsigned>(t); }

// Insight is in none of these masks; provider_serves_task treats it as a need for Structured
// instead.
constexpr unsigned kOpenAiTasks = bit(TaskType::Chat) | bit(TaskType::Realtime) | bit(TaskType::Speech) |
                                  bit(TaskType::Embedding) | bit(TaskType::Structured) | bit(TaskType::Summary) |
                                  bit(TaskType::Translation) | bit(TaskType::Extraction) |
                                  bit(TaskType::GraphExtraction);
constexpr unsigned kChatFamilyTasks = bit(TaskType::Chat) | bit(TaskType::Structured) | bit(TaskType::Summary) |
                                      bit(TaskType::Translation) | bit(TaskType::Extraction) |
                                      bit(TaskType::GraphExtraction);
constexpr unsigned kApiTasks = kChatFamilyTasks | bit(TaskType::Embedding);
constexpr unsigned kLocalTasks = bit(TaskType::Chat) | bit(TaskType::Embedding) | bit(TaskType::Structured) |
                                 bit(TaskType::Summary) | bit(TaskType::Translation) | bit(TaskType::Extraction);

// "openai" has to stay first, because provider_kinds_for_task takes entry 0 without looking at its
// mask.
constexpr std::array<ProviderKindInfo, 8> kKinds = {{
    {"openai", "OpenAI", kOpenAiTasks, ProviderTier::Core},
    {"anthropic", "Anthropic", kChatFamilyTasks, ProviderTier::Addon},
    {"api", "API-Compatible", kApiTasks, ProviderTier::Addon},
    {"openrouter", "OpenRouter", kChatFamilyTasks, ProviderTier::Addon},
    {"local", "Local", kLocalTasks, ProviderTier::Addon},
    {"ollama", "Ollama", kLocalTasks, ProviderTier::Addon},
    {"chatgpt_subscription", "ChatGPT Subscription", kChatFamilyTasks, ProviderTier::Addon},
    {"claude_max", "Claude Max", kChatFamilyTasks, ProviderTier::Addon},
}};

constexpr std::array<HeaderPair, 2> kOpenRouterHeaders = {{
    {"HTTP-Referer", kAppRefererUrl},
    {"X-Title", kAppTitle},
}};

// Kinds without an entry here, such as "openai", get null from endpoint_preset.
const std::array<EndpointPreset, 4> kPresets = {{
    {"api", kApiPlaceholderBaseUrl, {}, true, true, true},
    {"openrouter", kOpenRouterBaseUrl, kOpenRouterHeaders, true, true, false},
    {"ollama", kLocalDefaultBaseUrl, {}, false, false, true},
    {"local", kLocalDefaultBaseUrl, {}, false, false, true},
}};

// The seven chat models come before the embedding models, and model_catalog cuts the list after
// the seventh for "chatgpt_subscription". A chat model added or removed here means changing that
// number as well.
constexpr std::array<ModelInfo, 9> kOpenAiModels = {{
    {"gpt-5.4", "GPT-5.4", 400000, true, false},
    {"gpt-5.4-pro", "GPT-5.4 Pro", 400000, true, false},
    {"gpt-5-mini", "GPT-5 Mini", 400000, true, false},
    {"gpt-5-nano", "GPT-5 Nano", 400000, true, false},
    {"o3", "o3", 200000, true, false},
    {"o4-mini", "o4-mini", 200000, true, false},
    {"gpt-5.3-codex-spark", "GPT-5.3 Codex Spark", 200000, true, false},
    {"text-embedding-3-small", "Embedding 3 Small", 8191, false, true},
    {"text-embedding-3-large", "Embedding 3 Large", 8191, false, true},
}};
// These entries state no size, which std::nullopt keeps distinct from a size of zero.
constexpr std::array<ModelInfo, 3> kOllamaModels = {{
    {"llama3.2", "Llama 3.2", std::nullopt, true, false},
    {"qwen3", "Qwen 3", std::nullopt, true, false},
    {"nomic-embed-text", "Nomic Embed Text", std::nullopt, false, true},
}};
constexpr std::array<ModelInfo, 3> kAnthropicModels = {{
    {"claude-sonnet-4-6-20260217", "Claude Sonnet 4.6", 200000, true, false},
    {"claude-opus-4-6-20260205", "Claude Opus 4.6", 200000, true, false},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", 200000, true, false},
}};
constexpr std::array<ModelInfo, 5> kOpenRouterModels = {{
    {"google/gemini-2.5-flash", "Gemini 2.5 Flash", 1000000, true, false},
    {"anthropic/claude-sonnet-4", "Claude Sonnet 4", 200000, true, false},
    {"openai/gpt-4o-mini", "GPT-4o Mini", 128000, true, false},
    {"deepseek/deepseek-r1", "DeepSeek R1", 128000, true, false},
    {"qwen/qwen3-coder", "Qwen 3 Coder", 128000, true, false},
}};

using Entry = PresetEntry;
// The order in these lists is the order of preference, and preset_candidates keeps it. Each model
// id should also appear in model_catalog for its provider, or is_known_model will reject it.
constexpr std::array<Entry, 4> kLarge = {{{"chatgpt_subscription", "gpt-5.4"},
                                          {"openai", "gpt-5.4"},
                                          {"claude_max", "claude-sonnet-4-6-20260217"},
                                          {"anthropic", "claude-sonnet-4-6-20260217"}}};
constexpr std::array<Entry, 4> kSmall = {{{"chatgpt_subscription", "gpt-5-mini"},
                                          {"openai", "gpt-5-mini"},
                                          {"claude_max", "claude-haiku-4-5-20251001"},
                                          {"anthropic", "claude-haiku-4-5-20251001"}}};
constexpr std::array<Entry, 4> kGraph = {{{"chatgpt_subscription", "gpt-5.3-codex-spark"},
                                          {"openai", "gpt-5.3-codex-spark"},
                                          {"claude_max", "claude-haiku-4-5-20251001"},
                                          {"anthropic", "claude-haiku-4-5-20251001"}}};
// Pairs the larger GPT model with the smaller Claude one; proposal uses it only for Insight under
// CostSaver.
constexpr std::array<Entry, 4> kMixed = {{{"chatgpt_subscription", "gpt-5.4"},
                                          {"openai", "gpt-5.4"},
                                          {"claude_max", "claude-haiku-4-5-20251001"},
                                          {"anthropic", "claude-haiku-4-5-20251001"}}};
// An entry without a model proposes the provider and leaves the model open.
constexpr std::array<Entry, 1> kOpenAiOnly = {{{"openai", std::nullopt}}};
constexpr std::array<Entry, 1> kEmbed = {{{"openai", "text-embedding-3-small"}}};
constexpr std::array<Entry, 2> kLocal = {{{"ollama", std::nullopt}, {"local", std::nullopt}}};

std::span<const Entry> proposal(RoutingPreset preset, TaskType task) {
    // This preset is settled before the task is looked at, so no task can propose anything but the
    // local pair. If neither kind has the needed capability, preset_candidates ends up empty
    // instead of turning to a remote provider.
    if (preset == RoutingPreset::PrivacyFirst) return kLocal;
    switch (task) {
        case TaskType::Chat:
        case TaskType::Structured:
            // Only Balanced gets the larger models here; CostSaver and Performance both get the
            // smaller ones.
            return preset == RoutingPreset::Balanced ? std::span<const Entry>(kLarge) : std::span<const Entry>(kSmall);
        case TaskType::Realtime:
        case TaskType::Speech:
            return kOpenAiOnly;
        case TaskType::Embedding:
            return kEmbed;
        case TaskType::Summary:
            // Summary differs from Chat under CostSaver: it keeps the larger models, and only
            // Performance moves to the smaller ones.
            return preset == RoutingPreset::Performance ? std::span<const Entry>(kSmall) : std::span<const Entry>(kLarge);
        case TaskType::Translation:
        case TaskType::Extraction:
            return kSmall;
        case TaskType::GraphExtraction:
            return kGraph;
        case TaskType::Insight:
            if (preset == RoutingPreset::Balanced) return kLarge;
            if (preset == RoutingPreset::CostSaver) return kMixed;
            return kSmall;
    }
    // Reached only for a value outside the cases above; an empty list means no proposal.
    return {};
}

}  // namespace

std::string_view tier_name(ProviderTier tier) { return tier == ProviderTier::Core ? "core" : "addon"; }

std::vector<TaskType> ProviderKindInfo::tasks() const {
    // Reads the mask from the lowest bit up, so the tasks come out in enum order. A mask with bits
    // 0 and 2 set gives the tasks numbered 0 and 2.
    std::vector<TaskType> out;
    for (unsigned i = 0; i < kTaskTypeCount; ++i)
        if ((task_mask >> i) & 1U) out.push_back(static_cast<TaskType>(i));
    return out;
}

std::span<const ProviderKindInfo> provider_kinds() { return kKinds; }

const ProviderKindInfo* provider_kind_info(std::string_view id) {
    for (const auto& kind : kKinds)
        if (kind.id == id) return &kind;
    return nullptr;
}

std::vector<const ProviderKindInfo*> provider_kinds_for_task(TaskType task) {
    // The first kind is included whatever the task, so the result is never empty; the others must
    // have the task in their mask.
    std::vector<const ProviderKindInfo*> out{&kKinds[0]};
    for (std::size_t i = 1; i < kKinds.size(); ++i)
        if (kKinds[i].serves(task)) out.push_back(&kKinds[i]);
    return out;
}

const EndpointPreset* endpoint_preset(std::string_view id) {
    for (const auto& preset : kPresets)
        if (preset.id == id) return &preset;
    return nullptr;
}

// An explicit setting wins over the preset's default, and an id without a preset defaults to off.
// For "openai", which has none, an unset value gives false and a configured true gives true.
bool embeddings_enabled_for(std::string_view id, std::optional<bool> configured) {
    if (const EndpointPreset* preset = endpoint_preset(id)) return configured.value_or(preset->embeddings_default);
    return configured.value_or(false);
}

// An unknown id gives an empty list, and so do "local" and "api", which is why the two checks
// below handle those ids first.
std::span<const ModelInfo> model_catalog(std::string_view provider_id) {
    if (provider_id == "openai") return kOpenAiModels;
    if (provider_id == "chatgpt_subscription") return std::span<const ModelInfo>(kOpenAiModels).first(7);
    if (provider_id == "ollama") return kOllamaModels;
    if (provider_id == "anthropic" || provider_id == "claude_max") return kAnthropicModels;
    if (provider_id == "openrouter") return kOpenRouterModels;
    return {};
}

bool model_matches_embedding_kind(std::string_view provider_id, std::string_view model_id, bool want_embedding) {
    // These two have no model list to check against, so any model id is accepted for either kind.
    if (provider_id == "local" || provider_id == "api") return true;
    for (const auto& model : model_catalog(provider_id))
        if (model.model_id == model_id) return model.is_embedding == want_embedding;
    // A model that is not listed matches neither kind, so the result is false for both values of
    // want_embedding.
    return false;
}

// Ids are compared exactly, with case: "GPT-5.4" is a display name, not a known id.
bool is_known_model(std::string_view provider_id, std::string_view model_id) {
    if (provider_id == "local" || provider_id == "api") return true;
    for (const auto& model : model_catalog(provider_id))
        if (model.model_id == model_id) return true;
    return false;
}

std::optional<RoutingPreset> parse_routing_preset(std::string_view text) {
    // Case is ignored but spaces are not trimmed: "Cost_Saver" is accepted, " balanced" is not.
    // Each name that preset_name returns must stay accepted here, so that a written preset can be
    // read back.
    const std::string lower = to_lower_root(text);
    if (lower == "balanced") return RoutingPreset::Balanced;
    if (lower == "costsaver" || lower == "cost_saver") return RoutingPreset::CostSaver;
    if (lower == "privacyfirst" || lower == "privacy_first" || lower == "local_only") return RoutingPreset::PrivacyFirst;
    if (lower == "fast" || lower == "performance" || lower == "low_latency") return RoutingPreset::Performance;
    return std::nullopt;
}

std::string_view preset_name(RoutingPreset preset) {
    switch (preset) {
        case RoutingPreset::Balanced:
            return "balanced";
        case RoutingPreset::CostSaver:
            return "cost_saver";
        case RoutingPreset::PrivacyFirst:
            return "privacy_first";
        case RoutingPreset::Performance:
            return "performance";
    }
    // A value outside the enum is named as Balanced.
    return "balanced";
}

std::vector<PresetEntry> preset_candidates(RoutingPreset preset, TaskType task) {
    // The filter uses the capability behind the task, while the proposal below uses the task
    // itself, so a task can have its own model choice without its own bit in the masks.
    const TaskType filter = task_capability(task);
    const auto kinds = provider_kinds_for_task(filter);
    std::vector<PresetEntry> out;
    for (const auto& entry : proposal(preset, task)) {
        // Looping over the proposal on the outside keeps its order of preference; the break stops
        // an entry from being added twice.
        for (const auto* kind : kinds) {
            if (kind->id == entry.kind_id) {
                out.push_back(entry);
                break;
            }
        }
    }
    return out;
}

// Asks a live provider rather than the table. Graph extraction and insight count as structured
// output, and embedding needs both the task and supports_embeddings, so a provider with embeddings
// switched off is not chosen for it.
bool provider_serves_task(const LlmProvider& provider, TaskType task) {
    switch (task) {
        case TaskType::Structured:
        case TaskType::GraphExtraction:
        case TaskType::Insight:
            return provider.supports_task(TaskType::Structured);
        case TaskType::Embedding:
            return provider.supports_task(TaskType::Embedding) && provider.supports_embeddings();
        default:
            return provider.supports_task(task);
    }
}

}  // namespace lumeth::llm
