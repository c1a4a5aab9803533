// Benchmarks of the provider layer, each next to a plain baseline in the same run:
//   SSE reading of an 8 MiB stream in pieces of 1 byte to 16 KiB (framing alone, the
//   whole chunk reader) against a memchr scan of the same pieces; the same stream over
//   HTTP through the client against a bare libcurl transfer from the same fake;
//   reading a 2048x1536 embedding answer against parsing the JSON alone;
//   routing overhead per call (no network) against calling the provider directly;
//   the streams of the two subscription clients (Claude subscription, ChatGPT
//   subscription) over TLS from the fake behind their fixed hosts against a bare libcurl
//   transfer of the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <curl/curl.h>

#include "lumeth/base/pool.h"
#include "lumeth/base/test_seams.h"
#include "lumeth/base/settings.h"
#include "lumeth/providers/lib/sse.h"
#include "lumeth/providers/lib/wire.h"
#include "lumeth/providers/chatgpt_subscription/chatgpt_subscription_provider.h"
#include "lumeth/providers/claude_max/claude_max_provider.h"
#include "lumeth/providers/openai/openai_provider.h"
#include "lumeth/providers/routing/router.h"
#include "support/fakes/fake_providers.h"

namespace lumeth::llm {
namespace {

constexpr std::size_t kStreamBytes = 8u << 20;

const std::string& sse_body() {
    static const std::string body = [] {
        std::string out;
        const std::string event = fakes::openai_chunk_event("token piece of text ");
        while (out.size() + event.size() < kStreamBytes) out += event;
        out += fakes::openai_done_event();
        return out;
    }();
    return body;
}

void BM_SseBaselineMemchr(benchmark::State& state) {
    const std::string& body = sse_body();
    const auto piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::size_t newlines = 0;
        for (std::size_t pos = 0; pos < body.size(); pos += piece) {
            const std::size_t n = std::min(piece, body.size() - pos);
            const char* p = body.data() + pos;
            const char* end = p + n;
            while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
                ++newlines;
                ++p;
            }
        }
        benchmark::DoNotOptimize(newlines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_SseFraming(benchmark::State& state) {
    const std::string& body = sse_body();
    const auto piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        SseBuffer buffer;
        std::size_t payloads = 0;
        for (std::size_t pos = 0; pos < body.size(); pos += piece) {
            buffer.push(std::string_view(body).substr(pos, piece));
            while (auto event = buffer.take_event()) payloads += sse_data_payloads(*event).size();
        }
        benchmark::DoNotOptimize(payloads);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The whole reader: framing, chunk JSON, the bounded channel and a consumer thread.
void BM_SseChunkReader(benchmark::State& state) {
    const std::string& body = sse_body();
    const auto piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto [sender, receiver] = make_stream_channel(kStreamCapacity);
        std::thread consumer([r = std::move(receiver)]() mutable {
            std::size_t bytes = 0;
            while (auto item = r.next())
                if (*item) bytes += (*item)->size();
            benchmark::DoNotOptimize(bytes);
        });
        {
            SseReader reader(std::move(sender),
                             [](std::string_view p, StreamSender& s) { return handle_chat_chunk(p, s, false); });
            for (std::size_t pos = 0; pos < body.size(); pos += piece)
                if (!reader.on_data(std::string_view(body).substr(pos, piece))) break;
            reader.on_end(std::nullopt);
        }
        consumer.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

fakes::FakeLlmServer& stream_server() {
    static fakes::FakeLlmServer server;
    static bool routed = [] {
        server.route("POST", "/v1/chat/completions", [](const fakes::RecordedRequest&) {
            return fakes::Reply::event_stream(fakes::split_pieces(sse_body(), {16384}));
        });
        return true;
    }();
    (void)routed;
    return server;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void* total) {
    *static_cast<std::size_t*>(total) += size * n;
    return size * n;
}

void BM_HttpBaselineBareCurl(benchmark::State& state) {
    auto& server = stream_server();
    const std::string url = server.openai_base_url() + "/chat/completions";
    const std::string body = R"({"model":"m","messages":[],"stream":true})";
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        std::size_t total = 0;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
        curl_easy_perform(curl);
        benchmark::DoNotOptimize(total);
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sse_body().size()));
}

void BM_HttpStreamThroughClient(benchmark::State& state) {
    auto& server = stream_server();
    auto provider = OpenAiCompatibleProvider("sk").with_base_url(server.openai_base_url());
    LlmRequest request;
    request.prompt = "x";
    for (auto _ : state) {
        auto stream = provider.stream(request);
        std::size_t bytes = 0;
        if (stream)
            while (auto item = stream->next())
                if (*item) bytes += (*item)->size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sse_body().size()));
}

const std::string& embedding_answer() {
    static const std::string body = [] {
        std::vector<std::string> inputs;
        for (int i = 0; i < 2048; ++i) inputs.push_back("chunk " + std::to_string(i));
        return dump_json(fakes::openai_embeddings(inputs, 1536, "text-embedding-3-small"));
    }();
    return body;
}

void BM_EmbeddingBaselineJsonParse(benchmark::State& state) {
    const std::string& body = embedding_answer();
    for (auto _ : state) {
        auto value = Json::parse(body);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_EmbeddingAnswer(benchmark::State& state) {
    const std::string& body = embedding_answer();
    for (auto _ : state) {
        auto result = read_embedding_answer(body, 2048, 1536);
        if (!result) state.SkipWithError("embedding answer rejected");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// A provider that answers at once.
class InstantProvider final : public LlmProvider {
public:
    Result<LlmResponse, LlmError> complete(LlmRequest, std::stop_token) override { return LlmResponse{"ok", "m", "stop", {}}; }
    Result<Json, LlmError> complete_structured(LlmRequest, std::string_view, std::stop_token) override { return Json{}; }
    Result<LlmStream, LlmError> stream(LlmRequest, std::stop_token) override {
        return std::unexpected(LlmError::provider("no"));
    }
    Result<EmbeddingResult, LlmError> embed(EmbeddingRequest, std::stop_token) override { return EmbeddingResult{}; }
    std::string name() const override { return "openai"; }
    std::optional<std::string> model() const override { return "m"; }
    std::optional<std::string> embedding_model() const override { return std::nullopt; }
    bool supports_embeddings() const override { return true; }
    bool supports_streaming() const override { return true; }
    bool is_local() const override { return false; }
    bool supports_task(TaskType task) const override { return kind_supports_task("openai", task); }
};

struct RoutingSetup {
    std::string path = "/tmp/lumeth-routing-bench-" + std::to_string(::getpid()) + ".db";
    db::PoolHandle pool;
    std::shared_ptr<RegistryCell> cell;
    std::shared_ptr<InstantProvider> provider = std::make_shared<InstantProvider>();
    RoutingSetup() {
        for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "CHATGPT_ACCESS_TOKEN", "CLAUDE_MAX_ACCESS_TOKEN"})
            set_setting(v, "");
        std::remove(path.c_str());
        db::PoolOptions options;
        options.path = path;
        pool = *db::Pool::create(options);
        auto conn = pool->acquire();
        (void)(*conn)->exec(
            "CREATE TABLE provider_connection (connection_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, provider_id TEXT "
            "NOT NULL, auth_method TEXT NOT NULL, scope TEXT NOT NULL DEFAULT 'user', status TEXT NOT NULL DEFAULT "
            "'active', secret_encrypted_json TEXT, config_json TEXT, expires_at TEXT, last_validated_at TEXT, created_at "
            "TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')), UNIQUE "
            "(user_id, provider_id, scope));"
            "CREATE TABLE routing_policy (policy_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, task_type TEXT NOT NULL, "
            "provider_name TEXT NOT NULL, model TEXT, priority INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL "
            "DEFAULT (datetime('now')), UNIQUE (user_id, task_type, priority));"
            "CREATE TABLE user_routing_preset (user_id TEXT PRIMARY KEY, preset TEXT NOT NULL DEFAULT 'balanced', "
            "updated_at TEXT NOT NULL);");
        ProviderRegistry registry;
        registry.register_provider(provider);
        (void)registry.set_default_provider("openai");
        cell = std::make_shared<RegistryCell>(std::make_shared<const ProviderRegistry>(std::move(registry)));
    }
};

RoutingSetup& routing() {
    static RoutingSetup setup;
    return setup;
}

void BM_RoutingBaselineDirectCall(benchmark::State& state) {
    auto& setup = routing();
    LlmRequest request;
    request.prompt = "x";
    for (auto _ : state) {
        auto r = setup.provider->complete(request, {});
        benchmark::DoNotOptimize(r);
    }
}

void BM_RoutedGeneration(benchmark::State& state) {
    auto& setup = routing();
    const UserId user("u1");
    LlmRequest request;
    request.prompt = "x";
    for (auto _ : state) {
        LlmRouter router(setup.cell, setup.pool, "secret");
        auto r = router.route_generation(user, TaskType::Chat, request);
        if (!r) state.SkipWithError("routing failed");
        benchmark::DoNotOptimize(r);
    }
}

#if LUMETH_TEST_SEAMS
// 8 MiB of text deltas in each vendor's event form, served over TLS by the fake that
// stands behind api.anthropic.com and chatgpt.com.
std::string subscription_body(bool claude) {
    std::string out;
    const std::string event =
        claude ? fakes::sse_event(dump_json(Json{{"type", "content_block_delta"},
                                                 {"index", 0},
                                                 {"delta", Json{{"type", "text_delta"}, {"text", "token piece of text "}}}}))
               : fakes::sse_event(dump_json(Json{{"type", "response.output_text.delta"}, {"delta", "token piece of text "}}));
    while (out.size() + event.size() < kStreamBytes) out += event;
    out += claude ? fakes::sse_event(R"({"type":"message_stop"})")
                  : fakes::sse_event(R"({"type":"response.completed","response":{"status":"completed"}})");
    return out;
}
const std::string& claude_body() {
    static const std::string body = subscription_body(true);
    return body;
}
const std::string& chatgpt_body() {
    static const std::string body = subscription_body(false);
    return body;
}

// Bytes per second of the bare transfers, by range(0), for the clients' ratio.
double bare_curl_rate[2] = {0, 0};

fakes::FakeLlmServer& subscription_server() {
    static fakes::FakeLlmServer server(fakes::FakeLlmOptions{.tls = true});
    static bool routed = [] {
        server.route("POST", "/v1/messages", [](const fakes::RecordedRequest&) {
            return fakes::Reply::event_stream(fakes::split_pieces(claude_body(), {16384}));
        });
        server.route("POST", "/backend-api/codex/responses", [](const fakes::RecordedRequest&) {
            return fakes::Reply::event_stream(fakes::split_pieces(chatgpt_body(), {16384}));
        });
        net::test_seams::reset();
        for (const char* host : {"api.anthropic.com", "chatgpt.com"})
            net::test_seams::add_connect_to(host, 443, "127.0.0.1", server.port());
        net::test_seams::set_extra_ca_pem(fakes::test_pki().ca_pem);
        return true;
    }();
    (void)routed;
    return server;
}

// range(0): 0 the Claude subscription's address and body, 1 the ChatGPT subscription's.
void BM_SubscriptionBaselineBareCurl(benchmark::State& state) {
    auto& server = subscription_server();
    const bool claude = state.range(0) == 0;
    const std::string url = claude ? "https://api.anthropic.com/v1/messages" : "https://chatgpt.com/backend-api/codex/responses";
    const std::string target = std::string(claude ? "api.anthropic.com" : "chatgpt.com") + ":443:127.0.0.1:" +
                               std::to_string(server.port());
    const std::string& ca = fakes::test_pki().ca_pem;
    curl_slist* connect_to = curl_slist_append(nullptr, target.c_str());
    CURL* curl = curl_easy_init();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::size_t total = 0;
        curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("transfer failed");
        benchmark::DoNotOptimize(total);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curl_easy_cleanup(curl);
    curl_slist_free_all(connect_to);
    const double bytes = static_cast<double>(state.iterations() * (claude ? claude_body() : chatgpt_body()).size());
    bare_curl_rate[claude ? 0 : 1] = bytes / seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_SubscriptionStream(benchmark::State& state) {
    subscription_server();
    const bool claude = state.range(0) == 0;
    std::shared_ptr<LlmProvider> provider;
    if (claude)
        provider = std::make_shared<ClaudeMaxProvider>("sk-ant-oat01-bench");
    else
        provider = std::make_shared<ChatGptSubscriptionProvider>("bench-token", "acc-bench");
    LlmRequest request;
    request.prompt = "x";
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto stream = provider->stream(request);
        std::size_t bytes = 0;
        if (!stream) state.SkipWithError("stream failed");
        if (stream)
            while (auto item = stream->next()) {
                if (!*item) {
                    state.SkipWithError("stream item failed");
                    break;
                }
                bytes += (*item)->size();
            }
        benchmark::DoNotOptimize(bytes);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bytes = static_cast<double>(state.iterations() * (claude ? claude_body() : chatgpt_body()).size());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // The client's throughput as a share of the bare transfer's (1.0: as fast).
    if (const double bare = bare_curl_rate[claude ? 0 : 1]; bare > 0) state.counters["of_bare_curl"] = bytes / seconds / bare;
}
#endif

}  // namespace
}  // namespace lumeth::llm

using namespace lumeth::llm;
BENCHMARK(BM_SseBaselineMemchr)->RangeMultiplier(16)->Range(1, 16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseFraming)->RangeMultiplier(16)->Range(1, 16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseChunkReader)->RangeMultiplier(16)->Range(1, 16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpBaselineBareCurl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpStreamThroughClient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbeddingBaselineJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbeddingAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoutingBaselineDirectCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoutedGeneration)->Unit(benchmark::kMicrosecond);
#if LUMETH_TEST_SEAMS
// Arg 0: the Claude subscription client; arg 1: the ChatGPT subscription client.
BENCHMARK(BM_SubscriptionBaselineBareCurl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubscriptionStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK_MAIN();
