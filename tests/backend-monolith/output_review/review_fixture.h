// The server of the output review tests: the real backend (job workers off) with one
// account and a fake OpenAI-style service as its only provider. The fake tells the review's
// calls apart by their system prompt and answers each kind from its own knob (an answer,
// a failure, a delay), counting the calls per kind. Helpers make completed outputs, the
// author's principles and the insights a draft is held against. Test helper.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "../outputs/outputs_fixture.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"

namespace lumeth::output_review_test {

using namespace std::chrono_literals;
using outputs_test::OutputsFixture;
using testing::HttpResponse;
using testing::members;

// The kinds of call a review makes, by the opening of its system prompt.
enum class Call { Claims, Voice, DraftClaims, Judgement, Other };

inline Call call_kind(const Json& body) {
    if (!body.contains("messages") || body["messages"].empty()) return Call::Other;
    const std::string system = body["messages"][0].value("content", "");
    if (system.rfind("You extract atomic claims", 0) == 0) return Call::Claims;
    if (system.rfind("You compare a written draft", 0) == 0) return Call::Voice;
    if (system.rfind("Extract factual claims", 0) == 0) return Call::DraftClaims;
    if (system.rfind("You are an expert at detecting contradictions", 0) == 0) return Call::Judgement;
    return Call::Other;
}

using testing::BlankProviders;

inline testing::TestServerOptions review_server_options() {
    testing::TestServerOptions options;
    options.job_workers = 0;
    return options;
}

class ReviewFixture : private BlankProviders, public OutputsFixture {
protected:
    static constexpr const char* kChatPath = "/v1/chat/completions";

    ReviewFixture() : OutputsFixture(review_server_options()) {
        server.state().providers->store(testing::fake_openai_registry(fake));
        fake.route("POST", kChatPath, [this](const fakes::RecordedRequest& request) { return answer(request); });
    }

    // What a kind of call answers: a model text, or an error status; after `delay`.
    struct Knob {
        std::string text = "[]";
        int status = 200;
        std::chrono::milliseconds delay{0};
    };
    void set(Call kind, std::string text) {
        std::lock_guard lock(mutex_);
        knobs_[kind].text = std::move(text);
        knobs_[kind].status = 200;
    }
    void fail(Call kind) {
        std::lock_guard lock(mutex_);
        knobs_[kind].status = 400;
    }
    void delay(Call kind, std::chrono::milliseconds pause) {
        std::lock_guard lock(mutex_);
        knobs_[kind].delay = pause;
    }
    // Judgements answer by the knowledge-base item named in the prompt (its id), else `text`.
    void set_verdict_for(const std::string& kb_id, std::string text) {
        std::lock_guard lock(mutex_);
        verdicts_[kb_id] = std::move(text);
    }
    std::size_t calls(Call kind) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(kind);
        return it == counts_.end() ? 0 : it->second;
    }
    std::size_t all_calls() const { return fake.request_count(kChatPath); }

    // A completed output whose latest version holds `body`; its id.
    std::string completed_output(const std::string& body, const std::string& token = {},
                                 const std::string& title = "Why I work remotely") {
        const std::string id = new_output(title, "standard", token);
        auto v = call("POST", "/api/v1/outputs/" + id + "/versions", Json{{"body", body}}, token);
        EXPECT_EQ(v.status, 201u) << v.body;
        auto r = call("PATCH", "/api/v1/outputs/" + id, Json{{"status", "complete"}}, token);
        EXPECT_EQ(r.status, 200u) << r.body;
        return id;
    }
    std::string new_version(const std::string& output_id, const std::string& body) {
        auto v = call("POST", "/api/v1/outputs/" + output_id + "/versions", Json{{"body", body}});
        EXPECT_EQ(v.status, 201u) << v.body;
        return v.json()["version"]["version_id"];
    }
    void add_principle(const std::string& statement, const std::string& kind = "principle") {
        exec("INSERT INTO claim (claim_id, vault_id, claim_kind, statement, owner_user_id) VALUES (?, ?, ?, ?, ?)",
             new_uuid_v4(), account.vault_id, kind, statement, account.user_id);
    }
    // An insight made through the API; its id.
    std::string insight(const std::string& title, const std::string& body, const std::string& status,
                        Json tags = Json::array()) {
        auto r = call("POST", "/api/v1/insights",
                      Json{{"title", title}, {"body", body}, {"status", status}, {"tags", std::move(tags)}});
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().contains("insight") ? r.json()["insight"]["doc_id"] : r.json()["doc_id"];
    }

    std::string path(const std::string& output_id, const std::string& route) const {
        return "/api/v1/outputs/" + output_id + "/" + route;
    }
    std::optional<std::string> metadata_of_version(const std::string& version_id) const {
        return text("SELECT metadata_json FROM output_version WHERE version_id = ?", version_id);
    }
    std::string latest_version_id(const std::string& output_id) const {
        return text("SELECT version_id FROM output_version WHERE output_doc_id = ? ORDER BY version_number DESC "
                    "LIMIT 1",
                    output_id)
            .value_or("");
    }
    Json latest_metadata(const std::string& output_id) const {
        auto t = metadata_of_version(latest_version_id(output_id));
        return t ? Json::parse(*t) : Json(nullptr);
    }

    fakes::FakeLlmServer fake;

private:
    fakes::Reply answer(const fakes::RecordedRequest& request) {
        const Json body = request.json();
        const Call kind = call_kind(body);
        Knob knob;
        std::string text;
        {
            std::lock_guard lock(mutex_);
            ++counts_[kind];
            knob = knobs_[kind];
            text = knob.text;
            if (kind == Call::Judgement) {
                const std::string prompt = body["messages"][1].value("content", "");
                for (const auto& [id, verdict] : verdicts_)
                    if (prompt.find(": " + id + "): ") != std::string::npos) text = verdict;
            }
        }
        fakes::Reply reply = knob.status == 200
                                 ? fakes::Reply::json(200, fakes::openai_chat_completion(text))
                                 : fakes::Reply::json(knob.status, fakes::openai_error("refused"));
        reply.delay_before_head = knob.delay;
        return reply;
    }

    mutable std::mutex mutex_;
    std::map<Call, Knob> knobs_;
    std::map<std::string, std::string> verdicts_;
    std::map<Call, std::size_t> counts_;
};

}  // namespace lumeth::output_review_test
