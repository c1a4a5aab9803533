// A real server with one account (job workers off, so nothing runs behind the requests),
// and the helpers the graph-view route tests share: entities, relations, statuses and
// evidence made through the graph routes, and the rows of other areas (documents, notes,
// sources, insights, sessions, conflicts, anchors, mentions) written with SQL so that their
// times and states are the test's. Test helper.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/api_fixture.h"

namespace lumeth::graph_views_test {

using testing::HttpResponse;
using testing::TestServer;

struct Doc {
    std::string doc_id;
    std::string version_id;
};

class GraphViewsFixture : public testing::ApiFixture {
protected:
    GraphViewsFixture() : ApiFixture(testing::TestServerOptions{.job_workers = 0}) {}

    // --- the graph, through its routes -----------------------------------------------

    // POST /api/v1/entities as the account (or the holder of `token`); the new id.
    std::string entity(const std::string& name, const std::string& type = "concept",
                       const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/entities", Json{{"canonical_name", name}, {"entity_type", type}}, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("entity_id", std::string());
    }
    // POST /api/v1/relations, then PUT its status unless it stays inferred; the new id.
    std::string relation(const std::string& from, const std::string& to, const std::string& type = "knows",
                         const std::string& status = "inferred", const Json& confidence = nullptr,
                         const std::string& token = {}) const {
        Json body{{"from_entity_id", from}, {"relation_type", type}, {"to_entity_id", to}};
        if (!confidence.is_null()) body["confidence"] = confidence;
        auto r = call("POST", "/api/v1/relations", body, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        const std::string id = r.json().value("relation_id", std::string());
        if (status != "inferred") {
            auto s = call("PUT", "/api/v1/relations/" + id + "/status", Json{{"status", status}}, token);
            EXPECT_EQ(s.status, 200u) << s.body;
        }
        return id;
    }
    // POST /api/v1/relations/:id/evidence with a new anchor in `doc`.
    void evidence(const std::string& relation_id, const Doc& doc) const {
        auto r = call("POST", "/api/v1/relations/" + relation_id + "/evidence", Json{{"anchor_id", anchor(doc)}});
        EXPECT_EQ(r.status, 201u) << r.body;
    }
    void set_relation_time(const std::string& relation_id, const std::string& created_at) const {
        exec("UPDATE relation SET created_at = ? WHERE relation_id = ?", created_at, relation_id);
    }
    void hide(const std::string& entity_id) const {
        auto r = call("PATCH", "/api/v1/entities/" + entity_id + "/visibility", Json{{"hidden", true}});
        EXPECT_EQ(r.status, 200u) << r.body;
    }

    // --- rows of other areas, written with SQL ---------------------------------------

    std::string project(const std::string& vault_id = {}) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'P')", id, vault_or_own(vault_id));
        return id;
    }
    // A document of the kind with its first version; created now unless `created_at` is given.
    Doc document(const std::string& type, const std::optional<std::string>& created_at = std::nullopt,
                 const std::optional<std::string>& project_id = std::nullopt, const std::string& vault_id = {}) const {
        Doc doc{new_uuid_v4(), new_uuid_v4()};
        exec("INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at) VALUES (?, ?, ?, ?, "
             "COALESCE(?, datetime('now')))",
             doc.doc_id, vault_or_own(vault_id), type, project_id, created_at);
        exec("INSERT INTO document_version (doc_version_id, doc_id, content_ref) VALUES (?, ?, 'b')", doc.version_id,
             doc.doc_id);
        return doc;
    }
    Doc note(const std::string& title = "Note", const std::optional<std::string>& created_at = std::nullopt,
             const std::optional<std::string>& project_id = std::nullopt, const std::string& vault_id = {}) const {
        Doc doc = document("note", created_at, project_id, vault_id);
        exec("INSERT INTO note (doc_id, title, body) VALUES (?, ?, 'b')", doc.doc_id, title);
        return doc;
    }
    Doc source(const std::optional<std::string>& title, const std::optional<std::string>& created_at = std::nullopt,
               const std::string& vault_id = {}) const {
        Doc doc = document("source", created_at, std::nullopt, vault_id);
        exec("INSERT INTO source (doc_id, source_type, title) VALUES (?, 'file', ?)", doc.doc_id, title);
        return doc;
    }
    // An insight note: document, note of type insight (title, tags) and insight row.
    Doc insight(const std::string& title, const std::string& status, const std::optional<std::string>& origin,
                const std::optional<std::string>& tags = std::nullopt,
                const std::optional<std::string>& created_at = std::nullopt,
                const std::optional<std::string>& updated_at = std::nullopt, const std::string& vault_id = {}) const {
        Doc doc = document("note", created_at, std::nullopt, vault_id);
        exec("INSERT INTO note (doc_id, note_type, title, body, tags) VALUES (?, 'insight', ?, 'b', ?)", doc.doc_id,
             title, tags);
        exec("INSERT INTO insight (doc_id, title, status, origin, created_at, updated_at) VALUES (?, ?, ?, ?, "
             "COALESCE(?, datetime('now')), COALESCE(?, datetime('now')))",
             doc.doc_id, title, status, origin, created_at, updated_at);
        return doc;
    }
    Doc session(const std::string& topic, const std::optional<std::string>& purpose = std::nullopt,
                const std::string& status = "active", const std::string& started_at = "2024-06-01T10:00:00+00:00",
                const std::string& vault_id = {}) const {
        Doc doc = document("think_session", started_at, std::nullopt, vault_id);
        exec("INSERT INTO think_session (doc_id, topic, purpose, status, started_at) VALUES (?, ?, ?, ?, ?)", doc.doc_id,
             topic, purpose, status, started_at);
        return doc;
    }
    void conflict(const Doc& session_doc, const std::string& status) const {
        exec("INSERT INTO session_conflict (conflict_id, session_id, conflict_type, summary, evidence_a_json, "
             "evidence_b_json, status, signature) VALUES (?, ?, 'within_session', 's', '{}', '{}', ?, ?)",
             new_uuid_v4(), session_doc.doc_id, status, new_uuid_v4());
    }
    std::string anchor(const Doc& doc) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO anchor (anchor_id, doc_id, doc_version_id, start_offset, end_offset, quote) VALUES (?, ?, ?, "
             "0, 1, 'q')",
             id, doc.doc_id, doc.version_id);
        return id;
    }
    void mention(const std::string& entity_id, const Doc& doc) const {
        exec("INSERT INTO entity_mention (mention_id, entity_id, doc_id, doc_version_id) VALUES (?, ?, ?, ?)",
             new_uuid_v4(), entity_id, doc.doc_id, doc.version_id);
    }
    void delete_document(const Doc& doc) const {
        exec("UPDATE document SET deleted_at = '2024-07-01T00:00:00+00:00' WHERE doc_id = ?", doc.doc_id);
    }

    // GET as the account; the parsed body of a 200, or a failed test.
    Json get_json(const std::string& target, const std::string& token = {}) const {
        auto r = call("GET", target, nullptr, token);
        EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
        return r.status == 200 ? r.json() : Json::object();
    }

private:
    const std::string& vault_or_own(const std::string& vault_id) const {
        return vault_id.empty() ? account.vault_id : vault_id;
    }
};

}  // namespace lumeth::graph_views_test
