// A real server over a fresh data directory with one account, and the helpers the insight
// route, list, promotion and store tests share. Test helper.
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

namespace lumeth::insights_test {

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
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The error body of an AppError answer.
inline std::string error_body(const char* code, const std::string& message) {
    return dump_json(Json{{"error", Json{{"code", code}, {"message", message}}}});
}
inline std::string bad_request(const std::string& message) { return error_body("BAD_REQUEST", "Bad request: " + message); }
inline std::string not_found(const std::string& message) {
    return error_body("NOT_FOUND", "Resource not found: " + message);
}

class InsightsFixture : public ::testing::Test {
protected:
    TestServer server;
    TestServer::Account account = server.create_account();
    testing::SqlRows rows{server.pool()};

    HttpResponse call(const std::string& method, const std::string& target, const Json& body = nullptr,
                      const std::string& token = {}) const {
        return server.request(method, target, body.is_null() ? std::string() : dump_json(body), {},
                              token.empty() ? account.token : token);
    }

    // POST /api/v1/insights; the insight, or a failed test.
    Json create(Json body, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/insights", body, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
    }
    std::string new_insight(Json body, const std::string& token = {}) const {
        return create(std::move(body), token)["doc_id"];
    }
    // An ordinary note of the account's vault, through the note routes.
    std::string new_note(const std::string& title = "A note") const {
        auto r = call("POST", "/api/v1/notes", Json{{"title", title}, {"body", "body"}});
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["note_id"];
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
    // The job types queued for a document, in the order they were queued.
    std::vector<std::string> jobs_of(const std::string& doc_id) const {
        return rows.texts("SELECT job_type FROM job WHERE json_extract(payload, '$.data.doc_id') = ? ORDER BY rowid",
                          doc_id);
    }
    // The account becomes a viewer of a vault owned by a new account; gives that owner.
    TestServer::Account demote_to_viewer() const {
        auto owner = server.create_account();
        exec("UPDATE user_vault SET vault_id = ?, role = 'viewer' WHERE user_id = ?", owner.vault_id, account.user_id);
        return owner;
    }
};

}  // namespace lumeth::insights_test
