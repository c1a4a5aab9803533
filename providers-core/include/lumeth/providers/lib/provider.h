// The one interface of every LLM client, and the set of providers configured at start-up.
// Providers are held by shared handle and are safe to call from several threads at once;
// their network operations block the calling thread until done, honour the stop token,
// and report every failure as an LlmError. A ProviderRegistry is filled while it is
// private to its builder and then only read; the process keeps the current one in a
// RegistryCell and swaps in a new one on reload.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/base/result.h"
#include "lumeth/providers/lib/llm_stream.h"
#include "lumeth/providers/lib/llm_types.h"

namespace lumeth::llm {

class LlmProvider {
public:
    virtual ~LlmProvider() = default;

    // The network operations. The request is the caller's own copy.
    virtual Result<LlmResponse, LlmError> complete(LlmRequest request, std::stop_token stop = {}) = 0;
    // The answer parsed as JSON (any JSON type), following `schema` (a JSON Schema text).
    virtual Result<Json, LlmError> complete_structured(LlmRequest request, std::string_view schema,
                                                       std::stop_token stop = {}) = 0;
    // Returns once the answer's head arrived with status 200; the pieces follow through
    // the stream. `stop` also ends the transfer after the return.
    virtual Result<LlmStream, LlmError> stream(LlmRequest request, std::stop_token stop = {}) = 0;
    virtual Result<EmbeddingResult, LlmError> embed(EmbeddingRequest request, std::stop_token stop = {}) = 0;

    // Immediate operations; they never fail and never touch the network.
    virtual std::string name() const = 0;
    virtual std::optional<std::string> model() const = 0;
    // The embedding model its embedding requests name when the caller names none; absent
    // when the provider does not choose one, and the service's answer tells which it used.
    virtual std::optional<std::string> embedding_model() const = 0;
    virtual bool supports_embeddings() const = 0;
    virtual bool supports_streaming() const = 0;
    virtual bool is_local() const = 0;
    virtual bool supports_task(TaskType task) const = 0;
};

using ProviderHandle = std::shared_ptr<LlmProvider>;

// True when the kind named `provider_name` lists `task` (the rule of most clients).
bool kind_supports_task(std::string_view provider_name, TaskType task);
// The fixed task set of the Messages-API and subscription clients.
bool fixed_rule_supports_task(TaskType task);

class ProviderRegistry {
public:
    // Stores `provider` under the text its name() returns, replacing one of that name.
    void register_provider(ProviderHandle provider);
    // Absent when `name` is not registered.
    ProviderHandle get(std::string_view name) const;

    Result<void, LlmError> set_default_provider(std::string_view name);
    Result<void, LlmError> set_embedding_provider(std::string_view name);
    Result<ProviderHandle, LlmError> default_provider() const;
    Result<ProviderHandle, LlmError> embedding_provider() const;

    const std::string& default_provider_name() const { return default_provider_name_; }
    const std::optional<std::string>& embedding_provider_name() const { return embedding_provider_name_; }

    // All registered names, in no particular order.
    std::vector<std::string> names() const;
    // Names of the providers whose supports_embeddings() holds.
    std::vector<std::string> embedding_provider_names() const;
    std::size_t size() const { return providers_.size(); }

private:
    std::string default_provider_name_;
    std::optional<std::string> embedding_provider_name_;
    std::unordered_map<std::string, ProviderHandle> providers_;
};

// The registry currently in force. Readers take a snapshot; a reload builds a complete
// new registry (without holding any lock across network calls) and swaps it in.
//
// Beside it, the clients that routing builds from stored connections and provider
// variables, by a digest of everything each was built from: the calls that resolve the
// same connection share one client, and its open connections to the service, instead of
// setting up a client and a new connection for every call. A reload empties them.
class RegistryCell {
public:
    explicit RegistryCell(std::shared_ptr<const ProviderRegistry> initial) : current_(std::move(initial)) {}
    std::shared_ptr<const ProviderRegistry> load() const { return current_.load(); }
    void store(std::shared_ptr<const ProviderRegistry> next);
    // Serialises reloads.
    std::mutex& reload_mutex() { return reload_mutex_; }

    // The client kept under `digest`, else the one `build` makes (kept when not null).
    // `build` runs without the lock held, so two first calls may both build one.
    ProviderHandle shared_client(const std::string& digest, const std::function<ProviderHandle()>& build);

    // Clients kept at most; past it the oldest are dropped.
    static constexpr std::size_t kMaxSharedClients = 32;

private:
    std::atomic<std::shared_ptr<const ProviderRegistry>> current_;
    std::mutex reload_mutex_;
    std::mutex clients_mutex_;
    std::vector<std::pair<std::string, ProviderHandle>> clients_;  // oldest first
};

// The variable's value trimmed of Unicode white space; absent when unset, not UTF-8 or blank.
std::optional<std::string> env_trimmed(std::string_view name);
// Same reading; the settings API knows it under this name.
inline std::optional<std::string> env_non_empty(std::string_view name) { return env_trimmed(name); }
// A model name as stored in a rule or a connection; absent when blank, since a blank name
// means the provider's own default and no request may name it.
std::optional<std::string> named_model(std::optional<std::string> model);
// LUMETH_LOCAL_PROVIDERS_ENABLED: true for "1", "on", "yes", "true" (ASCII case folded).
bool local_providers_enabled_from_env();
// The embeddings switch of the provider variables: "0" or "false" (any case) turn
// embeddings off; any other value leaves them on.
bool embeddings_switch_off(std::string_view trimmed_value);

}  // namespace lumeth::llm
