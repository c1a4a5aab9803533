// A real server over a fresh data directory with one account and its job workers off, so
// every job a session route queues stays pending in the `job` table; and the helpers the
// session route tests share. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/sql_rows.h"
#include "support/test_server.h"

namespace lumeth::sessions_test {

using testing::HttpResponse;
using testing::TestServer;

// Member names of a JSON object, in order.
inline std::vector<std::string> members(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// `piece` repeated `n` times.
inline std::string chars(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

inline std::string error_body(const char* code, const std::string& message) {
    return dump_json(Json{{"error", Json{{"code", code}, {"message", message}}}});
}
inline std::string bad_request(const std::string& message) {
    return error_body("BAD_REQUEST", "Bad request: " + message);
}
inline std::string not_found(const std::string& message) {
    return error_body("NOT_FOUND", "Resource not found: " + message);
}

inline testing::TestServerOptions without_workers() {
    testing::TestServerOptions options;
    options.job_workers = 0;
    return options;
}

class SessionsFixture : public ::testing::Test {
protected:
    TestServer server{without_workers()};
    TestServer::Account account = server.create_account();
    testing::SqlRows rows{server.pool()};

    HttpResponse call(const std::string& method, const std::string& target, const Json& body = nullptr,
                      const std::string& token = {}) const {
        return server.request(method, target, body.is_null() ? std::string() : dump_json(body), {},
                              token.empty() ? account.token : token);
    }
    HttpResponse call_raw(const std::string& method, const std::string& target, const std::string& body,
                          const std::string& token = {}) const {
        return server.request(method, target, body, {}, token.empty() ? account.token : token);
    }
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

    template <typename... Args>
    void exec(const std::string& sql, const Args&... args) const {
        rows.exec(sql, args...);
    }
    template <typename... Args>
    std::int64_t count(const std::string& sql, const Args&... args) const {
        return rows.count(sql, args...);
    }
    template <typename... Args>
    std::optional<std::string> text(const std::string& sql, const Args&... args) const {
        return rows.text(sql, args...);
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
    // The account becomes a viewer of a vault owned by a new account; gives that owner.
    TestServer::Account demote_to_viewer() const {
        auto owner = server.create_account();
        exec("UPDATE user_vault SET vault_id = ?, role = 'viewer' WHERE user_id = ?", owner.vault_id, account.user_id);
        return owner;
    }
};

}  // namespace lumeth::sessions_test
