// The constructors of the two subscription clients (ChatGPT and Claude subscriptions),
// ClaudeMaxProvider and ChatGptSubscriptionProvider. Routing builds them through these
// functions only. Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {

inline constexpr std::string_view kClaudeMaxDefaultModel = "claude-sonnet-4-6-20260217";
inline constexpr std::string_view kChatGptDefaultModel = "gpt-5.4";

// ClaudeMaxProvider::new(token), then with_model(model) when one is given.
ProviderHandle new_claude_max_provider(std::string access_token, std::optional<std::string> model);
// ChatGptSubscriptionProvider::new(token, account_id), then with_model(model) when given.
ProviderHandle new_chatgpt_subscription_provider(std::string access_token, std::optional<std::string> account_id,
                                                 std::optional<std::string> model);

#if LUMETH_TEST_SEAMS
namespace test_seams {
// Replaces both constructors (provider id, token, account id, model); empty restores them.
using SubscriptionFactory = std::function<ProviderHandle(const std::string& provider_id, const std::string& token,
                                                         const std::optional<std::string>& account_id,
                                                         const std::optional<std::string>& model)>;
void set_subscription_factory(SubscriptionFactory factory);
}  // namespace test_seams
#endif

}  // namespace lumeth::llm
