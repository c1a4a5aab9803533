// The route fixture with the server's job workers off, so every job a session route queues
// stays pending in the `job` table; and the helpers the session route tests share. Test
// helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/api_fixture.h"

namespace lumeth::sessions_test {

using testing::HttpResponse;
using testing::TestServer;
using testing::bad_request;
using testing::chars;
using testing::error_body;
using testing::members;
using testing::not_found;

using testing::without_workers;

class SessionsFixture : public testing::ApiFixture {
protected:
    SessionsFixture() : ApiFixture(without_workers()) {}

    static std::string path(const std::string& session_id, const std::string& rest = {}) {
        return "/api/v1/think-sessions/" + session_id + rest;
    }

    // POST /api/v1/think-sessions; the answer, or a failed test.
    Json create_session(Json body = Json{{"topic", "Plan"}}, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/think-sessions", body, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
    }
    std::string new_session(const std::string& topic = "Plan", const std::string& token = {}) const {
        return create_session(Json{{"topic", topic}}, token)["session_id"];
    }
    // POST .../messages; the answer, or a failed test.
    Json post_message(const std::string& session_id, const std::string& content, const std::string& role = "user",
                      const std::string& token = {}) const {
        auto r = call("POST", path(session_id, "/messages"), Json{{"role", role}, {"content", content}}, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
    }

    // Jobs of a type whose payload names the document or session.
    std::int64_t jobs(const std::string& type, const std::string& id) const {
        return count(
            "SELECT COUNT(*) FROM job WHERE job_type = ? AND (json_extract(payload, '$.data.doc_id') = ? OR "
            "json_extract(payload, '$.data.session_id') = ?)",
            type, id, id);
    }
    std::int64_t all_jobs() const { return count("SELECT COUNT(*) FROM job"); }

    std::string new_project(const std::string& vault_id, bool archived = false) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO project (project_id, vault_id, name, archived_at) VALUES (?, ?, 'Project', ?)", id, vault_id,
             archived ? std::optional<std::string>("2024-01-01 00:00:00") : std::nullopt);
        return id;
    }
};

}  // namespace lumeth::sessions_test
