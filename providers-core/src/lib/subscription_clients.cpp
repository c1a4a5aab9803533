#include "lumeth/providers/lib/subscription_clients.h"

#include <mutex>

namespace lumeth::llm {
namespace {

// Stands in for a subscription client that is not part of this build.
class UnavailableSubscriptionProvider final : public LlmProvider {
public:
    UnavailableSubscriptionProvider(std::string name, std::string display, std::string model)
        : name_(std::move(name)), display_(std::move(display)), model_(std::move(model)) {}

    Result<LlmResponse, LlmError> complete(LlmRequest, std::stop_token) override { return unavailable(); }
    Result<Json, LlmError> complete_structured(LlmRequest, std::string_view, std::stop_token) override {
        return unavailable();
    }
    Result<LlmStream, LlmError> stream(LlmRequest, std::stop_token) override { return unavailable(); }
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest, std::stop_token) override {
        return std::unexpected(LlmError::model_unavailable(display_ + " does not provide embedding models"));
    }
    std::string name() const override { return name_; }
    std::optional<std::string> model() const override { return model_; }
    bool supports_embeddings() const override { return false; }
    bool supports_streaming() const override { return true; }
    bool is_local() const override { return false; }
    bool supports_task(TaskType task) const override { return fixed_rule_supports_task(task); }

private:
    std::unexpected<LlmError> unavailable() const {
        return std::unexpected(LlmError::provider("The " + display_ + " client is not available in this build"));
    }
    std::string name_, display_, model_;
};

#if LUMETH_TEST_SEAMS
std::mutex factory_mutex;
test_seams::SubscriptionFactory& factory() {
    static test_seams::SubscriptionFactory f;
    return f;
}
test_seams::SubscriptionFactory current_factory() {
    std::lock_guard lock(factory_mutex);
    return factory();
}
#endif

}  // namespace

#if LUMETH_TEST_SEAMS
void test_seams::set_subscription_factory(SubscriptionFactory f) {
    std::lock_guard lock(factory_mutex);
    factory() = std::move(f);
}
#endif

ProviderHandle new_claude_max_provider(std::string access_token, std::optional<std::string> model) {
#if LUMETH_TEST_SEAMS
    if (auto f = current_factory()) return f("claude_max", access_token, std::nullopt, model);
#endif
    (void)access_token;
    return std::make_shared<UnavailableSubscriptionProvider>("claude_max", "Claude subscription",
                                                             model.value_or(std::string(kClaudeMaxDefaultModel)));
}

ProviderHandle new_chatgpt_subscription_provider(std::string access_token, std::optional<std::string> account_id,
                                                 std::optional<std::string> model) {
#if LUMETH_TEST_SEAMS
    if (auto f = current_factory()) return f("chatgpt_subscription", access_token, account_id, model);
#endif
    (void)access_token;
    (void)account_id;
    return std::make_shared<UnavailableSubscriptionProvider>("chatgpt_subscription", "ChatGPT subscription",
                                                             model.value_or(std::string(kChatGptDefaultModel)));
}

}  // namespace lumeth::llm
