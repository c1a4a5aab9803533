// RotatingProvider: several credentials of one provider kind acting as one provider. Each
// call starts at the next member in round-robin order, skips members that cool down after
// a failure another credential may not share (rate limit, rejected credentials, network
// trouble, overload), and tries at most every member once. Cooldown and round-robin state
// live in a process-wide store keyed by connection (so they outlast the wrapper, which is
// rebuilt per call); members without a key keep their state in the wrapper. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct RotationMemberState {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> cooldown_until;
    std::uint32_t consecutive_failures = 0;
};

// The process-wide rotation state.
class RotationStateStore {
public:
    static RotationStateStore& process();
    std::shared_ptr<RotationMemberState> member(const std::string& key);
    std::shared_ptr<std::atomic<std::size_t>> counter(const std::string& key);
    void clear();

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<RotationMemberState>> members_;
    std::unordered_map<std::string, std::shared_ptr<std::atomic<std::size_t>>> counters_;
};

struct RotationMember {
    ProviderHandle provider;
    std::optional<std::string> state_key;  // the connection id
};

class RotatingProvider final : public LlmProvider {
public:
    // `counter_key` names the process-wide round-robin counter (absent: a counter of its own).
    RotatingProvider(std::string name, std::vector<RotationMember> members,
                     std::optional<std::string> counter_key = std::nullopt, SteadyClock clock = {});
    RotatingProvider(std::string name, std::vector<ProviderHandle> members);

    Result<LlmResponse, LlmError> complete(LlmRequest request, std::stop_token stop = {}) override;
    Result<Json, LlmError> complete_structured(LlmRequest request, std::string_view schema,
                                               std::stop_token stop = {}) override;
    Result<LlmStream, LlmError> stream(LlmRequest request, std::stop_token stop = {}) override;
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest request, std::stop_token stop = {}) override;

    std::string name() const override { return name_; }
    std::optional<std::string> model() const override { return model_; }
    std::optional<std::string> embedding_model() const override;
    bool supports_embeddings() const override;
    bool supports_streaming() const override { return supports_streaming_; }
    bool is_local() const override { return false; }
    bool supports_task(TaskType task) const override { return kind_supports_task(name_, task); }

    // The cooldown a failure earns (absent: the failure is not rotated).
    static std::optional<std::chrono::milliseconds> cooldown_for(const LlmError& error, std::uint32_t failures);

private:
    struct Member {
        ProviderHandle provider;
        std::shared_ptr<RotationMemberState> state;
    };
    std::optional<std::pair<std::size_t, ProviderHandle>> next_available();
    void record_failure(std::size_t index, const LlmError& error);
    void record_success(std::size_t index);
    template <typename T, typename Op>
    Result<T, LlmError> rotate(Op op);

    std::string name_;
    std::optional<std::string> model_;
    std::vector<Member> members_;
    std::shared_ptr<std::atomic<std::size_t>> next_index_;
    bool supports_streaming_ = true;
    SteadyClock clock_;
};

}  // namespace lumeth::llm
