// Scripted models for the extraction tests: the chunk a prompt is for, answer builders,
// an in-process provider whose answers a script gives per chunk (for failures no wire
// format carries, such as an over-long prompt), and the chat route of a fake
// OpenAI-style server that answers per chunk, waits a set latency and counts the calls in
// flight. Test helpers; thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/providers/lib/provider.h"
#include "support/fakes/fake_providers.h"

namespace lumeth::kg::test {

// "Chunk: 2/3", the label of a piece ("Sub-chunk 1/2 of original chunk 1/1"), or "verify"
// for a verification prompt.
inline std::string chunk_key(std::string_view prompt) {
    constexpr std::string_view kVersion = "Prompt Version: ";
    const std::size_t at = prompt.find(kVersion);
    if (at == std::string_view::npos) return {};
    std::size_t line = prompt.find('\n', at);
    if (prompt.substr(at + kVersion.size()).starts_with("kg-verify")) return "verify";
    if (line == std::string_view::npos) return {};
    ++line;
    std::string_view next = prompt.substr(line, prompt.find('\n', line) - line);
    if (auto cut = next.find("; extract only"); cut != std::string_view::npos) next = next.substr(0, cut);
    return std::string(next);
}

inline Json entity(const std::string& name, const std::string& type = "concept",
                   const std::vector<std::string>& aliases = {}) {
    Json list = Json::array();
    for (const auto& a : aliases) list.push_back(a);
    return Json{{"canonical_name", name},
                {"entity_type", type},
                {"language_code", nullptr},
                {"aliases", list},
                {"confidence", 0.9}};
}
inline Json relation(const std::string& from, const std::string& type, const std::string& to, const std::string& quote,
                     const Json& confidence = 0.8) {
    return Json{
        {"from", from}, {"relation_type", type}, {"to", to}, {"evidence_quote", quote}, {"confidence", confidence}};
}
inline Json answer(std::vector<Json> entities, std::vector<Json> relations = {},
                   std::vector<std::string> warnings = {}) {
    Json e = Json::array(), r = Json::array(), w = Json::array();
    for (auto& x : entities) e.push_back(std::move(x));
    for (auto& x : relations) r.push_back(std::move(x));
    for (auto& x : warnings) w.push_back(std::move(x));
    return Json{{"entities", e}, {"relations", r}, {"warnings", w}};
}

struct SeenCall {
    std::string key;
    std::string reasoning_effort;
    std::string prompt;
};

// Answers complete_structured from `script(key, request)`; records every call.
class ScriptedProvider final : public llm::LlmProvider {
public:
    using Script = std::function<Result<Json, llm::LlmError>(const std::string& key, const llm::LlmRequest&)>;
    explicit ScriptedProvider(Script script, std::string name = "scripted")
        : script_(std::move(script)), name_(std::move(name)) {}

    std::vector<SeenCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c.key);
        return out;
    }

    Result<Json, llm::LlmError> complete_structured(llm::LlmRequest request, std::string_view,
                                                    std::stop_token = {}) override {
        const std::string key = chunk_key(request.prompt);
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({key, request.reasoning_effort.value_or(""), request.prompt});
        }
        return script_(key, request);
    }
    Result<llm::LlmResponse, llm::LlmError> complete(llm::LlmRequest, std::stop_token = {}) override {
        return std::unexpected(llm::LlmError::provider("not scripted"));
    }
    Result<llm::LlmStream, llm::LlmError> stream(llm::LlmRequest, std::stop_token = {}) override {
        return std::unexpected(llm::LlmError::provider("not scripted"));
    }
    Result<llm::EmbeddingResult, llm::LlmError> embed(llm::EmbeddingRequest, std::stop_token = {}) override {
        return std::unexpected(llm::LlmError::provider("not scripted"));
    }
    std::string name() const override { return name_; }
    std::optional<std::string> model() const override { return "scripted-model"; }
    std::optional<std::string> embedding_model() const override { return std::nullopt; }
    bool supports_embeddings() const override { return false; }
    bool supports_streaming() const override { return false; }
    bool is_local() const override { return false; }
    bool supports_task(llm::TaskType) const override { return true; }

private:
    Script script_;
    std::string name_;
    mutable std::mutex mutex_;
    std::vector<SeenCall> calls_;
};

// The chat route of a fake OpenAI-style server: `script(key, body)` gives each reply,
// after `latency`; the calls in flight are counted.
class ChunkRoute {
public:
    using Script = std::function<fakes::Reply(const std::string& key, const Json& body)>;

    explicit ChunkRoute(fakes::FakeLlmServer& server, Script script, std::chrono::milliseconds latency = {})
        : script_(std::move(script)), latency_(latency) {
        server.route("POST", "/v1/chat/completions", [this](const fakes::RecordedRequest& request) {
            const Json body = request.json();
            std::string prompt;
            for (const auto& m : body["messages"])
                if (m.value("role", "") == "user") prompt = m.value("content", "");
            const int now = ++in_flight_;
            int seen = max_in_flight_.load();
            while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
            }
            if (latency_.count() > 0) std::this_thread::sleep_for(latency_);
            fakes::Reply reply = script_(chunk_key(prompt), body);
            --in_flight_;
            return reply;
        });
    }
    int max_in_flight() const { return max_in_flight_.load(); }
    void reset_max() { max_in_flight_ = 0; }

    // A chat completion whose content is the answer as JSON text.
    static fakes::Reply json_reply(const Json& answer) {
        return fakes::Reply::json(200, fakes::openai_chat_completion(dump_json(answer)));
    }
    // A reply that never ends: a body trickling blanks until the client goes away.
    static fakes::Reply stall() {
        fakes::Reply reply;
        reply.chunks = {" "};
        reply.endless = true;
        reply.delay_between_chunks = std::chrono::milliseconds(20);
        return reply;
    }

private:
    Script script_;
    std::chrono::milliseconds latency_;
    std::atomic<int> in_flight_{0};
    std::atomic<int> max_in_flight_{0};
};

}  // namespace lumeth::kg::test
