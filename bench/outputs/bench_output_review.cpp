// Output review figures: p50 and p95 of an unforced review run and of a cached GET of the
// claim review, on an output whose latest version holds 8 cached candidates and a run log
// of 50 entries (answered from the cache, no LLM call), and the wall time of a review run
// against a fake service that answers every call after 200 ms (the three reviews overlap).
// Prints a table; run by scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/backend/services/output_review/state.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/time.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 200;
constexpr int kRuns = 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double p50;
    double p95;
};

Figures percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.5), at(0.95)};
}

// The answer of each kind of review call, by the opening of its system prompt.
std::string answer_for(const Json& body) {
    const std::string system = body["messages"][0].value("content", "");
    if (system.rfind("You extract atomic claims", 0) == 0)
        return R"([{"kind":"belief","statement":"Remote work is better.","draft_span_quote":"I think remote work is better.","author_ownership_rationale":"First person."}])";
    if (system.rfind("You compare a written draft", 0) == 0)
        return R"([{"severity":"info","finding":"Drift.","draft_span_quote":"I think remote work is better."}])";
    if (system.rfind("Extract factual claims", 0) == 0)
        return R"([{"text":"Remote work is better.","span_quote":"I think remote work is better."}])";
    return R"({"contradiction":false,"confidence":"low","summary":"","evidence_a":["output","o",null,null,"s"],"evidence_b":["insight","i",null,null,"s"]})";
}

std::string completed_output(const testing::TestServer& server, const std::string& token) {
    auto created = server.request("POST", "/api/v1/outputs", R"({"output_type":"standard","title":"Bench piece"})", {},
                                  token);
    const std::string id = created.json()["output"]["output_id"];
    server.request("POST", "/api/v1/outputs/" + id + "/versions", R"({"body":"I think remote work is better."})", {},
                   token);
    server.request("PATCH", "/api/v1/outputs/" + id, R"({"status":"complete"})", {}, token);
    return id;
}

}  // namespace

int main() {
    testing::blank_provider_environment();
    fakes::FakeLlmServer fake;
    fake.route("POST", "/v1/chat/completions", [](const fakes::RecordedRequest& request) {
        fakes::Reply reply = fakes::Reply::json(200, fakes::openai_chat_completion(answer_for(request.json())));
        reply.delay_before_head = std::chrono::milliseconds(200);
        return reply;
    });
    testing::TestServerOptions options;
    options.job_workers = 0;
    testing::TestServer server(options);
    server.state().providers->store(testing::fake_openai_registry(fake));
    const auto account = server.create_account();
    {
        auto conn = server.pool()->acquire();
        (*conn)->execute("INSERT INTO claim (claim_id, vault_id, claim_kind, statement, owner_user_id) VALUES (?, ?, "
                         "'principle', 'Offices matter.', ?)",
                         new_uuid_v4(), account.vault_id, account.user_id);
    }
    server.request("POST", "/api/v1/insights",
                   R"({"title":"Offices","body":"Teams do their best work in one office.","status":"active"})", {},
                   account.token);

    // The cached output: 8 candidates and 50 run-log entries under the current hash.
    const std::string cached = completed_output(server, account.token);
    {
        auto output = outputs::load_output(*server.pool(), DocId(cached));
        const std::string hash = *output_review::compute_review_input_hash(**output);
        std::vector<output_review::OutputClaimCandidate> candidates;
        for (int i = 0; i < 8; ++i)
            candidates.push_back({new_uuid_v4(), "belief", "Statement " + std::to_string(i), "Quote", "Mine", {1},
                                  std::string(64, static_cast<char>('a' + i)), false});
        Json log = Json::array();
        for (int i = 0; i < 50; ++i)
            log.push_back(Json{{"attempted_at", now_rfc3339()},
                               {"kind", "auto"},
                               {"review_input_hash", hash},
                               {"user_id", "other-" + std::to_string(i)}});
        Json metadata{{"review_auto_triggered_at", now_rfc3339()},
                      {"review_claims_cache", output_review::claim_candidates_to_value(candidates)},
                      {"review_input_hash", hash},
                      {"review_run_log", log},
                      {"review_voice_cache", Json::array()}};
        auto conn = server.pool()->acquire();
        (*conn)->execute("UPDATE output_version SET metadata_json = ? WHERE output_doc_id = ?", dump_json(metadata),
                         cached);
    }

    std::printf("%-46s %10s %10s\n", "cached answers (8 candidates, 50-entry log)", "p50 ms", "p95 ms");
    for (const auto& [label, method, route, body] :
         {std::tuple{"POST review/trigger (unforced)", "POST", "/review/trigger", "{}"},
          std::tuple{"GET review/claims", "GET", "/review/claims", ""}}) {
        std::vector<double> samples;
        for (int i = 0; i < kRounds + 20; ++i) {
            const auto t0 = Clock::now();
            auto r = server.request(method, "/api/v1/outputs/" + cached + route, body, {}, account.token);
            if (r.status != 200) std::fprintf(stderr, "%s answered %u\n", label, r.status);
            if (i >= 20) samples.push_back(ms(Clock::now() - t0));
        }
        const Figures f = percentiles(samples);
        std::printf("%-46s %10.3f %10.3f\n", label, f.p50, f.p95);
    }
    const std::size_t llm_calls = fake.request_count("/v1/chat/completions");
    std::printf("LLM calls while answering from the cache: %zu\n", llm_calls);

    std::vector<double> walls;
    for (int i = 0; i < kRuns; ++i) {
        const std::string id = completed_output(server, account.token);
        const auto t0 = Clock::now();
        auto r = server.request("POST", "/api/v1/outputs/" + id + "/review/trigger", "{}", {}, account.token);
        walls.push_back(ms(Clock::now() - t0));
        if (r.status != 200) std::fprintf(stderr, "review run answered %u: %s\n", r.status, r.body.c_str());
    }
    const std::size_t per_run = (fake.request_count("/v1/chat/completions") - llm_calls) / kRuns;
    std::sort(walls.begin(), walls.end());
    std::printf("review run, fake at 200 ms a call: median %.1f ms over %d runs (%zu calls a run, %.0f ms if serial)\n",
                walls[walls.size() / 2], kRuns, per_run, 200.0 * static_cast<double>(per_run));
    testing::restore_provider_environment();
    return 0;
}
