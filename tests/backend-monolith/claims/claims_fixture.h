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
#include "support/api_fixture.h"

namespace lumeth::claims_test {

using testing::HttpResponse;
using testing::TestServer;
using testing::bad_request;
using testing::chars;
using testing::error_body;
using testing::forbidden;
using testing::kInternal;
using testing::members;
using testing::not_found;

inline const std::vector<std::string> kClaimMembers = {
    "claim_id",   "vault_id",      "claim_kind",    "statement", "reasoning",    "confidence",    "verification_state",
    "scope",      "project_id",    "source_type",   "source_id", "asserted_at",  "superseded_at", "superseded_by_id",
    "outcome_at", "outcome_notes", "owner_user_id", "evidence",  "entity_links", "created_at",    "updated_at"};

class ClaimsFixture : public testing::ApiFixture {
protected:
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

};

}  // namespace lumeth::claims_test
