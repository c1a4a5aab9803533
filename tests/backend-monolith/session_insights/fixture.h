// The server of the session-insight route tests: the real backend with its job workers
// off, one account, a fake OpenAI-style service as its only provider, and helpers that
// write sessions, messages and triplets straight into the tables. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/api_fixture.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"

namespace lumeth::session_insights_test {

using testing::HttpResponse;
using testing::bad_request;
using testing::not_found;

using testing::BlankProviders;

using testing::without_workers;

class SessionInsightsFixture : private BlankProviders, public testing::ApiFixture {
protected:
    static constexpr const char* kChatPath = "/v1/chat/completions";

    SessionInsightsFixture() : ApiFixture(without_workers()) {
        server.state().providers->store(testing::fake_openai_registry(fake));
    }

    fakes::FakeLlmServer fake;

    static std::string path(const std::string& session_id, const std::string& rest) {
        return "/api/v1/think-sessions/" + session_id + rest;
    }

    // A session of the account's vault (or `vault_id`), written into the tables.
    std::string session(const std::string& topic = "Plan", const std::string& language = "en",
                        const std::string& vault_id = {}) const {
        const std::string id = insert_document("think_session", vault_id.empty() ? account.vault_id : vault_id);
        exec("INSERT INTO think_session (doc_id, topic, purpose, language_code, started_at) VALUES (?, ?, 'decision', ?, '2026-01-01T00:00:00+00:00')", id, topic,
             language);
        return id;
    }
    // A message `seconds` after a fixed start, so messages keep their order.
    void message(const std::string& session_id, const std::string& role, const std::string& content, int seconds,
                 const std::optional<std::string>& referenced = std::nullopt) const {
        char at[48];
        std::snprintf(at, sizeof at, "2026-01-01T%02d:%02d:%02d+00:00", seconds / 3600, seconds / 60 % 60, seconds % 60);
        exec("INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at, "
             "referenced_card_ids) VALUES (?, ?, ?, ?, ?, ?)",
             new_uuid_v4(), session_id, role, content, std::string(at), referenced);
    }
    void triplet_row(const std::string& session_id, const std::string& payload,
                     const std::optional<std::string>& saved_note_id = std::nullopt) const {
        exec("INSERT INTO session_insight_triplet (session_id, json_payload, generated_at, evidence_policy, updated_at, "
             "saved_note_id, provider_name) VALUES (?, ?, '2026-01-01T00:00:00+00:00', 'evidence_first_v1', "
             "'2026-01-01T00:00:00+00:00', ?, 'openai')",
             session_id, payload, saved_note_id);
    }
    std::optional<std::string> session_column(const std::string& session_id, const std::string& column) const {
        return text("SELECT " + column + " FROM think_session WHERE doc_id = ?", session_id);
    }
    std::optional<std::string> triplet_column(const std::string& session_id, const std::string& column) const {
        return text("SELECT " + column + " FROM session_insight_triplet WHERE session_id = ?", session_id);
    }
    // The user prompt of the n-th chat request the fake received.
    std::string user_prompt(std::size_t n = 0) const {
        auto requests = fake.requests_to(kChatPath);
        if (requests.size() <= n) return {};
        return requests[n].json()["messages"][1]["content"].get<std::string>();
    }
};

// A model answer with the given lists (items: id, text, confidence, evidence kinds).
inline Json answer_item(const std::string& id, const std::string& text, const std::string& confidence,
                        const std::vector<std::string>& kinds = {}) {
    Json links = Json::array();
    for (const auto& kind : kinds)
        links.push_back(Json{{"source_type", kind}, {"source_id", "src-" + id}, {"snippet_text", "snippet"}});
    return Json{{"id", id}, {"text", text}, {"confidence", confidence}, {"evidence_links", links}};
}

}  // namespace lumeth::session_insights_test
