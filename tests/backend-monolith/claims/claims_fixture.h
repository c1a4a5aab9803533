// A real server over a fresh data directory with one account, and the helpers the claim
// route tests share: claims made over HTTP, members of the account's vault, and graph and
// document rows written with SQL. Test helper.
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

namespace lumeth::claims_test {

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

inline const std::vector<std::string> kClaimMembers = {
    "claim_id",   "vault_id",      "claim_kind",    "statement", "reasoning",    "confidence",    "verification_state",
    "scope",      "project_id",    "source_type",   "source_id", "asserted_at",  "superseded_at", "superseded_by_id",
    "outcome_at", "outcome_notes", "owner_user_id", "evidence",  "entity_links", "created_at",    "updated_at"};

class ClaimsFixture : public ::testing::Test {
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
                          testing::HeaderList headers = {{"Content-Type", "application/json"}}) const {
        headers.emplace_back("Authorization", "Bearer " + account.token);
        return server.request(method, target, body, headers);
    }

    // POST /api/v1/claims; the claim, or a failed test.
    Json create_claim(const Json& body, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/claims", body, token);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
    std::string new_claim(const std::string& statement, const std::string& kind = "belief",
                          const std::string& token = {}) const {
        return create_claim(Json{{"claim_kind", kind}, {"statement", statement}}, token)["claim_id"];
    }
    Json get_claim(const std::string& id, const std::string& token = {}) const {
        auto r = call("GET", "/api/v1/claims/" + id, nullptr, token);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }

    // A user whose one vault is the account's, in `role`; gives the user id and a token.
    TestServer::Account add_member(const std::string& role) const {
        auto member = server.create_account();
        exec("UPDATE user_vault SET vault_id = ?, role = ? WHERE user_id = ?", account.vault_id, role, member.user_id);
        member.vault_id = account.vault_id;
        return member;
    }
    std::string add_entity(const std::string& vault_id, const std::string& name, bool hidden = false) const {
        const std::string id = new_uuid_v4();
        exec(
            "INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id, is_hidden) VALUES (?, ?, "
            "'concept', ?, ?)",
            id, name, vault_id, hidden ? 1 : 0);
        return id;
    }
    std::string add_project(const std::string& vault_id, const std::string& name = "P") const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, ?)", id, vault_id, name);
        return id;
    }
    // A note document with its first version (written with SQL); gives (doc id, version id).
    std::pair<std::string, std::string> add_note(const std::string& vault_id) const {
        const std::string doc = new_uuid_v4();
        const std::string version = new_uuid_v4();
        exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'note')", doc, vault_id);
        exec("INSERT INTO note (doc_id, title, body) VALUES (?, 'n', 'b')", doc);
        exec("INSERT INTO document_version (doc_version_id, doc_id, content_ref) VALUES (?, ?, 'b')", version, doc);
        return {doc, version};
    }
    std::string add_chunk(const std::string& version) const {
        const std::string id = new_uuid_v4();
        exec(
            "INSERT INTO chunk (chunk_id, doc_version_id, ordinal, start_offset, end_offset, content_hash) VALUES "
            "(?, ?, 0, 0, 1, 'h')",
            id, version);
        return id;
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
};

}  // namespace lumeth::claims_test
