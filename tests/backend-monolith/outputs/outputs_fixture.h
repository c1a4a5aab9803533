// A real server over a fresh data directory with one account, and the helpers the output,
// version, listing, suggestion and template tests share. Test helper.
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

namespace lumeth::outputs_test {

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

// The error body of an AppError answer.
inline std::string error_body(const char* code, const std::string& message) {
    return dump_json(Json{{"error", Json{{"code", code}, {"message", message}}}});
}
inline std::string bad_request(const std::string& message) {
    return error_body("BAD_REQUEST", "Bad request: " + message);
}
inline std::string not_found(const std::string& message) {
    return error_body("NOT_FOUND", "Resource not found: " + message);
}

class OutputsFixture : public ::testing::Test {
protected:
    TestServer server;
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

    // POST /api/v1/outputs; the output object, or a failed test.
    Json create_output(Json body, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/outputs", body, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["output"];
    }
    std::string new_output(const std::string& title = "A piece", const std::string& type = "standard",
                           const std::string& token = {}) const {
        return create_output(Json{{"output_type", type}, {"title", title}}, token)["output_id"];
    }
    // POST /api/v1/outputs/{id}/versions; the version object, or a failed test.
    Json add_version(const std::string& output_id, Json body = Json::object()) const {
        auto r = call("POST", "/api/v1/outputs/" + output_id + "/versions", body);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["version"];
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
    std::int64_t jobs_for(const std::string& type, const std::string& doc_id) const {
        return count("SELECT COUNT(*) FROM job WHERE job_type = ? AND json_extract(payload, '$.data.doc_id') = ?", type,
                     doc_id);
    }
    // A document of a kind written straight into the table.
    std::string insert_document(const std::string& type, const std::string& vault_id) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, ?)", id, vault_id, type);
        return id;
    }
    std::string insert_session(const std::string& vault_id, const std::string& topic = "topic",
                               const std::optional<std::string>& purpose = "general") const {
        const std::string id = insert_document("think_session", vault_id);
        exec("INSERT INTO think_session (doc_id, topic, purpose, started_at) VALUES (?, ?, ?, datetime('now'))", id,
             topic, purpose);
        return id;
    }
    // The account becomes a viewer of a vault owned by a new account; gives that owner.
    TestServer::Account demote_to_viewer() const {
        auto owner = server.create_account();
        exec("UPDATE user_vault SET vault_id = ?, role = 'viewer' WHERE user_id = ?", owner.vault_id, account.user_id);
        return owner;
    }
};

}  // namespace lumeth::outputs_test
