// The base of the HTTP route tests: a real server over a fresh data directory with one
// account, requests as that account, the database's rows, the error bodies every route
// answers with, and vault members in other roles. Each area's fixture derives from it and
// adds its own helpers. Test helper.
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

namespace lumeth::testing {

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

// The body of an AppError answer.
inline std::string error_body(const char* code, const std::string& message) {
    return dump_json(Json{{"error", Json{{"code", code}, {"message", message}}}});
}
inline std::string bad_request(const std::string& message) {
    return error_body("BAD_REQUEST", "Bad request: " + message);
}
inline std::string not_found(const std::string& message) {
    return error_body("NOT_FOUND", "Resource not found: " + message);
}
inline std::string forbidden(const std::string& message) { return error_body("FORBIDDEN", "Forbidden: " + message); }
inline const std::string kInternal = error_body("INTERNAL_ERROR", "An internal error occurred");

class ApiFixture : public ::testing::Test {
protected:
    explicit ApiFixture(TestServerOptions options = {}) : server(std::move(options)) {}

    TestServer server;
    TestServer::Account account = server.create_account();
    SqlRows rows{server.pool()};

    // A request as the account (or as the holder of `token`), with a JSON body when given.
    HttpResponse call(const std::string& method, const std::string& target, const Json& body = nullptr,
                      const std::string& token = {}) const {
        return server.request(method, target, body.is_null() ? std::string() : dump_json(body), {},
                              token.empty() ? account.token : token);
    }
    // A request with a body sent as written (typed as JSON unless `headers` name a type).
    HttpResponse call_raw(const std::string& method, const std::string& target, const std::string& body,
                          HeaderList headers = {}, const std::string& token = {}) const {
        headers.emplace_back("Authorization", "Bearer " + (token.empty() ? account.token : token));
        return server.request(method, target, body, headers);
    }

    // Statements and single values on the server's database.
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
    // Job rows of a type whose payload names the document.
    std::int64_t jobs_for(const std::string& type, const std::string& doc_id) const {
        return count("SELECT COUNT(*) FROM job WHERE job_type = ? AND json_extract(payload, '$.data.doc_id') = ?", type,
                     doc_id);
    }

    // A document of a kind written straight into the table.
    std::string insert_document(const std::string& type, const std::string& vault_id,
                                const std::optional<std::string>& project_id = std::nullopt) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO document (doc_id, vault_id, doc_type, project_id) VALUES (?, ?, ?, ?)", id, vault_id, type,
             project_id);
        return id;
    }

    // A new user whose one vault is the account's, in `role`.
    TestServer::Account add_member(const std::string& role) const {
        auto member = server.create_account();
        exec("UPDATE user_vault SET vault_id = ?, role = ? WHERE user_id = ?", account.vault_id, role, member.user_id);
        member.vault_id = account.vault_id;
        return member;
    }
    // The account becomes a viewer of a vault owned by a new account; gives that owner.
    TestServer::Account demote_to_viewer() const {
        auto owner = server.create_account();
        exec("UPDATE user_vault SET vault_id = ?, role = 'viewer' WHERE user_id = ?", owner.vault_id, account.user_id);
        return owner;
    }
};

}  // namespace lumeth::testing
