// The route fixture with the helpers the graph route tests share: entities and relations
// made over HTTP, and the rows of other areas (documents, anchors, mentions, claims) and
// bulk graph rows written with SQL. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/api_fixture.h"

namespace lumeth::graph_test {

using testing::HttpResponse;
using testing::TestServer;
using testing::bad_request;
using testing::chars;
using testing::error_body;
using testing::kInternal;
using testing::members;
using testing::not_found;

// The "Conflict: " prefix is added here, so a test passes only the bare message: conflict("X")
// gives a body with the code CONFLICT and the message "Conflict: X".
inline std::string conflict(const std::string& message) { return error_body("CONFLICT", "Conflict: " + message); }
inline const std::string kSuccess = R"({"success":true})";

// Ids of one document and its first version. Keep the pair together: add_anchor writes both into
// one row, so ids mixed from two documents would make an anchor whose version belongs elsewhere.
struct Doc {
    std::string doc_id;
    std::string version_id;
};

// The create_ helpers go through the routes and so bring the routes' side effects, such as the
// alias row that a new entity gets for its own name. The SQL helpers write just the rows they
// name, which lets a test set up states and vaults of its choosing.
class GraphFixture : public testing::ApiFixture {
protected:
    // POST /api/v1/entities; the new id, or a failed test.
    std::string create_entity(const std::string& name, const std::string& type = "concept",
                              const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/entities", Json{{"canonical_name", name}, {"entity_type", type}}, token);
        // EXPECT is used because ASSERT macros return without a value and do not compile in a
        // function that returns one. After a failure the helper goes on and may return an empty
        // id.
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("entity_id", std::string());
    }
    // POST /api/v1/relations; the new id, or a failed test.
    std::string create_relation(const std::string& from, const std::string& to, const std::string& type = "knows",
                                const Json& confidence = nullptr) const {
        Json body{{"from_entity_id", from}, {"relation_type", type}, {"to_entity_id", to}};
        // A null confidence leaves the key out of the request instead of sending an explicit null.
        if (!confidence.is_null()) body["confidence"] = confidence;
        auto r = call("POST", "/api/v1/relations", body);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("relation_id", std::string());
    }
    Json get_entity(const std::string& id) const {
        auto r = call("GET", "/api/v1/entities/" + id);
        // A wrong status marks the test failed but the body is still parsed and returned, so later
        // checks may fail as a result.
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }

    // --- rows written with SQL ---------------------------------------------------------

    std::string add_entity(const std::string& vault_id, const std::string& name, const std::string& type = "concept",
                           const std::vector<std::string>& aliases = {}) const {
        // The name itself gets no alias row here, unlike with create_entity. A test that counts
        // aliases sees just those passed in.
        const std::string id = new_uuid_v4();
        exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, ?, ?)", id, name, type,
             vault_id);
        // Runs after the entity insert because each alias row refers to the new id.
        for (const auto& alias : aliases) add_alias_row(id, alias);
        return id;
    }
    std::string add_alias_row(const std::string& entity_id, const std::string& text, bool verified = false) const {
        const std::string id = new_uuid_v4();
        // The flag is stored as 0 or 1, and tests read it back as text in that form, such as
        // "Edo:1".
        exec("INSERT INTO entity_alias (alias_id, entity_id, alias_text, is_verified) VALUES (?, ?, ?, ?)", id,
             entity_id, text, verified ? 1 : 0);
        return id;
    }
    std::string add_project(const std::string& vault_id) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'P')", id, vault_id);
        return id;
    }
    // A note document with its first version.
    Doc add_note(const std::string& vault_id, const std::optional<std::string>& title = "Note",
                 const std::optional<std::string>& project_id = std::nullopt) const {
        Doc doc{new_uuid_v4(), new_uuid_v4()};
        // The document row goes in first, since the note and version rows below carry its doc_id.
        exec("INSERT INTO document (doc_id, vault_id, doc_type, project_id) VALUES (?, ?, 'note', ?)", doc.doc_id,
             vault_id, project_id);
        // A missing title is replaced by "Note", so this helper cannot make an untitled note.
        // add_source hands a missing title on as it is.
        exec("INSERT INTO note (doc_id, title, body) VALUES (?, ?, 'b')", doc.doc_id, title.value_or("Note"));
        exec("INSERT INTO document_version (doc_version_id, doc_id, content_ref) VALUES (?, ?, 'b')", doc.version_id,
             doc.doc_id);
        return doc;
    }
    Doc add_source(const std::string& vault_id, const std::optional<std::string>& title,
                   const std::optional<std::string>& file_name, const std::optional<std::string>& url) const {
        // Title, file name and URL are passed on independently, so a test can leave out whichever
        // it wants. The source_type stays 'file' even when a URL is given.
        Doc doc{new_uuid_v4(), new_uuid_v4()};
        exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES (?, ?, 'source')", doc.doc_id, vault_id);
        exec("INSERT INTO source (doc_id, source_type, title, file_name, url) VALUES (?, 'file', ?, ?, ?)", doc.doc_id,
             title, file_name, url);
        exec("INSERT INTO document_version (doc_version_id, doc_id, content_ref) VALUES (?, ?, 'b')", doc.version_id,
             doc.doc_id);
        return doc;
    }
    void delete_document(const std::string& doc_id) const {
        // A soft deletion: only the timestamp is set. The versions, anchors and mentions of the
        // document stay in place.
        exec("UPDATE document SET deleted_at = '2024-07-01T00:00:00+00:00' WHERE doc_id = ?", doc_id);
    }
    std::string add_anchor(const Doc& doc, const std::optional<std::string>& quote = "a quote") const {
        const std::string id = new_uuid_v4();
        // The offsets are always 0 and 1 and have no relation to the quote's length, so do not use
        // these anchors to test that a quote matches its position.
        exec("INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset, quote) VALUES (?, ?, ?, "
             "0, 1, ?)",
             id, doc.doc_id, doc.version_id, quote);
        return id;
    }
    std::string mention(const std::string& entity_id, const std::string& doc_id,
                        const std::optional<std::string>& version_id = std::nullopt,
                        const std::optional<std::string>& anchor_id = std::nullopt) const {
        // Version and anchor are independent of each other, and nothing here checks that they
        // belong to doc_id. The merge tests use this to give two mentions different missing
        // halves.
        const std::string id = new_uuid_v4();
        exec("INSERT INTO entity_mention (mention_id, entity_id, doc_id, doc_version_id, anchor_id) VALUES (?, ?, ?, ?, ?)",
             id, entity_id, doc_id, version_id, anchor_id);
        return id;
    }
    std::string relate(const std::string& vault_id, const std::string& from, const std::string& to,
                       const std::string& type = "knows", const std::string& status = "inferred",
                       const std::optional<double>& confidence = std::nullopt,
                       const std::string& created_at = "2024-01-01T00:00:00+00:00") const {
        const std::string id = new_uuid_v4();
        // The new row is written without looking for an existing one, so two calls with the same
        // ends and type make twins. created_at is bound twice because it also serves as
        // asserted_at.
        exec("INSERT INTO relation (relation_id, entity_id_from, relation_type, entity_id_to, status, confidence, "
             "vault_id, created_at, asserted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             id, from, type, to, status, confidence, vault_id, created_at, created_at);
        return id;
    }
    std::string cite(const std::string& relation_id, const std::string& anchor_id) const {
        const std::string id = new_uuid_v4();
        // The returned evidence id lets a test tell which citation a merge removed, even when two
        // relations cite the same anchor.
        exec("INSERT INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)", id,
             relation_id, anchor_id);
        return id;
    }
    // A claim of the account with links to the entities in the given roles.
    std::string add_claim(const std::vector<std::pair<std::string, std::string>>& links) const {
        // The claim always belongs to the fixture's own account. One entity may appear several
        // times with different roles, and an empty list gives a claim without links.
        const std::string id = new_uuid_v4();
        exec("INSERT INTO claim (claim_id, vault_id, claim_kind, statement, owner_user_id) VALUES (?, ?, 'belief', "
             "'s', ?)",
             id, account.vault_id, account.user_id);
        // The link ids are made on the spot and not returned, so tests identify a link by its
        // claim, entity and role.
        for (const auto& [entity, role] : links)
            exec("INSERT INTO claim_entity_link (link_id, claim_id, entity_id, role) VALUES (?, ?, ?, ?)", new_uuid_v4(),
                 id, entity, role);
        return id;
    }

    // Rows that break a foreign key, and graph rows that point at nothing.
    std::vector<std::string> foreign_key_violations() const { return rows.texts("PRAGMA foreign_key_check"); }
    std::int64_t orphans() const {
        return count(
            "SELECT (SELECT COUNT(*) FROM entity_alias WHERE entity_id NOT IN (SELECT entity_id FROM entity)) + "
            "(SELECT COUNT(*) FROM entity_mention WHERE entity_id NOT IN (SELECT entity_id FROM entity)) + "
            "(SELECT COUNT(*) FROM relation WHERE entity_id_from NOT IN (SELECT entity_id FROM entity) OR entity_id_to "
            "NOT IN (SELECT entity_id FROM entity)) + "
            "(SELECT COUNT(*) FROM relation_evidence WHERE relation_id NOT IN (SELECT relation_id FROM relation)) + "
            "(SELECT COUNT(*) FROM claim_entity_link WHERE entity_id NOT IN (SELECT entity_id FROM entity))");
    }

};

}  // namespace lumeth::graph_test
