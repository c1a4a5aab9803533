// Output stream figures: the time to the first chunk event and the cost of each further
// chunk through POST /api/v1/outputs/:id/generate-draft, beside the same figures of the
// provider's own stream read directly by the LLM client against the same fake service,
// and the fake's own pacing. Two scripts: paced (a chunk every 5 ms, as a model streams)
// and unpaced (chunks as fast as the fake writes them). Prints a table with the ratios;
// run by scripts/bench.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lumeth/base/json.h"
#include "lumeth/providers/openai/openai_provider.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr int kRounds = 41;
constexpr int kWarmUp = 3;
constexpr int kChunks = 200;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The times (from the start) at which each chunk arrived.
struct Arrivals {
    std::vector<double> at_ms;
    double first() const { return at_ms.empty() ? 0 : at_ms.front(); }
    // Mean time between chunks after the first.
    double per_chunk() const {
        return at_ms.size() < 2 ? 0 : (at_ms.back() - at_ms.front()) / static_cast<double>(at_ms.size() - 1);
    }
};

std::vector<std::string> script_chunks() {
    std::vector<std::string> chunks;
    for (int i = 0; i < kChunks; ++i) chunks.push_back(fakes::openai_chunk_event("tok" + std::to_string(i) + " "));
    chunks.push_back(fakes::openai_finish_event() + fakes::openai_done_event());
    return chunks;
}

void script(fakes::FakeLlmServer& fake, std::chrono::milliseconds pause) {
    fakes::Reply reply = fakes::Reply::event_stream(script_chunks());
    reply.delay_between_chunks = pause;
    fake.script("POST", "/v1/chat/completions", std::move(reply));
}

// The provider's stream read by the client itself.
Arrivals direct(fakes::FakeLlmServer& fake, std::chrono::milliseconds pause) {
    script(fake, pause);
    llm::OpenAiCompatibleProvider provider =
        llm::OpenAiCompatibleProvider("bench-key").with_base_url(fake.openai_base_url());
    llm::LlmRequest request;
    request.messages = std::vector<llm::ChatMessage>{{"Write.", llm::ChatRole::User}};
    Arrivals arrivals;
    const auto t0 = Clock::now();
    auto stream = provider.stream(request);
    if (!stream) {
        std::fprintf(stderr, "direct stream failed: %s\n", stream.error().text().c_str());
        return arrivals;
    }
    while (auto item = stream->next()) {
        if (!*item) break;
        arrivals.at_ms.push_back(ms(Clock::now() - t0));
    }
    return arrivals;
}

// The draft route's stream: the arrival of each chunk event at an HTTP client.
Arrivals through_route(const testing::TestServer& server, fakes::FakeLlmServer& fake, const std::string& token,
                       const std::string& output_id, std::chrono::milliseconds pause) {
    script(fake, pause);
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/v1/outputs/" + output_id + "/generate-draft", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + token);
    req.set(bhttp::field::content_type, "application/json");
    req.body() = R"({"outline":[{"id":"s","title":"Intro","level":1}],"evidence_doc_ids":[]})";
    req.prepare_payload();

    Arrivals arrivals;
    const auto t0 = Clock::now();
    bhttp::write(socket, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::read_header(socket, buffer, parser);
    std::string pending;
    while (!parser.is_done()) {
        char chunk[16384];
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        beast::error_code ec;
        bhttp::read_some(socket, buffer, parser, ec);
        const double now = ms(Clock::now() - t0);
        pending.append(chunk, sizeof chunk - parser.get().body().size);
        for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
            if (pending.rfind("event: chunk\n", 0) == 0) arrivals.at_ms.push_back(now);
            pending.erase(0, end + 2);
        }
        if (ec && ec != bhttp::error::need_buffer) break;
    }
    return arrivals;
}

struct Row {
    const char* name;
    double first_ms;
    double per_chunk_ms;
};

Row summarise(const char* name, const std::vector<Arrivals>& runs) {
    std::vector<double> first, per;
    for (const auto& r : runs) {
        first.push_back(r.first());
        per.push_back(r.per_chunk());
    }
    return {name, median(first), median(per)};
}

}  // namespace

int main() {
    testing::blank_provider_environment();
    fakes::FakeLlmServer fake;
    testing::TestServerOptions options;
    options.job_workers = 0;
    testing::TestServer server(options);
    server.state().providers->store(testing::fake_openai_registry(fake));
    const auto account = server.create_account();
    const std::string body = R"({"output_type":"standard","title":"Bench piece"})";
    auto created = server.request("POST", "/api/v1/outputs", body, {}, account.token);
    const std::string output_id = created.json()["output"]["output_id"];

    std::printf("%-34s %14s %16s\n", "stream (200 chunks, median of 41)", "first chunk ms", "per chunk ms");
    for (const auto& [label, pause] : {std::pair{"paced 5 ms", std::chrono::milliseconds(5)},
                                       std::pair{"unpaced", std::chrono::milliseconds(0)}}) {
        std::vector<Arrivals> direct_runs, route_runs;
        for (int i = 0; i < kWarmUp; ++i) {
            direct(fake, pause);
            through_route(server, fake, account.token, output_id, pause);
        }
        for (int i = 0; i < kRounds; ++i) {
            direct_runs.push_back(direct(fake, pause));
            route_runs.push_back(through_route(server, fake, account.token, output_id, pause));
        }
        const Row d = summarise("provider client (baseline)", direct_runs);
        const Row r = summarise("generate-draft route", route_runs);
        std::printf("-- %s (the fake writes a chunk every %lld ms)\n", label, static_cast<long long>(pause.count()));
        for (const Row& row : {d, r}) std::printf("%-34s %14.3f %16.4f\n", row.name, row.first_ms, row.per_chunk_ms);
        std::printf("%-34s %14.2f %16.2f\n", "ratio route / baseline", d.first_ms > 0 ? r.first_ms / d.first_ms : 0,
                    d.per_chunk_ms > 0 ? r.per_chunk_ms / d.per_chunk_ms : 0);
        std::printf("%-34s %14s %16.4f\n", "route overhead per chunk", "", r.per_chunk_ms - d.per_chunk_ms);
    }
    testing::restore_provider_environment();
    return 0;
}
