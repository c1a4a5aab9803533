// A real server over a fresh data directory with one account, and the small helpers the
// note, project, anchor and annotation tests share. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/pool.h"
#include "support/sql_rows.h"
#include "support/test_server.h"

namespace lumeth::notes_test {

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

class NotesFixture : public ::testing::Test {
protected:
    TestServer server;
    TestServer::Account account = server.create_account();
    testing::SqlRows rows{server.pool()};

    HttpResponse call(const std::string& method, const std::string& target, const Json& body = nullptr,
                      const std::string& token = {}) const {
        return server.request(method, target, body.is_null() ? std::string() : dump_json(body), {},
                              token.empty() ? account.token : token);
    }
    HttpResponse call_raw(const std::string& method, const std::string& target, const std::string& body) const {
        return server.request(method, target, body, {}, account.token);
    }

    // POST /api/v1/notes; the created note, or a failed test.
    Json create_note(Json body, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/notes", body, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
    }
    Json new_note(const std::string& title, const std::string& text = "body text") const {
        return create_note(Json{{"title", title}, {"body", text}});
    }
    Json create_project(const std::string& name, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/projects", Json{{"name", name}}, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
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
    // A document of another kind (source, output, think_session) written straight into the table.
    std::string insert_document(const std::string& type, const std::string& vault_id,
                                const std::optional<std::string>& project_id = std::nullopt) const;
    // A think session document with a stored scope.
    std::string insert_session(const std::string& vault_id, const std::string& scope_mode,
                               const std::optional<std::string>& scope_ids,
                               const std::optional<std::string>& project_id = std::nullopt) const;
};

inline std::string NotesFixture::insert_document(const std::string& type, const std::string& vault_id,
                                                 const std::optional<std::string>& project_id) const {
    const std::string id = new_uuid_v4();
    exec("INSERT INTO document (doc_id, vault_id, doc_type, project_id) VALUES (?, ?, ?, ?)", id, vault_id, type,
         project_id);
    return id;
}

inline std::string NotesFixture::insert_session(const std::string& vault_id, const std::string& scope_mode,
                                                const std::optional<std::string>& scope_ids,
                                                const std::optional<std::string>& project_id) const {
    const std::string id = insert_document("think_session", vault_id, project_id);
    exec("INSERT INTO think_session (doc_id, topic, purpose, started_at, scope_mode, scope_project_ids) VALUES (?, "
         "'topic', 'general', datetime('now'), ?, ?)",
         id, scope_mode, scope_ids);
    return id;
}

}  // namespace lumeth::notes_test
