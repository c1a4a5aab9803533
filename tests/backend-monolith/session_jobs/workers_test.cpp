// The session jobs as the program runs them: queued by the real requests and enqueue
// path, taken from the `job` table by the runner's workers (started from the server's own
// state, with short pauses), and checked by their rows: a whole session from its brief to
// its synthesis note, a busy provider's retry, the summary given up through the failure
// hook, two compounding runs at once, and a job router that reaches the local provider
// only when the server allows it.
#include <chrono>
#include <thread>

#include "fixture.h"
#include "lumeth/backend/jobs/startup.h"
#include "lumeth/base/settings.h"

namespace lumeth::session_jobs_test {
namespace {

using namespace std::chrono_literals;

Json worker_claim(const std::string& statement) {
    return Json{{"claim_kind", "belief"},
                {"statement", statement},
                {"reasoning", "said so"},
                {"confidence", "high"},
                {"evidence_snippet", statement}};
}

class SessionJobsOnWorkers : public SessionJobsFixture {
protected:
    ~SessionJobsOnWorkers() override { stop_workers(); }

    // Two workers on `state` that sleep briefly when idle and retry within a moment.
    void start_workers(const AppState& state) {
        jobs::RunnerOptions options;
        options.workers = 2;
        options.idle_step = 10ms;
        options.idle_max_steps = 3;
        options.idle_jitter = 5ms;
        options.error_pause = 50ms;
        options.retry.backoff_base = 20ms;
        options.retry.backoff_min = 10ms;
        options.retry.backoff_max = 100ms;
        options.retry.timeout = 10ms;
        options.retry.network = 10ms;
        options.retry.overloaded = 10ms;
        options.retry.rate_limit_min = 10ms;
        options.retry.rate_limit_max = 100ms;
        workers = jobs::JobSystem::start(state, std::make_shared<jobs::JobEventChannel>(), options);
    }
    void start_workers() { start_workers(server.state()); }
    void stop_workers() {
        if (workers) workers->stop();
        workers.reset();
    }

    void enqueue(const jobs::JobType& job) const {
        ASSERT_TRUE(jobs::enqueue_job(*server.state().db, job, account.vault_id));
    }

    static constexpr const char* kOfSession =
        " FROM job WHERE job_type = ? AND (json_extract(payload, '$.data.session_id') = ? OR "
        "json_extract(payload, '$.data.doc_id') = ?)";
    // Waits until every job of `type` for the session has ended; their states, oldest
    // first, joined by commas, or "timed out".
    std::string await_jobs(const std::string& type, const std::string& session_id) const {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto open = count(std::string("SELECT COUNT(*)") + kOfSession +
                                        " AND status NOT IN ('completed', 'failed', 'cancelled')",
                                    type, session_id, session_id);
            if (open == 0 && count(std::string("SELECT COUNT(*)") + kOfSession, type, session_id, session_id) > 0)
                return text(std::string("SELECT group_concat(status, ',') FROM (SELECT status") + kOfSession +
                                " ORDER BY created_at, rowid)",
                            type, session_id, session_id)
                    .value_or("");
            std::this_thread::sleep_for(10ms);
        }
        return "timed out";
    }
    std::int64_t retries(const std::string& type, const std::string& session_id) const {
        return count(std::string("SELECT MAX(retry_count)") + kOfSession, type, session_id, session_id);
    }
    std::int64_t claims_of(const std::string& where = "1") const {
        return count("SELECT COUNT(*) FROM claim WHERE " + where);
    }
    void answer(const Json& claims) {
        std::lock_guard lock(mutex_);
        claims_answer = Json{{"claims", claims}}.dump();
    }
    std::int64_t synthesis_notes(const std::string& session_id) const {
        return count(
            "SELECT COUNT(*) FROM insight i JOIN document d ON d.doc_id = i.doc_id WHERE d.vault_id = ? AND "
            "d.deleted_at IS NULL AND i.origin = 'system' AND i.status = 'draft' AND i.tags_json LIKE "
            "'%session-synthesis%' AND i.source_session_ids_json LIKE ?",
            account.vault_id, "%" + session_id + "%");
    }

    std::unique_ptr<jobs::JobSystem> workers;
};

TEST_F(SessionJobsOnWorkers, ASessionRunsFromItsBriefToItsSynthesisNote) {
    // A session started from a note, six turns written by the client.
    auto note = call("POST", "/api/v1/notes", Json{{"title", "Plan"}, {"body", std::string(300, 'p')}});
    ASSERT_EQ(note.status, 201u) << note.body;
    auto created = call("POST", "/api/v1/think-sessions",
                        Json{{"topic", "Launch"},
                             {"origin_context",
                              {{"origin_type", "note"}, {"context_doc_ids", {note.json()["note_id"]}}}}});
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string s = created.json()["session_id"];
    brief_answer = Json{{"themes", {{{"label", "Scale"}, {"summary", "How to scale"}}}}}.dump();
    Json seven = Json::array();
    for (int i = 0; i < 7; ++i) seven.push_back(worker_claim("Delta " + std::to_string(i)));
    answer(seven);
    for (int i = 0; i < 6; ++i) {
        for (const char* role : {"user", "assistant"}) {
            auto posted = call("POST", "/api/v1/think-sessions/" + s + "/messages",
                               Json{{"role", role},
                                    {"content", std::string(role) == "user"
                                                    ? "Growth needs a team, point " + std::to_string(i)
                                                    : std::string("Why a team?")}});
            ASSERT_EQ(posted.status, 201u) << posted.body;
        }
    }
    start_workers();

    // The brief, and the claims of the conversation's newest window: five of seven.
    EXPECT_EQ(await_jobs("GenerateSessionBrief", s), "completed");
    auto brief = parse_json(session_column(s, "brief_json").value_or(""));
    ASSERT_TRUE(brief);
    EXPECT_EQ((*brief)["themes"][0]["label"], "Scale");
    EXPECT_EQ(await_jobs("IngestSessionClaimsDelta", s), "completed");
    EXPECT_EQ(claims_of("statement LIKE 'Delta %'"), 5);

    // The concept map of the last turn, then the end of the session.
    {
        std::lock_guard lock(mutex_);
        graph_answer = Json{{"nodes",
                             {{{"entity_id", "growth"}, {"canonical_name", "Growth"}, {"entity_type", "concept"}},
                              {{"entity_id", "team"}, {"canonical_name", "Team"}, {"entity_type", "concept"}}}},
                            {"edges",
                             {{{"from_entity_id", "growth"},
                               {"to_entity_id", "team"},
                               {"relation_type", "needs"},
                               {"evidence_quote", "Growth needs a team"}}}}}
                           .dump();
    }
    auto graph = call("POST", "/api/v1/think-sessions/" + s + "/extract-graph",
                      Json{{"message", "Growth needs a team, point 5"}, {"message_already_persisted", true}});
    ASSERT_EQ(graph.status, 200u) << graph.body;
    ASSERT_EQ(graph.json()["nodes"].size(), 2u) << graph.body;
    exec("INSERT INTO user_preference (user_id, auto_promote_session_artifacts) VALUES (?, 0)", account.user_id);
    seven.push_back(worker_claim("Growth needs a team"));
    answer(seven);
    auto ended = call("POST", "/api/v1/think-sessions/" + s + "/end", Json::object());
    ASSERT_EQ(ended.status, 200u) << ended.body;

    for (const char* type : {"PackageSession", "GenerateSessionSummary", "MergeSessionGraph", "IngestSessionClaims",
                             "RunSessionCompounding"}) {
        EXPECT_EQ(await_jobs(type, s), "completed") << type;
        EXPECT_EQ(retries(type, s), 0) << type;
    }
    // Exported once; summarised with its triplet (not filed: the user switched that off).
    EXPECT_EQ(count("SELECT COUNT(*) FROM derived_artifact WHERE doc_id = ? AND artifact_type = 'session_export'", s),
              1);
    EXPECT_EQ(statuses(s), "done/done");
    // The full run added what the windows had not stored, each statement once.
    EXPECT_EQ(claims_of("statement LIKE 'Delta %'"), 7);
    EXPECT_EQ(claims_of("statement = 'Growth needs a team'"), 1);
    // The map joined the vault's graph, the quote of the user's words as evidence.
    const auto entities = count("SELECT COUNT(*) FROM entity WHERE vault_id = ? AND canonical_name IN ('Growth', "
                                "'Team')",
                                account.vault_id);
    EXPECT_EQ(entities, 2);
    const auto relations = count("SELECT COUNT(*) FROM relation WHERE vault_id = ?", account.vault_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE vault_id = ? AND status = 'inferred'", account.vault_id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation_evidence"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM anchor WHERE doc_id = ? AND quote = 'Growth needs a team'", s), 1);
    // Compounding ran the improvement pipeline and filed its synthesis note.
    EXPECT_EQ(synthesis_notes(s), 1);
    EXPECT_EQ(text("SELECT n.title FROM note n JOIN insight i ON i.doc_id = n.doc_id WHERE i.origin = 'system'"),
              "Launch");
    EXPECT_TRUE(text("SELECT n.body FROM note n JOIN insight i ON i.doc_id = n.doc_id WHERE i.origin = 'system'")
                    .value_or("")
                    .starts_with("## Synthesis Summary\n\nGrow with a small team."));

    // A second merge writes nothing.
    enqueue(jobs::MergeSessionGraph{s, account.vault_id});
    EXPECT_EQ(await_jobs("MergeSessionGraph", s), "completed,completed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM entity WHERE vault_id = ? AND canonical_name IN ('Growth', 'Team')",
                    account.vault_id),
              entities);
    EXPECT_EQ(count("SELECT COUNT(*) FROM relation WHERE vault_id = ?", account.vault_id), relations);
}

TEST_F(SessionJobsOnWorkers, ABusyProviderFailsAClaimJobAndItsRetryCompletes) {
    const auto s = session();
    conversation(s, 3);
    answer(Json::array({worker_claim("Growth needs a team")}));
    // Both of the router's tries meet a 429: the attempt fails and the runner retries it.
    claims_busy = 2;
    start_workers();
    enqueue(jobs::IngestSessionClaims{s, account.vault_id, account.user_id});
    EXPECT_EQ(await_jobs("IngestSessionClaims", s), "completed");
    EXPECT_EQ(retries("IngestSessionClaims", s), 1);
    EXPECT_EQ(claims_of(), 1);
    EXPECT_EQ(prompts("Analyze this conversation").size(), 3u);
    // The incremental job alike.
    answer(Json::array({worker_claim("Hiring comes first")}));
    claims_busy = 2;
    enqueue(jobs::IngestSessionClaimsDelta{s, account.vault_id, account.user_id});
    EXPECT_EQ(await_jobs("IngestSessionClaimsDelta", s), "completed");
    EXPECT_EQ(retries("IngestSessionClaimsDelta", s), 1);
    EXPECT_EQ(claims_of(), 2);
}

TEST_F(SessionJobsOnWorkers, ASummaryTheRunnerGivesUpIsMarkedFailed) {
    const auto s = session();
    conversation(s, 3);
    summary_status = 500;
    start_workers();
    enqueue(jobs::GenerateSessionSummary{s});
    EXPECT_EQ(await_jobs("GenerateSessionSummary", s), "failed");
    // The first try and its three retries (each a structured and a plain request), each
    // undone to "pending"; the last is marked failed.
    EXPECT_EQ(prompts("You are a session summarizer").size(), 8u);
    EXPECT_EQ(retries("GenerateSessionSummary", s), 4);
    EXPECT_EQ(statuses(s), "failed/null");
    EXPECT_NE(text(std::string("SELECT error_message") + kOfSession, "GenerateSessionSummary", s, s).value_or(""), "");
}

TEST_F(SessionJobsOnWorkers, TwoCompoundingJobsAtOnceFileOneSynthesis) {
    const auto s = session();
    conversation(s, 6);
    enqueue(jobs::RunSessionCompounding{s, account.vault_id, account.user_id});
    enqueue(jobs::RunSessionCompounding{s, account.vault_id, account.user_id});
    start_workers();
    EXPECT_EQ(await_jobs("RunSessionCompounding", s), "completed,completed");
    EXPECT_EQ(synthesis_notes(s), 1);
}

TEST_F(SessionJobsOnWorkers, AJobRouterReachesTheLocalProviderOnlyWhenTheServerAllowsIt) {
    // The environment says nothing of local providers; the server's switch decides.
    struct EnvironmentSwitchOff {
        EnvironmentSwitchOff() { set_setting("LUMETH_LOCAL_PROVIDERS_ENABLED", "false"); }
        ~EnvironmentSwitchOff() { clear_setting("LUMETH_LOCAL_PROVIDERS_ENABLED"); }
    } environment;
    fakes::FakeLlmServer local;
    local.route("POST", "/v1/chat/completions", [](const fakes::RecordedRequest&) {
        return fakes::Reply::json(200, fakes::openai_chat_completion(
                                           Json{{"claims", Json::array({worker_claim("Growth needs a team")})}}.dump(),
                                           "llama3.2"));
    });
    ASSERT_EQ(call("PUT", "/api/v1/providers/local",
                   Json{{"endpoint_url", local.openai_base_url()}, {"model", "llama3.2"}})
                  .status,
              200u);
    ASSERT_EQ(call("PUT", "/api/v1/providers/routing/preset", Json{{"preset", "privacy_first"}}).status, 200u);
    const auto s = session();
    conversation(s, 3);

    AppState switched_off = server.state();
    switched_off.local_providers_enabled = false;
    start_workers(switched_off);
    enqueue(jobs::IngestSessionClaimsDelta{s, account.vault_id, account.user_id});
    EXPECT_EQ(await_jobs("IngestSessionClaimsDelta", s), "completed");
    stop_workers();
    EXPECT_EQ(local.request_count("/v1/chat/completions"), 0u);
    EXPECT_EQ(claims_of(), 0);

    start_workers();
    enqueue(jobs::IngestSessionClaimsDelta{s, account.vault_id, account.user_id});
    EXPECT_EQ(await_jobs("IngestSessionClaimsDelta", s), "completed,completed");
    EXPECT_EQ(local.request_count("/v1/chat/completions"), 1u);
    EXPECT_EQ(claims_of(), 1);
    EXPECT_EQ(llm_calls(), 0u) << "the registry's provider is not asked";
}

}  // namespace
}  // namespace lumeth::session_jobs_test
