// LLM records, error texts, task names, the registry, the catalogue and routing presets.
#include <gtest/gtest.h>

#include "lumeth/providers/lib/catalogue.h"
#include "lumeth/providers/lib/provider.h"
#include "lumeth/base/settings.h"
#include "providers-core/test_providers.h"

namespace lumeth::llm {
namespace {

// Each row pins both texts of one error, the sentence from display() and the variant with its
// fields from debug(), so rewording either one fails here.
TEST(LlmError, DisplayTexts) {
    struct Case {
        LlmError error;
        std::string display;
        std::string debug;
    };
    // The two rate_limited rows differ only in the wait: 1500 gives "retry after 1500ms" and
    // Some(1500), while no argument gives "retry later" and None. For context_length_exceeded the
    // limit comes first and the size reached second.
    const Case cases[] = {
        {LlmError::timeout(1500), "Request timeout after 1500ms", "Timeout(1500)"},
        {LlmError::rate_limited(1500), "Rate limited: retry after 1500ms", "RateLimited { retry_after: Some(1500) }"},
        {LlmError::rate_limited(), "Rate limited: retry later", "RateLimited { retry_after: None }"},
        {LlmError::auth("bad key"), "Authentication failed: bad key", "AuthError(\"bad key\")"},
        {LlmError::model_unavailable("m"), "Model unavailable: m", "ModelUnavailable(\"m\")"},
        {LlmError::invalid_request("x"), "Invalid request: x", "InvalidRequest(\"x\")"},
        {LlmError::content_filtered(), "Content filtered", "ContentFiltered"},
        {LlmError::context_length_exceeded(8192, 9000), "Context length exceeded: max 8192, got 9000",
         "ContextLengthExceeded { max: 8192, got: 9000 }"},
        {LlmError::network("refused"), "Network error: refused", "NetworkError(\"refused\")"},
        {LlmError::overloaded("busy"), "Service overloaded: busy", "ServiceOverloaded(\"busy\")"},
        {LlmError::provider("p"), "Provider error: p", "ProviderError(\"p\")"},
        {LlmError::parse("q"), "Parse error: q", "ParseError(\"q\")"},
        {LlmError::structured_output("s"), "Structured output error: s", "StructuredOutputError(\"s\")"},
        {LlmError::all_chunks_failed(3, 3), "All 3/3 KG chunks failed structured output extraction",
         "AllChunksStructuredOutputFailure { failed_chunks: 3, total_chunks: 3 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// Task names are matched whole, with no trimming and no case folding: "chat" parses, while "Chat",
// " chat" and "chat " give nullopt, as does "insights", which merely begins with a known name.
TEST(TaskType, ParseIsExact) {
    struct Case {
        std::string text;
        std::optional<TaskType> task;
    };
    const Case cases[] = {
        {"graph_extraction", TaskType::GraphExtraction}, {"chat", TaskType::Chat}, {"insight", TaskType::Insight},
        {"Graph_Extraction", std::nullopt}, {"", std::nullopt}, {"insights", std::nullopt},
        {" chat", std::nullopt}, {"chat ", std::nullopt}, {"Chat", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_task_type(c.text), c.task) << c.text;
    // The round trip casts each number below kTaskTypeCount to a TaskType, so it relies on the
    // values running from 0 without gaps. A task added inside that range is covered without a new
    // row.
    for (unsigned i = 0; i < kTaskTypeCount; ++i)
        EXPECT_EQ(parse_task_type(task_name(static_cast<TaskType>(i))), static_cast<TaskType>(i));
}

TEST(Registry, LookupsAndChoices) {
    ProviderRegistry registry;
    // On an empty registry both lookups return errors instead of a null provider. The quotes in
    // the embedding message are empty because no name has been chosen yet.
    EXPECT_EQ(registry.default_provider().error().text(), "No default provider configured");
    EXPECT_EQ(registry.embedding_provider().error().text(), "Embedding provider '' not found");
    EXPECT_TRUE(registry.names().empty());

    auto first = test::scripted("openai");
    // The weak pointer watches the first provider without keeping it alive, to show that
    // registering the same name again replaces and releases it.
    std::weak_ptr<LlmProvider> weak_first = first;
    registry.register_provider(first);
    // Without this reset the test's own reference would keep the provider alive, and the expired()
    // check below would fail whatever the registry did.
    first.reset();
    registry.register_provider(test::scripted("openai"));
    EXPECT_EQ(registry.names(), std::vector<std::string>{"openai"});
    EXPECT_TRUE(weak_first.expired());

    auto anthropic = test::scripted("anthropic");
    anthropic->embeddings = false;
    registry.register_provider(anthropic);
    // A valid choice is made first, so that the refused one after it has something to disturb:
    // embedding_provider_name() must still be "openai" afterwards.
    EXPECT_TRUE(registry.set_embedding_provider("openai"));
    EXPECT_EQ(registry.set_embedding_provider("anthropic").error().text(),
              "Provider 'anthropic' does not support embeddings");
    EXPECT_EQ(registry.embedding_provider_name(), "openai");
    EXPECT_EQ(registry.set_default_provider("ollama").error().text(), "Provider 'ollama' not registered");

    // A second registry with a default but no embedding choice. The embedding lookup then reports
    // on the default, anthropic, and its error is about missing support rather than the empty name
    // seen at the start.
    ProviderRegistry only_anthropic;
    only_anthropic.register_provider(anthropic);
    ASSERT_TRUE(only_anthropic.set_default_provider("anthropic"));
    EXPECT_EQ(only_anthropic.embedding_provider().error().text(), "Provider 'anthropic' does not support embeddings");
    // Being registered is not enough to be listed here: anthropic has embeddings switched off, so
    // the list is empty.
    EXPECT_EQ(only_anthropic.embedding_provider_names(), std::vector<std::string>{});
}

TEST(Environment, LocalProvidersSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool enabled;
    };
    // Surrounding spaces and letter case are ignored, but the word must match whole: " TRUE "
    // enables, "True1" does not. An empty value counts the same as an unset one.
    const Case cases[] = {{" TRUE ", true}, {"1", true}, {"on", true}, {"Yes", true}, {"True1", false},
                          {"enabled", false}, {"", false}, {"0", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        if (c.value)
            set_setting("LUMETH_LOCAL_PROVIDERS_ENABLED", *c.value);
        else
            clear_setting("LUMETH_LOCAL_PROVIDERS_ENABLED");
        EXPECT_EQ(local_providers_enabled_from_env(), c.enabled) << c.value.value_or("<unset>");
    }
    // The last row happens to leave the setting cleared already; clearing it here keeps later
    // tests independent of the order of the rows.
    clear_setting("LUMETH_LOCAL_PROVIDERS_ENABLED");
}

TEST(Catalogue, Kinds) {
    EXPECT_EQ(provider_kind_info("OpenAI"), nullptr);
    EXPECT_EQ(provider_kind_info("claude_max")->display_name, "Claude Max");
    // Keeps the order provider_kinds_for_task returns, so the comparisons below pin the order of
    // the kinds as well as their presence.
    auto ids = [](TaskType t) {
        std::vector<std::string_view> out;
        for (auto* k : provider_kinds_for_task(t)) out.push_back(k->id);
        return out;
    };
    EXPECT_EQ(ids(TaskType::Insight), (std::vector<std::string_view>{"openai"}));
    EXPECT_EQ(ids(TaskType::Embedding), (std::vector<std::string_view>{"openai", "api", "local", "ollama"}));
    EXPECT_EQ(ids(TaskType::Chat).size(), 8u);
    EXPECT_EQ(ids(TaskType::Realtime), (std::vector<std::string_view>{"openai"}));
}

TEST(Catalogue, EmbeddingsAndModels) {
    // The second argument is an explicit choice and nullopt leaves it to the kind's default: off
    // for openrouter until true is passed, on for ollama.
    EXPECT_FALSE(embeddings_enabled_for("openrouter", std::nullopt));
    EXPECT_TRUE(embeddings_enabled_for("openrouter", true));
    EXPECT_FALSE(embeddings_enabled_for("anthropic", std::nullopt));
    EXPECT_TRUE(embeddings_enabled_for("ollama", std::nullopt));
    EXPECT_TRUE(model_matches_embedding_kind("openai", "text-embedding-3-small", true));
    EXPECT_FALSE(model_matches_embedding_kind("openai", "text-embedding-3-small", false));
    // gpt-4o matches neither value of the flag for openai, so a false answer for one does not
    // imply true for the other. The api kind, by contrast, accepts an arbitrary name.
    EXPECT_FALSE(model_matches_embedding_kind("openai", "gpt-4o", true));
    EXPECT_FALSE(model_matches_embedding_kind("openai", "gpt-4o", false));
    EXPECT_TRUE(model_matches_embedding_kind("api", "anything", false));
    EXPECT_TRUE(is_known_model("claude_max", "claude-opus-4-6-20260205"));
    EXPECT_FALSE(is_known_model("chatgpt_subscription", "text-embedding-3-small"));
    // Exact sizes, so adding or removing a catalogue model means updating these numbers too.
    EXPECT_EQ(model_catalog("openai").size(), 9u);
    EXPECT_EQ(model_catalog("chatgpt_subscription").size(), 7u);
    EXPECT_EQ(model_catalog("claude_max").size(), 3u);
    EXPECT_TRUE(model_catalog("local").empty());
}

TEST(Catalogue, PresetParsing) {
    struct Case {
        std::string text;
        std::optional<RoutingPreset> preset;
    };
    // Unlike task names, presets ignore letter case, and some have aliases: "fast" and
    // "LOW_LATENCY" both give Performance. Spaces are not trimmed, and "cost-saver" fails where
    // "costsaver" parses.
    const Case cases[] = {
        {"Privacy_First", RoutingPreset::PrivacyFirst}, {"privacy", std::nullopt},
        {"LOW_LATENCY", RoutingPreset::Performance},    {" balanced", std::nullopt},
        {"cost-saver", std::nullopt},                   {"costsaver", RoutingPreset::CostSaver},
        {"local_only", RoutingPreset::PrivacyFirst},    {"fast", RoutingPreset::Performance},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_routing_preset(c.text), c.preset) << c.text;
}

TEST(Catalogue, PresetCandidates) {
    using E = PresetEntry;
    EXPECT_TRUE(preset_candidates(RoutingPreset::PrivacyFirst, TaskType::Speech).empty());
    // The vectors compare in order, so this pins the sequence of candidates too:
    // chatgpt_subscription comes before openai with the same model, and claude_max before
    // anthropic.
    EXPECT_EQ(preset_candidates(RoutingPreset::CostSaver, TaskType::Summary),
              (std::vector<E>{{"chatgpt_subscription", "gpt-5.4"},
                              {"openai", "gpt-5.4"},
                              {"claude_max", "claude-sonnet-4-6-20260217"},
                              {"anthropic", "claude-sonnet-4-6-20260217"}}));
    // A nullopt model means the entry names a provider kind without fixing a model.
    EXPECT_EQ(preset_candidates(RoutingPreset::Balanced, TaskType::Realtime), (std::vector<E>{{"openai", std::nullopt}}));
    EXPECT_EQ(preset_candidates(RoutingPreset::PrivacyFirst, TaskType::Chat),
              (std::vector<E>{{"ollama", std::nullopt}, {"local", std::nullopt}}));
    EXPECT_EQ(preset_candidates(RoutingPreset::Performance, TaskType::Embedding),
              (std::vector<E>{{"openai", "text-embedding-3-small"}}));
}

TEST(Catalogue, ProviderServesTask) {
    auto anthropic = test::scripted("anthropic");
    anthropic->embeddings = false;
    anthropic->fixed_rule = true;
    // Insight is served here although the catalogue lists only openai for that task; with
    // fixed_rule set, the embeddings flag still rules out Embedding.
    EXPECT_TRUE(provider_serves_task(*anthropic, TaskType::Insight));
    EXPECT_FALSE(provider_serves_task(*anthropic, TaskType::Embedding));
    auto openrouter = test::scripted("openrouter");
    // Scripted providers support embeddings unless told otherwise, as openai does in the registry
    // test, yet openrouter is refused, in line with its default of off.
    EXPECT_FALSE(provider_serves_task(*openrouter, TaskType::Embedding));
    auto custom = test::scripted("custom");
    for (unsigned i = 0; i < kTaskTypeCount; ++i) EXPECT_FALSE(custom->supports_task(static_cast<TaskType>(i)));
}

}  // namespace
}  // namespace lumeth::llm
