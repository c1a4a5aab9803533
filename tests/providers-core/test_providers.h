// In-memory providers for routing tests: each operation answers from a script (first in,
// first out) or with a default success naming the provider, and counts its calls.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lumeth/providers/lib/provider.h"

namespace lumeth::llm::test {

// Stands in for a real provider so that routing and wrappers can be driven through success and
// failure without a network. Each operation counts its call, then takes the oldest queued failure
// or, if there is none, builds a success from its fields. All four operations share one queue, so
// a queued error hits whichever runs next. Queue and counters can be used from several threads;
// the plain public fields should be set before calls start.
class ScriptedProvider : public LlmProvider {
public:
    explicit ScriptedProvider(std::string name) : provider_name(std::move(name)) {}

    std::string provider_name;
    std::optional<std::string> model_name = std::string("model-x");
    bool embeddings = true;
    bool streaming = true;
    bool local = false;
    bool fixed_rule = false;
    std::function<void()> before_call;  // runs at the start of every network operation

    std::atomic<int> complete_calls{0};
    std::atomic<int> structured_calls{0};
    std::atomic<int> stream_calls{0};
    std::atomic<int> embed_calls{0};

    void fail_next(LlmError error) {
        std::lock_guard lock(mutex_);
        failures_.push_back(std::move(error));
    }
    // Four separate reads, so the sum is exact only while no call is running.
    int calls() const { return complete_calls + structured_calls + stream_calls + embed_calls; }

    Result<LlmResponse, LlmError> complete(LlmRequest, std::stop_token = {}) override {
        ++complete_calls;
        if (auto e = next_failure()) return std::unexpected(*e);
        return LlmResponse{provider_name, model_name.value_or(""), "stop", {1, 1, 2}};
    }
    Result<Json, LlmError> complete_structured(LlmRequest, std::string_view, std::stop_token = {}) override {
        ++structured_calls;
        if (auto e = next_failure()) return std::unexpected(*e);
        return Json{{"from", provider_name}};
    }
    Result<LlmStream, LlmError> stream(LlmRequest, std::stop_token = {}) override {
        ++stream_calls;
        if (auto e = next_failure()) return std::unexpected(*e);
        auto [sender, receiver] = make_stream_channel(32);
        // The text is queued before the receiver is handed out, so no thread has to feed the
        // stream.
        sender.send_text(provider_name);
        return std::move(receiver);
    }
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest request, std::stop_token = {}) override {
        ++embed_calls;
        if (auto e = next_failure()) return std::unexpected(*e);
        EmbeddingResult r;
        r.model = provider_name;
        r.dimensions = 3;
        // One vector for each text, with as many values as the dimensions above state.
        for (std::size_t i = 0; i < request.texts.size(); ++i) r.embeddings.push_back({1.0f, 2.0f, 3.0f});
        return r;
    }

    std::string name() const override { return provider_name; }
    std::optional<std::string> model() const override { return model_name; }
    std::optional<std::string> embedding_model() const override { return std::nullopt; }
    bool supports_embeddings() const override { return embeddings; }
    bool supports_streaming() const override { return streaming; }
    bool is_local() const override { return local; }
    bool supports_task(TaskType task) const override {
        // The provider name doubles as the kind, so renaming a scripted provider can change which
        // tasks it supports.
        return fixed_rule ? fixed_rule_supports_task(task) : kind_supports_task(provider_name, task);
    }

private:
    std::optional<LlmError> next_failure() {
        // Runs before the lock is taken, so a hook may block or queue a failure itself without a
        // deadlock.
        if (before_call) before_call();
        std::lock_guard lock(mutex_);
        if (failures_.empty()) return std::nullopt;
        LlmError e = failures_.front();
        failures_.pop_front();
        return e;
    }
    std::mutex mutex_;
    std::deque<LlmError> failures_;
};

// Returns the concrete type, so a test can go on scripting the provider after sharing it with a
// wrapper.
inline std::shared_ptr<ScriptedProvider> scripted(std::string name) {
    return std::make_shared<ScriptedProvider>(std::move(name));
}

}  // namespace lumeth::llm::test
