// The server of the session-improvement tests: the real backend with its job workers off,
// one account, and a fake OpenAI-style service as its only provider that answers every
// chat request by the kind of prompt (claim extraction, pair judgement, planner,
// synthesis, insight triplet, concept map), each answer settable by the test. Helpers
// write sessions and messages straight into the tables. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/api_fixture.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"

namespace lumeth::session_improvement_test {

using testing::HttpResponse;

using testing::BlankProviders;

using testing::without_workers;

// A judgement answer.
inline Json verdict(bool contradiction, const std::string& confidence = "high",
                    const Json& coaching = nullptr) {
    // Both sides get the same made-up source id and snippet, so a test can tell text taken from
    // the model's answer from text taken from the stored rows. The spaces around the summary
    // likewise show whether it is trimmed.
    Json side = Json{{"source_type", "note"}, {"source_id", "whatever"}, {"snippet_text", "a snippet the model made up"}};
    return Json{{"contradiction", contradiction}, {"confidence", confidence}, {"summary", "  They disagree.  "},
                {"evidence_a", side}, {"evidence_b", side}, {"coaching_question", coaching}};
}

// The order of the bases matters: BlankProviders is constructed before ApiFixture and destroyed
// after it, so it covers the server's whole lifetime.
class SessionImprovementFixture : private BlankProviders, public testing::ApiFixture {
protected:
    static constexpr const char* kChatPath = "/v1/chat/completions";

    // The fake and the default answers are members, so they exist by the time this body runs. It
    // then points the running server at the fake and installs the handler that chooses an answer
    // by the system prompt.
    SessionImprovementFixture() : ApiFixture(without_workers()) {
        server.state().providers->store(testing::fake_openai_registry(fake));
        fake.route("POST", kChatPath, [this](const fakes::RecordedRequest& request) {
            const Json body = request.json();
            const std::string system = body["messages"][0]["content"].get<std::string>();
            // A request with only a system message is answered as well, with an empty user text.
            const std::string user =
                body["messages"].size() > 1 ? body["messages"][1]["content"].get<std::string>() : std::string();
            // Held while the answers are read and while judge runs. A judge function must not lock
            // mutex_ itself, since std::mutex is not recursive, and a test that changes an answer
            // while requests may arrive should take the lock first.
            std::lock_guard lock(mutex_);
            // The insight prompt is recognised by a phrase anywhere in its text, the others by
            // their opening words. A prompt that fits no branch gets graph_answer, so rewording a
            // prompt in the backend can silently route it there.
            std::string content;
            if (system.starts_with("Extract factual claims from this conversation"))
                content = claims_answer;
            else if (system.starts_with("You are an expert at detecting contradictions"))
                content = dump_json(judge(user));
            else if (system.starts_with("You are a planner"))
                content = R"({"tool":"search","input":"plan"})";
            else if (system.starts_with("You return strict JSON only for synthesis"))
                content = R"({"synthesis":"Synthesised.","open_questions":["What next?"]})";
            else if (system.find("synthesize insights from a conversation") != std::string::npos)
                content = triplet_answer;
            else
                content = graph_answer;
            return fakes::Reply::json(200, fakes::openai_chat_completion(content));
        });
    }

    fakes::FakeLlmServer fake;
    std::mutex mutex_;
    std::string claims_answer = "[]";
    // Receives the user text of the judgement request, so a test can answer differently for each
    // pair. Its Json is serialised by the handler, whereas the string answers are sent unchanged
    // and may hold malformed JSON. By default there are no claims and no contradictions.
    std::function<Json(const std::string&)> judge = [](const std::string&) { return verdict(false, "low"); };
    std::string triplet_answer = R"({"assumptions":[],"tensions":[],"next_steps":[]})";
    std::string graph_answer = R"({"nodes":[],"edges":[]})";

    // The requests of one kind the fake received, by the start of their system message.
    std::vector<std::string> user_prompts(const std::string& system_start) const {
        std::vector<std::string> out;
        for (const auto& request : fake.requests_to(kChatPath)) {
            const Json body = request.json();
            // Matches only at the start of the system message, so the insight prompt, which the
            // handler finds by a phrase inside it, has to be asked for by its real opening words.
            if (body["messages"][0]["content"].get<std::string>().starts_with(system_start))
                out.push_back(body["messages"][1]["content"].get<std::string>());
        }
        return out;
    }
    std::size_t judgements() const { return user_prompts("You are an expert at detecting contradictions").size(); }

    static std::string path(const std::string& session_id, const std::string& rest) {
        return "/api/v1/think-sessions/" + session_id + rest;
    }

    std::string session(const std::string& vault_id = {}) const {
        // An empty vault_id means the account's own vault. The document row comes first and its id
        // is reused for the session row.
        const std::string id = insert_document("think_session", vault_id.empty() ? account.vault_id : vault_id);
        exec("INSERT INTO think_session (doc_id, topic, purpose, language_code, started_at) VALUES (?, 'Launch', "
             "'decision', 'en', '2026-01-01T00:00:00+00:00')",
             id);
        return id;
    }
    std::string message(const std::string& session_id, const std::string& role, const std::string& content,
                        int seconds, const std::optional<std::string>& referenced = std::nullopt) const {
        char at[48];
        // The argument counts seconds from the session's start at midnight: 3725 becomes 01:02:05.
        // Zero padding makes text order equal time order, so larger values sort later. Values
        // should stay from 0 to 86399, because 86400 would print hour 24.
        std::snprintf(at, sizeof at, "2026-01-01T%02d:%02d:%02d+00:00", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
        const std::string id = new_uuid_v4();
        exec("INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at, "
             "referenced_card_ids) VALUES (?, ?, ?, ?, ?, ?)",
             id, session_id, role, content, std::string(at), referenced);
        return id;
    }
    // An insight made through its own route.
    std::string insight(const std::string& title, const std::string& body, const Json& tags = Json::array(),
                        const std::string& status = "active") const {
        auto r = call("POST", "/api/v1/insights",
                      Json{{"title", title}, {"body", body}, {"tags", tags}, {"status", status}});
        // Only records a failure, since ASSERT cannot be used in a function that returns a value.
        // The next line still runs and needs doc_id in the reply.
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["doc_id"].get<std::string>();
    }
    std::int64_t conflicts_of(const std::string& session_id) const {
        return count("SELECT COUNT(*) FROM session_conflict WHERE session_id = ?", session_id);
    }
};

}  // namespace lumeth::session_improvement_test
