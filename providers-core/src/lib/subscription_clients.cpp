/*
 * Builds the two subscription providers as shared handles, setting the model when one is given. In
 * builds with test seams, an installed factory takes over construction.
 */
#include "lumeth/providers/lib/subscription_clients.h"

#include <mutex>

#include "lumeth/providers/chatgpt_subscription/chatgpt_subscription_provider.h"
#include "lumeth/providers/claude_max/claude_max_provider.h"

namespace lumeth::llm {
namespace {

#if LUMETH_TEST_SEAMS
std::mutex factory_mutex;
test_seams::SubscriptionFactory& factory() {
    // A function-local static is created on first use, so it does not depend on the initialisation
    // order of globals. Access goes through factory_mutex.
    static test_seams::SubscriptionFactory f;
    return f;
}
// Returns a copy, so the factory runs after the lock is released and may itself install another
// one without deadlock.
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
    // An empty factory tests false, and construction goes on with the real class. This provider
    // has no account id, hence the nullopt.
    if (auto f = current_factory()) return f("claude_max", access_token, std::nullopt, model);
#endif
    ClaudeMaxProvider provider(std::move(access_token));
    // with_model is called on an rvalue and its result is assigned back; without a model the
    // provider keeps what its constructor set.
    if (model) provider = std::move(provider).with_model(std::move(*model));
    return std::make_shared<ClaudeMaxProvider>(std::move(provider));
}

ProviderHandle new_chatgpt_subscription_provider(std::string access_token, std::optional<std::string> account_id,
                                                 std::optional<std::string> model) {
#if LUMETH_TEST_SEAMS
    if (auto f = current_factory()) return f("chatgpt_subscription", access_token, account_id, model);
#endif
    ChatGptSubscriptionProvider provider(std::move(access_token), std::move(account_id));
    if (model) provider = std::move(provider).with_model(std::move(*model));
    return std::make_shared<ChatGptSubscriptionProvider>(std::move(provider));
}

}  // namespace lumeth::llm
