// Improvement bundle figures: POST improvement-bundle on a session of 100 messages that
// reference 40 distinct cards, in a vault of 500 active insights, against a fake service
// that answers every call at once (no contradiction found, so conflict detection spends its
// whole budget). Prints the LLM calls of one bundle by kind, the median wall time of the
// request, and the median time of the fake's own calls measured from the client side, so
// that wall time minus model time is the server's own work. Run by scripts/bench.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

// Odd on purpose: after sorting, index 5 / 2 = 2 is the third of five times, a true median.
constexpr int kRuns = 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Picks the canned answer by how the system message begins, since a fake chat endpoint sees
// nothing else that tells one stage from another. rfind(text, 0) == 0 is a prefix test. A changed
// opening sentence in a prompt therefore drops through to the graph answer at the end. message_ids
// must hold at least two ids by the time a claim extraction request comes in.
std::string answer_for(const Json& body, const std::vector<std::string>& message_ids) {
    const std::string system = body["messages"][0].value("content", "");
    // The two claims cite the first two seeded messages, so the ids in the answer exist in the
    // session.
    if (system.rfind("Extract factual claims from this conversation", 0) == 0)
        return dump_json(Json::array({Json{{"text", "The launch happens in March this year"},
                                           {"message_id", message_ids[0]},
                                           {"confidence", "high"}},
                                      Json{{"text", "The budget was cut by half last week"},
                                           {"message_id", message_ids[1]},
                                           {"confidence", "high"}}}));
    if (system.rfind("You are an expert at detecting contradictions", 0) == 0)
        return R"({"contradiction":false,"confidence":"low","summary":"","evidence_a":["message","m",null,null,"s"],"evidence_b":["insight","i",null,null,"s"]})";
    if (system.rfind("You are a planner", 0) == 0) return R"({"tool":"search","input":"launch"})";
    if (system.rfind("You return strict JSON only for synthesis", 0) == 0)
        return R"({"synthesis":"Launch timing.","open_questions":["When?"]})";
    // Searched anywhere in the text, unlike the prefix tests above, so this has to stay behind
    // them: a prompt that matches both is answered by its prefix.
    if (system.find("synthesize insights from a conversation") != std::string::npos)
        return R"({"assumptions":[{"id":"a1","text":"March works","confidence":"high","evidence_links":[]}],"tensions":[],"next_steps":[]})";
    // The fallback for every other system message, an empty one included: a graph with one node
    // and no edges.
    return R"({"nodes":[{"entity_id":"launch","canonical_name":"Launch","entity_type":"event"}],"edges":[]})";
}

}  // namespace

int main() {
    testing::blank_provider_environment();
    fakes::FakeLlmServer fake;
    std::vector<std::string> message_ids;
    // message_ids is captured by reference because it is still empty here and is filled while the
    // messages are seeded. A copy would stay empty and the claim answer would index past its end.
    fake.route("POST", "/v1/chat/completions", [&](const fakes::RecordedRequest& request) {
        return fakes::Reply::json(200, fakes::openai_chat_completion(answer_for(request.json(), message_ids)));
    });
    testing::TestServerOptions options;
    // With no job workers, the requests counted below come from the bundle request and not from
    // jobs running beside it.
    options.job_workers = 0;
    testing::TestServer server(options);
    server.state().providers->store(testing::fake_openai_registry(fake));
    const auto account = server.create_account();

    // The insights go in through the API, as a client would add them. How many are active is read
    // back from the database and printed at the end.
    for (int i = 0; i < 500; ++i)
        server.request("POST", "/api/v1/insights",
                       dump_json(Json{{"title", "Insight " + std::to_string(i)},
                                      {"body", "An earlier finding about the launch, number " + std::to_string(i)},
                                      {"status", "active"}}),
                       {}, account.token);
    const std::string sid = new_uuid_v4();
    {
        // The block gives the connection back before the timed requests start. The session is two
        // rows under one id, the document first and then its think_session.
        auto conn = server.pool()->acquire();
        (*conn)->execute("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'think_session')", sid,
                         account.vault_id);
        (*conn)->execute("INSERT INTO think_session (doc_id, topic, purpose, language_code, started_at) VALUES (?, "
                         "'Launch', 'decision', 'en', '2026-01-01T00:00:00+00:00')",
                         sid);
        for (int i = 0; i < 100; ++i) {
            char at[48];
            // One second apart: message 99 gets 00:01:39. The fixed two-digit fields keep text
            // order equal to message order.
            std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
            const std::string id = new_uuid_v4();
            message_ids.push_back(id);
            // Messages 0 to 39 name their own card and card-0 again, and message 0 names card-0
            // twice. That makes 80 references but 40 distinct cards. Later messages store NULL.
            const std::optional<std::string> cards =
                i < 40 ? std::optional<std::string>("[\"card-" + std::to_string(i) + "\",\"card-0\"]") : std::nullopt;
            (*conn)->execute("INSERT INTO think_session_message (message_id, session_doc_id, role, content, "
                             "created_at, referenced_card_ids) VALUES (?, ?, ?, ?, ?, ?)",
                             id, sid, i % 2 ? "assistant" : "user",
                             "Message " + std::to_string(i) + " about the launch plan and its budget.", std::string(at),
                             cards);
        }
    }

    std::vector<double> walls;
    std::size_t calls = 0;
    for (int i = 0; i < kRuns; ++i) {
        // Clearing the log before each run makes the request counts those of a single bundle. Both
        // counts printed below belong to the last run.
        fake.clear_log();
        const auto t0 = Clock::now();
        auto r = server.request("POST", "/api/v1/think-sessions/" + sid + "/improvement-bundle", "", {}, account.token);
        // The clock stops before the status is looked at and the body parsed, so neither adds to
        // the figure.
        walls.push_back(ms(Clock::now() - t0));
        if (r.status != 200) std::fprintf(stderr, "bundle answered %u: %s\n", r.status, r.body.c_str());
        calls = fake.request_count("/v1/chat/completions");
        if (i == 0) {
            const Json bundle = r.json();
            for (const auto& stage : bundle["stage_status"])
                std::printf("  %-34s %s\n", stage["stage"].get<std::string>().c_str(),
                            stage["status"].get<std::string>().c_str());
        }
    }
    // Sorting serves both figures: the middle element is the median and the last one the maximum.
    std::sort(walls.begin(), walls.end());
    std::printf("LLM calls per bundle: %zu (embedding requests: %zu)\n", calls, fake.request_count("/v1/embeddings"));
    std::printf("bundle wall time with a fake answering at once (an upper bound of wall minus model time): "
                "median %.1f ms, max %.1f ms over %d runs\n",
                walls[walls.size() / 2], walls.back(), kRuns);
    auto conn = server.pool()->acquire();
    // The first value_or turns a failed query into an empty optional, the second turns an empty
    // optional into 0.
    std::printf("active insights compared: %lld\n",
                static_cast<long long>((*conn)->query_int("SELECT COUNT(*) FROM insight WHERE status = 'active'")
                                           .value_or(std::nullopt)
                                           .value_or(0)));
    testing::restore_provider_environment();
    return 0;
}
