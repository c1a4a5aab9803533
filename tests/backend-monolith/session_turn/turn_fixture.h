// The session turn's route tests: a real server over a fresh data directory with one
// account and its job workers off (queued jobs stay in the job table), whose only LLM
// provider is a fake OpenAI-style server; helpers for sessions, notes indexed for keyword
// retrieval, insights, pins, and turns read as server-sent events. Test helper.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/api_fixture.h"
#include "support/fakes/fake_providers.h"
#include "support/http_client.h"

namespace lumeth::session_turn_test {

using testing::HttpResponse;
using testing::SseEvent;

// The events of a whole server-sent event body (comments skipped; data lines joined by "\n").
std::vector<SseEvent> parse_events(const std::string& body);
// The names of the events, in order.
std::vector<std::string> event_names(const std::vector<SseEvent>& events);

class TurnFixture : public testing::ApiFixture {
protected:
    TurnFixture();
    void SetUp() override;
    void TearDown() override;

    fakes::FakeLlmServer fake;

    static std::string path(const std::string& session_id, const std::string& rest = {}) {
        return "/api/v1/think-sessions/" + session_id + rest;
    }
    // POST /api/v1/think-sessions; the new session's id.
    std::string new_session(const std::string& topic = "Pricing strategy", const Json& extra = Json::object()) const;

    struct Turn {
        unsigned status = 0;
        std::string body;
        std::vector<SseEvent> events;
        std::vector<std::string> names;
        // The data of the first event of that name, as JSON (null when there is none).
        Json json(const std::string& name) const;
        // The chunks joined.
        std::string text() const;
    };
    // POST .../generate and the whole answer.
    Turn generate(const std::string& session_id, const Json& body, const std::string& token = {}) const;

    // A note (document, version, note row) with keyword rows for its text, in the vault.
    std::string indexed_note(const std::string& title, const std::string& body, const std::string& note_type = "standard",
                             const std::string& vault_id = {}) const;
    // An insight of a session or of the system beside a note of type insight.
    std::string insight(const std::string& title, const std::string& body, const std::string& origin,
                        const std::string& status, const std::string& source_sessions,
                        const std::optional<std::string>& updated_at = std::nullopt) const;

    // The chat-completion requests the fake received: the streamed turns and the others.
    std::vector<fakes::RecordedRequest> stream_calls() const;
    std::vector<fakes::RecordedRequest> structured_calls() const;
    // The system messages of a chat request joined by blank lines.
    static std::string system_text(const fakes::RecordedRequest& request);

    // The think_session_message rows of a session as (role, content), oldest first.
    std::vector<std::pair<std::string, std::string>> messages_of(const std::string& session_id) const;
    std::int64_t jobs_of(const std::string& type, const std::string& session_id) const;
};

}  // namespace lumeth::session_turn_test
