// The output routes over real HTTP: creation with its checks and its job, reading, the
// update of title, goal, tags and status, soft deletion with its clean-up job and the
// dismissal of pending conflicts, the viewer's refusal on every write, and the answers of
// outputs whose stored text is damaged.
#include "outputs_fixture.h"

namespace lumeth::outputs_test {
namespace {

class OutputRoutes : public OutputsFixture {
protected:
    // Inserts a conflict row directly. The new id also serves as the signature, which keeps two
    // conflicts on one output distinct. The literal 'then' in updated_at is no real time, so a
    // test can tell whether the row was touched. Only a resolved conflict gets a resolution;
    // otherwise the column is NULL.
    std::string conflict(const std::string& output_id, const std::string& status) const {
        const std::string id = new_uuid_v4();
        exec(
            "INSERT INTO output_conflict (conflict_id, output_id, output_version_id, conflict_type, source_kind, "
            "summary, evidence_a_json, evidence_b_json, status, resolution_json, signature, created_at, updated_at) "
            "VALUES (?, ?, 'v', 'output_vs_memory', 'memory', 's', '{}', '{}', ?, ?, ?, 'then', 'then')",
            id, output_id, status, status == "resolved" ? std::optional<std::string>("{\"note\":1}") : std::nullopt,
            id);
        return id;
    }
};

TEST_F(OutputRoutes, CreateAnswersTheNewOutputAndQueuesItsIndexing) {
    // The body mixes values that get normalised with values that must survive: the type alias and
    // the padded title change, while the empty goal and the repeated tag stay as sent.
    auto r = call("POST", "/api/v1/outputs",
                  Json{{"output_type", "Memo"}, {"title", "  Pricing notes \t"}, {"goal", ""}, {"tags", {"a", "a"}}});
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(members(r.json()), std::vector<std::string>{"output"});
    const Json o = r.json()["output"];
    // source_session_id is missing from this list because none was sent; the member is left out
    // instead of being answered as null.
    EXPECT_EQ(members(o), (std::vector<std::string>{"output_id", "doc_id", "vault_id", "output_type", "title", "goal",
                                                    "tags", "status", "latest_version", "created_at", "updated_at"}));
    EXPECT_EQ(o["output_id"], o["doc_id"]);
    EXPECT_EQ(o["vault_id"], account.vault_id);
    EXPECT_EQ(o["output_type"], "short");
    EXPECT_EQ(o["title"], "Pricing notes");
    EXPECT_EQ(o["goal"], "");
    EXPECT_EQ(o["tags"], (Json{"a", "a"}));
    EXPECT_EQ(o["status"], "draft");
    EXPECT_TRUE(o["latest_version"].is_null());
    EXPECT_EQ(o["created_at"], o["updated_at"]);
    const std::string id = o["output_id"];
    // Reads the row itself to show that "Memo" is turned into "short" before it is stored, not
    // just when it is answered.
    EXPECT_EQ(text("SELECT output_type || '|' || tags FROM output WHERE doc_id = ?", id), "short|[\"a\",\"a\"]");
    EXPECT_EQ(text("SELECT doc_type FROM document WHERE doc_id = ?", id), "output");
    EXPECT_EQ(jobs_for("IndexDocument", id), 1);
    // Creation makes no first version, which is why latest_version is null above.
    EXPECT_EQ(count("SELECT COUNT(*) FROM output_version WHERE output_doc_id = ?", id), 0);

    auto fetched = call("GET", "/api/v1/outputs/" + id);
    ASSERT_EQ(fetched.status, 200u);
    // The creation answer and a later read must be the same object, member for member.
    EXPECT_EQ(fetched.json()["output"], o);

    // Covers the defaults: an omitted goal is null, unlike the empty string kept above, omitted
    // tags become an empty list, and a project_id of blanks counts as no project.
    const Json plain = create_output(Json{{"output_type", "REPORT"}, {"title", "x"}, {"project_id", "  "}});
    EXPECT_EQ(plain["output_type"], "deep");
    EXPECT_TRUE(plain["goal"].is_null());
    EXPECT_EQ(plain["tags"], Json::array());
    // COALESCE turns a NULL project into the word 'none', so the check compares plain text.
    EXPECT_EQ(text("SELECT COALESCE(project_id, 'none') FROM document WHERE doc_id = ?",
                   plain["output_id"].get<std::string>()),
              "none");
}

TEST_F(OutputRoutes, CreateRefusals) {
    auto other = server.create_account();
    const std::string archived = new_uuid_v4();
    // This project lies in the caller's own vault, so archiving is the only reason left to refuse
    // it.
    exec("INSERT INTO project (project_id, vault_id, name, archived_at) VALUES (?, ?, 'Old', datetime('now'))",
         archived, account.vault_id);
    const std::string foreign_project = new_uuid_v4();
    exec("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'Theirs')", foreign_project, other.vault_id);
    const std::string foreign_session = insert_session(other.vault_id);
    const std::string gone_session = insert_session(account.vault_id);
    // A session is marked as deleted through its document row; the think_session row stays as it
    // was.
    exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = ?", gone_session);

    struct Case {
        const char* name;
        Json body;
        unsigned status;
        std::string answer;  // empty: not compared
    };
    // Each body breaks one rule and is otherwise valid, except the last. The project id is trimmed
    // before the lookup, so " nope " is answered as "nope", while the type is not trimmed and "
    // short" fails. A foreign project gets the same 404 as an unknown one, and a foreign or
    // deleted session the same 400 as a missing one. Tags may be omitted, but an explicit null is
    // refused with 422.
    const Case cases[] = {
        {"blank title", {{"output_type", "short"}, {"title", " \t "}}, 400, bad_request("Title is required")},
        {"title of 501",
         {{"output_type", "short"}, {"title", chars("x", 501)}},
         400,
         bad_request("title exceeds maximum length of 500 characters")},
        {"goal of 2001",
         {{"output_type", "short"}, {"title", "t"}, {"goal", chars("g", 2001)}},
         400,
         bad_request("goal exceeds maximum length of 2000 characters")},
        {"type with a space",
         {{"output_type", " short"}, {"title", "t"}},
         400,
         bad_request("Invalid output_type:  short")},
        {"unknown project",
         {{"output_type", "short"}, {"title", "t"}, {"project_id", " nope "}},
         404,
         not_found("Project not found: nope")},
        {"project of another vault",
         {{"output_type", "short"}, {"title", "t"}, {"project_id", foreign_project}},
         404,
         not_found("Project not found: " + foreign_project)},
        {"archived project",
         {{"output_type", "short"}, {"title", "t"}, {"project_id", archived}},
         400,
         bad_request("Cannot assign document to archived project: " + archived)},
        {"session that does not exist",
         {{"output_type", "short"}, {"title", "t"}, {"source_session_id", "missing"}},
         400,
         bad_request("Invalid source_session_id: missing")},
        {"session of another vault",
         {{"output_type", "short"}, {"title", "t"}, {"source_session_id", foreign_session}},
         400,
         bad_request("Invalid source_session_id: " + foreign_session)},
        {"deleted session",
         {{"output_type", "short"}, {"title", "t"}, {"source_session_id", gone_session}},
         400,
         bad_request("Invalid source_session_id: " + gone_session)},
        {"null tags", {{"output_type", "short"}, {"title", "t"}, {"tags", nullptr}}, 422, ""},
        {"nothing given", Json::object(), 422, ""},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/outputs", c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer) << c.name;
        }
    }
    // The 422 text is not compared in full, only checked for the name of a required member.
    EXPECT_NE(call("POST", "/api/v1/outputs", Json::object()).body.find("output_type"), std::string::npos);
    // No refused request may leave a row in either table. This has to run before the successful
    // creation at the end of the test, which adds one to both.
    EXPECT_EQ(count("SELECT COUNT(*) FROM output"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_type = 'output'"), 0);

    // Limits count characters: 500 of them outside the Basic Multilingual Plane pass, and
    // so does a goal of exactly 2000.
    create_output(
        Json{{"output_type", "short"}, {"title", chars("\xF0\x9F\x98\x80", 500)}, {"goal", chars("g", 2000)}});
}

TEST_F(OutputRoutes, ALiveSessionOfTheVaultIsKeptAndAnswered) {
    const std::string session = insert_session(account.vault_id);
    const Json o =
        create_output(Json{{"output_type", "standard"}, {"title", "From a session"}, {"source_session_id", session}});
    EXPECT_EQ(o["source_session_id"], session);
    // When present, the member sits at index 3, right after vault_id and before output_type.
    EXPECT_EQ(members(o)[3], "source_session_id");
}

TEST_F(OutputRoutes, MissingDeletedAndForeignOutputsAreAnsweredAlike) {
    auto other = server.create_account();
    const std::string foreign = new_output("Theirs", "short", other.token);
    const std::string deleted = new_output("Gone");
    ASSERT_EQ(call("DELETE", "/api/v1/outputs/" + deleted).status, 200u);
    // Three ids times six requests make 18 calls that must answer with the same text apart from
    // the id. A caller therefore cannot learn whether an id was never used, was deleted or belongs
    // to someone else.
    for (const std::string& id : {std::string("nope"), deleted, foreign}) {
        // The empty PATCH body is valid for a live output, so its 404 comes from the lookup of the
        // output. In the last request the version "v" does not exist either, yet the answer names
        // the output, so the output is checked first.
        for (const auto& [method, path, body] :
             std::vector<std::tuple<std::string, std::string, Json>>{{"GET", "", nullptr},
                                                                     {"PATCH", "", Json::object()},
                                                                     {"DELETE", "", nullptr},
                                                                     {"GET", "/versions", nullptr},
                                                                     {"POST", "/versions", Json::object()},
                                                                     {"GET", "/versions/v", nullptr}}) {
            auto r = call(method, "/api/v1/outputs/" + id + path, body);
            EXPECT_EQ(r.status, 404u) << method << path;
            EXPECT_EQ(r.body, not_found("Output not found: " + id)) << method << path;
        }
    }
    EXPECT_EQ(text("SELECT title FROM output WHERE doc_id = ?", foreign), "Theirs");
}

TEST_F(OutputRoutes, ViewersCannotWrite) {
    // The output has to be created before the demotion, because a viewer's POST is refused.
    const std::string id = new_output();
    auto owner = demote_to_viewer();
    // Moves the document into the vault of the account that demote_to_viewer returns, so the
    // viewer can read it. Otherwise the requests on this id could end in "Output not found" and
    // say nothing about the role.
    exec("UPDATE document SET vault_id = ? WHERE doc_id = ?", owner.vault_id, id);
    // This local string hides the imported `forbidden` helper for the rest of the test.
    const std::string forbidden = error_body("FORBIDDEN", "Forbidden: Viewers cannot change this vault");
    struct Case {
        const char* method;
        std::string target;
        Json body;
    };
    // The bodies are well formed, so the 403 can be put down to the role and not to a validation
    // error.
    const Case cases[] = {
        {"POST", "/api/v1/outputs", Json{{"output_type", "short"}, {"title", "t"}}},
        {"PATCH", "/api/v1/outputs/" + id, Json{{"title", "changed"}}},
        {"DELETE", "/api/v1/outputs/" + id, nullptr},
        {"POST", "/api/v1/outputs/" + id + "/versions", Json{{"body", "text"}}},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, 403u) << c.method << " " << c.target;
        EXPECT_EQ(r.body, forbidden);
    }
    // Reading stays open to the viewer.
    EXPECT_EQ(call("GET", "/api/v1/outputs/" + id).status, 200u);
    EXPECT_EQ(call("GET", "/api/v1/outputs/" + id + "/versions").status, 200u);
    // The stored state is checked as well as the answers: a write that went through before being
    // refused would show up in the title or the version count.
    EXPECT_EQ(text("SELECT title FROM output WHERE doc_id = ?", id), "A piece");
    EXPECT_EQ(count("SELECT COUNT(*) FROM output_version"), 0);
}

TEST_F(OutputRoutes, PatchChangesOnlyWhatIsSent) {
    // All four members that a PATCH can change start with known values; status is the default
    // draft. The goal must not be NULL, because the query below joins the columns with || and one
    // NULL would make the whole result NULL.
    const std::string id =
        create_output(Json{{"output_type", "short"}, {"title", "Old"}, {"goal", "g"}, {"tags", {"t"}}})["output_id"];
    // A marker that no real timestamp equals, so a refreshed updated_at is recognised even when
    // everything runs within the same second.
    exec("UPDATE document SET updated_at = 'earlier' WHERE doc_id = ?", id);
    auto empty = call("PATCH", "/api/v1/outputs/" + id, Json::object());
    ASSERT_EQ(empty.status, 200u) << empty.body;
    const Json same = empty.json()["output"];
    EXPECT_EQ(same["title"], "Old");
    EXPECT_EQ(same["goal"], "g");
    EXPECT_NE(same["updated_at"], "earlier");
    EXPECT_EQ(text("SELECT updated_at FROM document WHERE doc_id = ?", id), same["updated_at"].get<std::string>());
    // One job from the creation and one from the empty PATCH: a request that changes no member
    // still refreshes updated_at and queues indexing again.
    EXPECT_EQ(jobs_for("IndexDocument", id), 2);

    struct Case {
        const char* name;
        Json body;
        unsigned status;
        std::string answer;  // compared when the status is not 200
        std::string stored;  // title|goal|tags|status after the request
    };
    // The cases run in order on one output, so `stored` accumulates: after a refusal it repeats
    // the previous state, and a new case must carry on from the one before it. Titles are trimmed
    // before they are measured: 500 characters with four spaces around them pass. With a bad title
    // and a bad status, the title is reported. A null member keeps the old value, while an empty
    // goal or tag list replaces it.
    const Case cases[] = {
        {"spaces-only title", {{"title", "   "}}, 400, bad_request("Title cannot be empty"), "Old|g|[\"t\"]|draft"},
        {"title of 501",
         {{"title", " " + chars("x", 501) + " "}},
         400,
         bad_request("title exceeds maximum length of 500 characters"),
         "Old|g|[\"t\"]|draft"},
        {"empty title before a bad status",
         {{"title", ""}, {"status", "done"}},
         400,
         bad_request("Title cannot be empty"),
         "Old|g|[\"t\"]|draft"},
        {"unknown status", {{"status", "done"}}, 400, bad_request("Invalid status: done"), "Old|g|[\"t\"]|draft"},
        {"goal of 2001",
         {{"goal", chars("g", 2001)}},
         400,
         bad_request("goal exceeds maximum length of 2000 characters"),
         "Old|g|[\"t\"]|draft"},
        {"null members keep",
         {{"title", nullptr}, {"goal", nullptr}, {"tags", nullptr}},
         200,
         "",
         "Old|g|[\"t\"]|draft"},
        {"status in capitals with spaces", {{"status", " Complete "}}, 200, "", "Old|g|[\"t\"]|complete"},
        {"trimmed title of 500",
         {{"title", "  " + chars("y", 500) + "  "}},
         200,
         "",
         chars("y", 500) + "|g|[\"t\"]|complete"},
        {"empty goal and tags", {{"goal", ""}, {"tags", Json::array()}, {"title", "New"}}, 200, "", "New||[]|complete"},
        {"tags in order with repeats",
         {{"tags", {"b", "a", "b"}}, {"status", "generating"}},
         200,
         "",
         "New||[\"b\",\"a\",\"b\"]|generating"},
    };
    for (const auto& c : cases) {
        auto r = call("PATCH", "/api/v1/outputs/" + id, c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.body, c.answer) << c.name;
        }
        // Runs after refusals too, to show that they stored nothing. "New||[]|complete" also
        // proves that the cleared goal is an empty string, since a NULL goal would turn the whole
        // text into NULL.
        EXPECT_EQ(text("SELECT title || '|' || goal || '|' || tags || '|' || status FROM output WHERE doc_id = ?", id),
                  c.stored)
            << c.name;
    }
}

TEST_F(OutputRoutes, DeleteCommitsItsCleanUpJobAndDismissesPendingConflicts) {
    const std::string id = new_output();
    // The version is there so that the join further down can show that soft deletion leaves it in
    // place.
    add_version(id, Json{{"body", "text"}});
    const std::string pending = conflict(id, "pending");
    const std::string resolved = conflict(id, "resolved");
    auto r = call("DELETE", "/api/v1/outputs/" + id);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"message":"Output deleted successfully"})");

    const auto deleted_at = text("SELECT deleted_at FROM document WHERE doc_id = ?", id);
    // Has to be an ASSERT, because deleted_at is dereferenced below and must hold a value by then.
    ASSERT_TRUE(deleted_at);
    // The document's deleted_at and updated_at and the dismissed conflict's updated_at must be
    // equal, so the deletion has to use one timestamp for all three.
    EXPECT_EQ(text("SELECT updated_at FROM document WHERE doc_id = ?", id), deleted_at);
    EXPECT_EQ(text("SELECT status || '|' || resolution_json || '|' || updated_at FROM output_conflict WHERE "
                   "conflict_id = ?",
                   pending),
              "dismissed|{\"reason\":\"output_deleted\"}|" + *deleted_at);
    // A conflict that is already resolved keeps its status, its note and the 'then' marker; only
    // the pending one is dismissed.
    EXPECT_EQ(text("SELECT status || '|' || resolution_json || '|' || updated_at FROM output_conflict WHERE "
                   "conflict_id = ?",
                   resolved),
              "resolved|{\"note\":1}|then");
    // The payload is matched as exact text, so a change in member order or spacing fails here even
    // if the JSON means the same.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'DeleteDocument' AND vault_id = ? AND payload = ?",
                    account.vault_id,
                    R"({"type":"DeleteDocument","data":{"doc_id":")" + id + R"(","vault_id":")" + account.vault_id +
                        R"("}})"),
              1);
    // Both the output row and its version row survive the request, which marks the document and
    // queues a job instead of removing them.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM output o JOIN output_version v ON v.output_doc_id = o.doc_id WHERE o.doc_id = ?",
              id),
        1);
    // A repeated deletion is not answered as a success: the deleted output is no longer found.
    EXPECT_EQ(call("DELETE", "/api/v1/outputs/" + id).body, not_found("Output not found: " + id));
}

TEST_F(OutputRoutes, ADeletionWhoseCleanUpJobCannotBeQueuedChangesNothing) {
    const std::string id = new_output();
    const std::string pending = conflict(id, "pending");
    // The trigger makes just the insert of the clean-up job fail, so the error hits in the middle
    // of the deletion. The deletion mark, the dismissed conflict and the job must be stored
    // together or not at all.
    exec(
        "CREATE TRIGGER refuse_delete BEFORE INSERT ON job WHEN NEW.job_type = 'DeleteDocument' BEGIN SELECT "
        "RAISE(ABORT, 'queue refused'); END");
    auto r = call("DELETE", "/api/v1/outputs/" + id);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id = ? AND deleted_at IS NULL", id), 1);
    EXPECT_EQ(text("SELECT status FROM output_conflict WHERE conflict_id = ?", pending), "pending");
    // With the trigger gone the same request succeeds, and the count of exactly one job shows that
    // the failed attempt left none behind.
    exec("DROP TRIGGER refuse_delete");
    EXPECT_EQ(call("DELETE", "/api/v1/outputs/" + id).status, 200u);
    EXPECT_EQ(jobs_for("DeleteDocument", id), 1);
}

TEST_F(OutputRoutes, IndexingJobsThatCannotBeQueuedDoNotStopTheirChange) {
    // The counterpart to the deletion test: a missing indexing job does not undo the change that
    // asked for it. The trigger is created before the output, so creation, PATCH and the new
    // version all meet the failure. In SQLite, RAISE(ABORT) backs out the failing statement but
    // leaves an open transaction usable.
    exec(
        "CREATE TRIGGER refuse_index BEFORE INSERT ON job WHEN NEW.job_type = 'IndexDocument' BEGIN SELECT "
        "RAISE(ABORT, 'queue refused'); END");
    const std::string id = new_output("Unindexed");
    auto patched = call("PATCH", "/api/v1/outputs/" + id, Json{{"title", "Still saved"}});
    EXPECT_EQ(patched.status, 200u) << patched.body;
    const Json version = add_version(id, Json{{"body", "kept"}});
    EXPECT_EQ(version["version_number"], 1);
    EXPECT_EQ(text("SELECT title FROM output WHERE doc_id = ?", id), "Still saved");
    EXPECT_EQ(text("SELECT body FROM output_version WHERE output_doc_id = ?", id), "kept");
    // Zero jobs proves that the trigger really refused all three inserts; without this check the
    // test would also pass if it never fired.
    EXPECT_EQ(jobs_for("IndexDocument", id), 0);
}

TEST_F(OutputRoutes, DamagedStoredTextReadsAsEmptyLists) {
    const std::string id = new_output();
    // The extra braces make the outline a list holding one object, which is why its size is 1
    // below.
    add_version(id, Json{{"body", "b"}, {"outline", {{{"id", "o"}, {"title", "t"}, {"level", 1}}}}});
    exec("UPDATE output SET tags = 'not json' WHERE doc_id = ?", id);
    // Two different kinds of content: the citations are valid JSON, but their entry has nothing
    // except an id, and the metadata is intact JSON.
    exec(
        "UPDATE output_version SET citations_json = '[{\"id\":\"c\"}]', metadata_json = '{\"k\":[1]}' WHERE "
        "output_doc_id = ?",
        id);
    const Json o = call("GET", "/api/v1/outputs/" + id).json()["output"];
    EXPECT_EQ(o["tags"], Json::array());
    const Json v = o["latest_version"];
    // The incomplete citation empties its list without failing the read. The outline and body of
    // the same version still come through, so damage in one column does not spread to the others.
    EXPECT_EQ(v["citations"], Json::array());
    EXPECT_EQ(v["outline"].size(), 1u);
    EXPECT_EQ(v["body"], "b");
    // The metadata is answered as the stored string, not as a parsed object.
    EXPECT_EQ(v["metadata_json"], "{\"k\":[1]}");
    // Members that were never set are left out of the version instead of being answered as null.
    EXPECT_FALSE(v.contains("model_id"));
    EXPECT_FALSE(v.contains("prompt_version"));
}

}  // namespace
}  // namespace lumeth::outputs_test
