// The server of the session-job tests: the real backend with its job workers off, so each
// test runs the queued job itself through the dispatcher; one account; a fake OpenAI-style
// provider answering every chat request by the start of its system message. Helpers write
// sessions and messages straight into the tables. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/backend/jobs/handlers/mod.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/api_fixture.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"

namespace lumeth::session_jobs_test {

using testing::BlankProviders;

using testing::without_workers;

// Default answers for the summary and triplet requests. A test that needs other content assigns
// summary_answer or triplet_answer and leaves these constants alone.
inline const std::string kSummaryAnswer =
    R"({"key_points":["Growth needs a team"],"decisions":["Hire"],"assumptions":[],"open_questions":[],)"
    R"("next_actions":["Post the role"],"references":[]})";
inline const std::string kTripletAnswer =
    R"({"assumptions":[{"id":"a1","text":"Hiring is possible","confidence":"medium","evidence_links":[]}],)"
    R"("tensions":[],"next_steps":[]})";

// Joins a running backend, a scripted chat provider and direct table writes, so that a test can
// prepare a session, run one job and look at its rows. Tests steer the provider through the status
// and answer fields, which the handler reads anew for each request. BlankProviders comes first in
// the base list, so it is constructed before the server of ApiFixture and destroyed after it.
class SessionJobsFixture : private BlankProviders, public testing::ApiFixture {
protected:
    static constexpr const char* kChatPath = "/v1/chat/completions";

    SessionJobsFixture() : ApiFixture(without_workers()) {
        // Points the server's providers at the fake. The members declared further down are already
        // initialized when this body runs, so the handler may capture this.
        server.state().providers->store(testing::fake_openai_registry(fake));
        fake.route("POST", kChatPath, [this](const fakes::RecordedRequest& request) {
            const Json body = request.json();
            // The handler and prompts() both rely on this layout: message 0 is the system message,
            // message 1 the user prompt.
            const std::string system = body["messages"][0]["content"].get<std::string>();
            // The handler shares its answers, statuses and the claims_busy countdown with the
            // test's thread. A test that changes them while a request may be in flight has to take
            // this lock too.
            std::lock_guard lock(mutex_);
            auto reply = [](const std::string& content) {
                return fakes::Reply::json(200, fakes::openai_chat_completion(content));
            };
            if (system.starts_with("You are a session summarizer")) {
                if (summary_status != 200)
                    return fakes::Reply::json(summary_status, Json{{"error", {{"message", "unavailable"}}}});
                return reply(summary_answer);
            }
            // Matches the phrase anywhere in the system message, not just at its start, so this
            // branch takes such a request before the ones below see it.
            if (system.find("synthesize insights from a conversation") != std::string::npos) {
                if (triplet_status != 200)
                    return fakes::Reply::json(triplet_status, Json{{"error", {{"message", "unavailable"}}}});
                return reply(triplet_answer);
            }
            if (system.starts_with("Analyze this conversation") || system.starts_with("Analyze the LATEST")) {
                // Takes precedence over claims_status. With claims_busy at 2, the first two claim
                // requests get a 429 and the third goes on to the checks below.
                if (claims_busy > 0) {
                    --claims_busy;
                    return fakes::Reply::json(429, Json{{"error", {{"message", "slow down"}}}});
                }
                if (claims_status != 200)
                    return fakes::Reply::json(claims_status, Json{{"error", {{"message", "slow down"}}}});
                // Compares the size of the user prompt alone, in bytes, and a prompt of exactly
                // the limit still passes. The default of npos never refuses. With 40,000, a prompt
                // of 60,000 gets the 400 and one of 30,000 gets claims_answer.
                if (body["messages"][1]["content"].get<std::string>().size() > claims_context_chars)
                    return fakes::Reply::json(
                        400, fakes::openai_error("This model's maximum context length is 16385 tokens. However, "
                                                 "your messages resulted in 20012 tokens."));
                return reply(claims_answer);
            }
            // The improvement pipeline's planner, synthesis and claim extraction, and the
            // concept map.
            if (system.starts_with("You are a planner")) return reply(R"({"tool":"search","input":"plan"})");
            if (system.starts_with("You return strict JSON only for synthesis"))
                return reply(R"({"synthesis":"Grow with a small team.","open_questions":["Who first?"]})");
            if (system.starts_with("Extract factual claims from this conversation")) return reply("[]");
            if (system.starts_with("You extract a session-local concept map")) return reply(graph_answer);
            if (system.starts_with("You are analyzing reference documents")) {
                if (brief_status != 200)
                    return fakes::Reply::json(brief_status, Json{{"error", {{"message", "busy"}}}});
                return reply(brief_answer);
            }
            // A system message that matches none of the above still gets a 200 with an empty JSON
            // object by default.
            return reply(other_answer);
        });
    }

    fakes::FakeLlmServer fake;
    std::mutex mutex_;
    int summary_status = 200;
    int triplet_status = 200;
    std::string summary_answer = kSummaryAnswer;
    std::string triplet_answer = kTripletAnswer;
    int brief_status = 200;
    int claims_status = 200;
    std::string claims_answer = R"({"claims":[]})";
    // 429 answers still to give to claim requests before the others.
    int claims_busy = 0;
    // Claim requests whose user prompt is longer get a context-length refusal.
    std::size_t claims_context_chars = std::string::npos;
    std::string graph_answer = R"({"nodes":[],"edges":[]})";
    // Empty until a test sets it, unlike the other answers, so a test that expects a brief has to
    // assign it before the run.
    std::string brief_answer;
    std::string other_answer = "{}";

    // Counts requests, not successes: a refused try and its retry make two.
    std::size_t llm_calls() const { return fake.requests_to(kChatPath).size(); }
    // The user prompts of the requests whose system message starts with `system_start`.
    std::vector<std::string> prompts(const std::string& system_start) const {
        std::vector<std::string> out;
        for (const auto& request : fake.requests_to(kChatPath)) {
            const Json body = request.json();
            if (body["messages"][0]["content"].get<std::string>().starts_with(system_start))
                out.push_back(body["messages"][1]["content"].get<std::string>());
        }
        return out;
    }
    // A note of the account's vault with the given body.
    std::string note(const std::string& body) const {
        // The document row comes first because the note row takes its id.
        const std::string id = insert_document("note", account.vault_id);
        exec("INSERT INTO note (doc_id, title, body) VALUES (?, 'Note', ?)", id, body);
        return id;
    }

    // Built anew for each run from the live server state, so a job works on the same database and
    // providers as the server. The job and queue pools are one and the same here.
    jobs::WorkerContext context() const {
        jobs::WorkerContext ctx;
        ctx.jwt_secret = server.state().jwt_secret;
        ctx.pool = server.state().db;
        ctx.queue_pool = server.state().db;
        ctx.providers = server.state().providers;
        ctx.local_providers_enabled = server.state().local_providers_enabled;
        return ctx;
    }
    // Runs one job through the dispatcher; the error's text, or "" on success.
    std::string run_job(const jobs::JobType& payload) const {
        // Only the payload is filled in, and the record goes straight to the dispatcher without
        // passing through the queue. A failed job is therefore not run again by itself; a test
        // plays the retry by calling run_job a second time.
        jobs::JobRecord record;
        record.job_type = payload;
        auto outcome = jobs::execute_job(context(), record);
        return outcome ? "" : outcome.error().display();
    }

    // A session of the account's vault written into the tables, with its status.
    std::string session(const std::string& status = "ended") const {
        // The session row shares the id of its document row, which is what the message and column
        // helpers expect as session_id.
        const std::string id = insert_document("think_session", account.vault_id);
        exec("INSERT INTO think_session (doc_id, topic, purpose, language_code, started_at, status) VALUES (?, "
             "'Launch', 'decision', 'en', '2026-01-01T00:00:00+00:00', ?)",
             id, status);
        return id;
    }
    void message(const std::string& session_id, const std::string& role, const std::string& content,
                 int seconds) const {
        // Turns an offset in seconds into a time on the session's start day: 499 gives 00:08:19.
        // The zero padding makes the text sort in time order, which holds for offsets below
        // 86,400.
        char at[48];
        std::snprintf(at, sizeof at, "2026-01-01T%02d:%02d:%02d+00:00", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
        exec("INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) VALUES (?, ?, "
             "?, ?, ?)",
             new_uuid_v4(), session_id, role, content, std::string(at));
    }
    // `users` user messages, each followed by an answer.
    void conversation(const std::string& session_id, int users) const {
        for (int i = 0; i < users; ++i) {
            // Each pair takes two seconds, so two users fill seconds 0 to 3. A second call for the
            // same session starts at 0 again, and its messages share times with the earlier ones.
            message(session_id, "user", "Growth needs a team, point " + std::to_string(i), 2 * i);
            message(session_id, "assistant", "Why a team?", 2 * i + 1);
        }
    }
    std::optional<std::string> session_column(const std::string& session_id, const std::string& column) const {
        // A column name cannot be bound to a placeholder, so it is spliced into the statement;
        // pass a fixed name from the test.
        return text("SELECT " + column + " FROM think_session WHERE doc_id = ?", session_id);
    }
    // summary_status and insight_status, NULL as "null".
    std::string statuses(const std::string& session_id) const {
        // A session with neither status set gives "null/null".
        return session_column(session_id, "summary_status").value_or("null") + "/" +
               session_column(session_id, "insight_status").value_or("null");
    }
};

}  // namespace lumeth::session_jobs_test
