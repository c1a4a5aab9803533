// The project routes over HTTP: field rules, ordering, archive and delete with the
// session-scope rewrite and the project-move jobs, the overview and document moves.
#include "notes_fixture.h"

namespace lumeth::notes_test {
namespace {

// The create test compares this whole list with what members() yields for a new project, so a key
// added to, dropped from or renamed in the response fails there until the list follows. Vector
// equality also fixes the order of the keys.
const std::vector<std::string> kProjectMembers = {"project_id", "vault_id",   "name",       "description",
                                                  "color",      "icon",       "sort_order", "created_at",
                                                  "updated_at", "deleted_at", "archived_at"};

class ProjectRoutes : public NotesFixture {
protected:
    // Collects names rather than ids, in the order the server lists them, so tests can check
    // ordering with a plain vector comparison even when names repeat. The query is appended as it
    // is and has to bring its own question mark. The status is not checked here, so call it for
    // listings that are expected to succeed.
    std::vector<std::string> listed(const std::string& query = "") const {
        std::vector<std::string> names;
        const Json list = call("GET", "/api/v1/projects" + query).json();
        for (const auto& p : list["items"]) names.push_back(p["name"]);
        return names;
    }
    // The payloads of the project-move jobs of a document, oldest first.
    std::vector<Json> moves_of(const std::string& doc_id) const {
        std::vector<Json> out;
        auto conn = server.pool()->acquire();
        // Reads the queue table directly, as these tests look at the jobs themselves and not at
        // their effect. Ordering by rowid gives insertion order, which MovingDocuments relies on
        // when it takes the last element as the latest move. Only the data object of each payload
        // is returned, not the envelope around it.
        auto stmt = (*conn)->prepare(
            "SELECT payload FROM job WHERE job_type = 'UpdateDocumentProjectPayload' AND "
            "json_extract(payload, '$.data.doc_id') = ? ORDER BY rowid");
        stmt->bind_all(doc_id);
        while (*stmt->step()) out.push_back(parse_json(stmt->text(0)).value()["data"]);
        return out;
    }
};

TEST_F(ProjectRoutes, CreateAppliesTheFieldRules) {
    // The name is sent as 204 characters and still accepted, so its limit of 200 is measured after
    // trimming. The same request shows a blank description stored as null and the colour and icon
    // stored trimmed.
    auto r = call("POST", "/api/v1/projects",
                  Json{{"name", "  " + chars("n", 200) + "  "}, {"description", "   "}, {"color", " #3B82F6 "},
                       {"icon", " 🌱 "}});
    ASSERT_EQ(r.status, 201u) << r.body;
    const Json p = r.json();
    EXPECT_EQ(members(p), kProjectMembers);
    EXPECT_EQ(p["name"], chars("n", 200));
    EXPECT_TRUE(p["description"].is_null());
    EXPECT_EQ(p["color"], "#3b82f6");
    EXPECT_EQ(p["icon"], "🌱");
    EXPECT_EQ(p["sort_order"], 1);
    EXPECT_EQ(p["vault_id"], account.vault_id);
    EXPECT_TRUE(p["archived_at"].is_null());
    // Reading the project back must give the same object as the creation answered, timestamps and
    // null members included.
    EXPECT_EQ(call("GET", "/api/v1/projects/" + p["project_id"].get<std::string>()).json(), p);

    // One creation request and its outcome. For accepted cases only the status and the colour are
    // compared, so the icon and description rows prove acceptance, not the stored text.
    struct Case {
        Json body;
        std::string stored_color;  // empty: null
        std::string error;         // empty: accepted
    };
    // Accepted colours are stored in lower case with a leading #, and a three-digit one stays
    // short: "abc" becomes "#abc", not "#aabbcc". The emoji icon shows as three symbols but holds
    // 7 + 7 + 5 = 19 code points, so the limit of 16 does not count visible symbols. The last row
    // has 2000 letters and a leading blank and is refused, so a description is measured before
    // trimming, unlike a name.
    const Case cases[] = {
        {{{"name", "x"}, {"color", "#ABC"}}, "#abc", ""},
        {{{"name", "x"}, {"color", "abc"}}, "#abc", ""},
        {{{"name", "x"}, {"color", "  "}}, "", ""},
        {{{"name", "x"}, {"color", "#"}}, "", "Bad request: Project color must be a hex value like #3b82f6 or #abc"},
        {{{"name", "x"}, {"color", "#abcd"}}, "", "Bad request: Project color must be a hex value like #3b82f6 or #abc"},
        {{{"name", "x"}, {"color", "12345"}}, "", "Bad request: Project color must be a hex value like #3b82f6 or #abc"},
        {{{"name", "x"}, {"color", "##abc"}}, "", "Bad request: Project color must be a hex value like #3b82f6 or #abc"},
        {{{"name", "x"}, {"color", "#ggg"}}, "", "Bad request: Project color must be a hex value like #3b82f6 or #abc"},
        {{{"name", "x"}, {"icon", chars("i", 16)}}, "", ""},
        {{{"name", "x"}, {"icon", chars("i", 17)}}, "", "Bad request: Project icon too long (max 16 characters)"},
        {{{"name", "x"}, {"icon", "👩‍👩‍👧‍👦👩‍👩‍👧‍👦👩‍👩‍👧"}}, "", "Bad request: Project icon too long (max 16 characters)"},
        {{{"name", "   "}}, "", "Bad request: Project name is required"},
        {{{"name", chars("n", 201)}}, "", "Bad request: name exceeds maximum length of 200 characters"},
        {{{"name", "x"}, {"description", chars("d", 2000)}}, "", ""},
        {{{"name", "x"}, {"description", " " + chars("d", 2000)}}, "",
         "Bad request: description exceeds maximum length of 2000 characters"},
    };
    for (const auto& c : cases) {
        auto res = call("POST", "/api/v1/projects", c.body);
        if (c.error.empty()) {
            // Asserted rather than expected, because the lines below read the body as a project
            // and an error body has no colour.
            ASSERT_EQ(res.status, 201u) << c.body.dump() << res.body;
            if (c.stored_color.empty())
                EXPECT_TRUE(res.json()["color"].is_null());
            else
                EXPECT_EQ(res.json()["color"], c.stored_color);
        } else {
            EXPECT_EQ(res.status, 400u) << c.body.dump();
            EXPECT_EQ(res.body, error_body("BAD_REQUEST", c.error)) << c.body.dump();
        }
    }
    // A missing or null name is a body of the wrong shape and gives 422, while a blank name in the
    // table above is well formed, breaks a field rule and gives 400.
    EXPECT_EQ(call("POST", "/api/v1/projects", Json{{"description", "no name"}}).status, 422u);
    EXPECT_EQ(call("POST", "/api/v1/projects", Json{{"name", nullptr}}).status, 422u);
}

TEST_F(ProjectRoutes, PositionsListingAndUpdates) {
    const std::string a = create_project("A")["project_id"];
    const std::string b = create_project("B")["project_id"];
    EXPECT_EQ(call("GET", "/api/v1/projects/" + b).json()["sort_order"], 2);
    ASSERT_EQ(call("POST", "/api/v1/projects/" + b + "/archive").status, 200u);
    // B is archived by now but still holds position 2, so C gets 3.
    const std::string c = create_project("C")["project_id"];
    EXPECT_EQ(call("GET", "/api/v1/projects/" + c).json()["sort_order"], 3);
    const std::string twin = create_project("A")["project_id"];  // names may repeat
    // The second A was created last and has position 4, so it follows C. The equal name neither
    // merges the two nor moves them together.
    EXPECT_EQ(listed(), (std::vector<std::string>{"A", "C", "A"}));
    EXPECT_EQ(listed("?include_archived=false"), (std::vector<std::string>{"A", "C", "A"}));
    // B has position 2 yet comes after the second A with position 4: archived projects follow the
    // active ones whatever their position.
    EXPECT_EQ(listed("?include_archived=true"), (std::vector<std::string>{"A", "C", "A", "B"}));
    // The flag is read strictly: another letter case or a repeated parameter is refused instead of
    // falling back to a default.
    EXPECT_EQ(call("GET", "/api/v1/projects?include_archived=TRUE").status, 400u);
    EXPECT_EQ(call("GET", "/api/v1/projects?include_archived=true&include_archived=true").status, 400u);

    // Updates: empty body changes only updated_at; null keeps, "" clears; archived stays archived.
    const Json before = call("GET", "/api/v1/projects/" + b).json();
    // B is still archived here, so this also shows that an archived project accepts updates.
    auto same = call("PUT", "/api/v1/projects/" + b, Json::object());
    ASSERT_EQ(same.status, 200u);
    Json after = same.json();
    EXPECT_EQ(after["name"], before["name"]);
    EXPECT_FALSE(after["archived_at"].is_null());
    ASSERT_EQ(call("PUT", "/api/v1/projects/" + a, Json{{"description", "desc"}, {"sort_order", -5}}).status, 200u);
    EXPECT_EQ(call("PUT", "/api/v1/projects/" + a, Json{{"description", nullptr}}).json()["description"], "desc");
    const Json cleared = call("PUT", "/api/v1/projects/" + a, Json{{"description", ""}, {"color", "FFF"}}).json();
    EXPECT_TRUE(cleared["description"].is_null());
    EXPECT_EQ(cleared["color"], "#fff");
    // The position set two updates earlier survives, since neither later body names sort_order.
    // Negative positions are allowed.
    EXPECT_EQ(cleared["sort_order"], -5);
    EXPECT_EQ(call("PUT", "/api/v1/projects/" + a, Json{{"name", ""}}).body,
              error_body("BAD_REQUEST", "Bad request: Project name is required"));
    // Neither a fraction nor 4294967296, which is 2^32 and one more than 32 bits can hold, fits
    // the field, so both are refused as malformed with 422, not as a broken field rule with 400.
    EXPECT_EQ(call("PUT", "/api/v1/projects/" + a, Json{{"sort_order", 1.5}}).status, 422u);
    EXPECT_EQ(call("PUT", "/api/v1/projects/" + a, Json{{"sort_order", 4294967296LL}}).status, 422u);
    // Check order: a long name is refused before the lookup, a bad colour after it.
    EXPECT_EQ(call("PUT", "/api/v1/projects/missing", Json{{"name", chars("n", 201)}}).status, 400u);
    EXPECT_EQ(call("PUT", "/api/v1/projects/missing", Json{{"color", "zz"}}).body,
              error_body("NOT_FOUND", "Resource not found: Project not found: missing"));

    // Deleting everything hands position 1 out again.
    for (const std::string& id : {a, b, c, twin}) ASSERT_EQ(call("DELETE", "/api/v1/projects/" + id).status, 200u);
    // The deleted projects had been given positions up to 4. A new project starting at 1 shows
    // that deleted ones no longer count towards the next position, whereas the archived B did.
    EXPECT_EQ(create_project("again")["sort_order"], 1);
    EXPECT_EQ(listed("?include_archived=true"), (std::vector<std::string>{"again"}));
}

TEST_F(ProjectRoutes, MissingDeletedAndForeignProjectsAreNotFound) {
    const auto other = server.create_account();
    const std::string foreign = create_project("theirs", other.token)["project_id"];
    const std::string gone = create_project("gone")["project_id"];
    ASSERT_EQ(call("DELETE", "/api/v1/projects/" + gone).status, 200u);
    for (const std::string& id : {foreign, gone, std::string("nothing")}) {
        // The expected text differs between the three projects only in the id. A project of
        // another account is therefore answered just like a deleted one or one that never existed,
        // and the response does not reveal that it exists.
        const std::string expected = error_body("NOT_FOUND", "Resource not found: Project not found: " + id);
        for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
                 {"GET", ""}, {"PUT", ""}, {"DELETE", ""}, {"POST", "/archive"}, {"POST", "/unarchive"},
                 {"GET", "/overview"}}) {
            // PUT gets an empty object because that is a valid update, so its 404 comes from the
            // project lookup and not from the body.
            auto r = call(method, "/api/v1/projects/" + id + suffix, method == "PUT" ? Json::object() : Json(nullptr));
            EXPECT_EQ(r.status, 404u) << method << suffix;
            EXPECT_EQ(r.body, expected) << method << suffix;
        }
    }
    // The listing hides the same projects: the deleted one is gone and the one of the other
    // account never appears.
    EXPECT_EQ(call("GET", "/api/v1/projects").json(), Json::parse(R"({"items":[]})"));
}

TEST_F(ProjectRoutes, ArchiveAndUnarchive) {
    const std::string p = create_project("P")["project_id"];
    ASSERT_EQ(call("POST", "/api/v1/projects/" + p + "/archive").body, R"({"success":true})");
    const std::string first = call("GET", "/api/v1/projects/" + p).json()["archived_at"];
    ASSERT_EQ(call("POST", "/api/v1/projects/" + p + "/archive").status, 200u);
    // Timestamps are compared as text. Greater or equal is needed because the second archive may
    // fall on the same clock value as the first; the test accepts a kept time as well as a renewed
    // one, but not an earlier one.
    EXPECT_GE(call("GET", "/api/v1/projects/" + p).json()["archived_at"].get<std::string>(), first);
    // An archived project refuses new documents but keeps its overview.
    auto refused = call("POST", "/api/v1/notes", Json{{"title", "t"}, {"body", "b"}, {"project_id", p}});
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(call("GET", "/api/v1/projects/" + p + "/overview").status, 200u);
    ASSERT_EQ(call("POST", "/api/v1/projects/" + p + "/unarchive").status, 200u);
    EXPECT_TRUE(call("GET", "/api/v1/projects/" + p).json()["archived_at"].is_null());
    // The project is already active at this point, so unarchiving twice is accepted just as
    // archiving twice is.
    ASSERT_EQ(call("POST", "/api/v1/projects/" + p + "/unarchive").status, 200u);
}

TEST_F(ProjectRoutes, DeleteDetachesDocumentsRewritesSessionsAndQueuesOneMovePerDocument) {
    // P is the project to be deleted. Q and R only appear in session scopes and have to survive
    // there.
    const std::string p = create_project("P")["project_id"];
    const std::string q = create_project("Q")["project_id"];
    const std::string r = create_project("R")["project_id"];
    ASSERT_EQ(call("POST", "/api/v1/projects/" + p + "/archive").status, 200u);  // archived ones delete too
    std::vector<std::string> docs;
    for (int i = 0; i < 3; ++i) docs.push_back(insert_document(i == 0 ? "source" : "output", account.vault_id, p));
    // This document is deleted before its project is, so it must keep its project id and get no
    // move job.
    const std::string dead = insert_document("output", account.vault_id, p);
    exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = ?", dead);

    // A session before and after the deletion of P. The field touched tells whether the session
    // counts as affected: only then does its document take project_after and get exactly one move
    // job.
    struct SessionCase {
        std::string mode;
        std::optional<std::string> ids;
        std::optional<std::string> project;  // the session document's project before
        std::string mode_after;
        std::optional<std::string> ids_after;
        std::optional<std::string> project_after;
        bool touched;
    };
    // The ids in their JSON quotes, ready to be joined into the stored lists. The table compares
    // those lists as exact text, so spacing inside them matters.
    const std::string P = "\"" + p + "\"", Q = "\"" + q + "\"", R = "\"" + r + "\"";
    // What remains after P is taken out decides the new scope. Nothing left gives global with a
    // null list, one id gives project mode with that id also set on the document, and two or more
    // give projects mode with the document's project cleared, even if it was Q. In "[1,P]" the
    // number does not count as a remaining id, so the result is global. The unclosed list "[P"
    // cannot be parsed and stays as it was, and a list without P is left alone.
    const SessionCase cases[] = {
        {"project", "[" + P + "]", p, "global", std::nullopt, std::nullopt, true},
        {"projects", "[" + P + "," + Q + "]", std::nullopt, "project", "[" + Q + "]", q, true},
        {"projects", "[" + P + "," + Q + "," + R + "]", q, "projects", "[" + Q + "," + R + "]", std::nullopt, true},
        {"projects", "[" + P + "," + P + "]", std::nullopt, "global", std::nullopt, std::nullopt, true},
        {"projects", "[" + P, std::nullopt, "projects", "[" + P, std::nullopt, false},
        {"projects", "[1," + P + "]", std::nullopt, "global", std::nullopt, std::nullopt, true},
        {"all", "[" + Q + "]", std::nullopt, "all", "[" + Q + "]", std::nullopt, false},
    };
    std::vector<std::string> sessions;
    for (const auto& c : cases) sessions.push_back(insert_session(account.vault_id, c.mode, c.ids, c.project));
    // A deleted session whose scope names P. Its scope has to stay unchanged, as checked at the
    // end.
    const std::string dead_session = insert_session(account.vault_id, "project", "[" + P + "]");
    exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = ?", dead_session);

    auto deleted = call("DELETE", "/api/v1/projects/" + p);
    ASSERT_EQ(deleted.status, 200u) << deleted.body;
    EXPECT_EQ(deleted.body, R"({"success":true})");
    for (const auto& d : docs) {
        EXPECT_FALSE(text("SELECT project_id FROM document WHERE doc_id = ?", d));
        // Comparing the whole vector demands exactly one job per document, with project_id present
        // as an explicit null and no further members.
        EXPECT_EQ(moves_of(d), std::vector<Json>{Json::parse(R"({"doc_id":")" + d + R"(","project_id":null})")});
    }
    EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", dead), p);
    EXPECT_TRUE(moves_of(dead).empty());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(text("SELECT scope_mode FROM think_session WHERE doc_id = ?", sessions[i]), c.mode_after) << i;
        EXPECT_EQ(text("SELECT scope_project_ids FROM think_session WHERE doc_id = ?", sessions[i]), c.ids_after) << i;
        // An untouched session keeps the project it had before, so the expectation switches to the
        // earlier value.
        EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", sessions[i]), c.touched ? c.project_after : c.project) << i;
        const auto moves = moves_of(sessions[i]);
        // Asserted because the first job is read next, which would be out of bounds on an empty
        // list.
        ASSERT_EQ(moves.size(), c.touched ? 1u : 0u) << i;
        if (c.touched) {
            EXPECT_EQ(moves[0]["project_id"], c.project_after ? Json(*c.project_after) : Json(nullptr)) << i;
        }
    }
    EXPECT_EQ(text("SELECT scope_mode FROM think_session WHERE doc_id = ?", dead_session), "project");
    EXPECT_EQ(call("DELETE", "/api/v1/projects/" + p).status, 404u);
}

TEST_F(ProjectRoutes, AFailedDeletionChangesNothingAndIsReported) {
    const std::string p = create_project("P")["project_id"];
    const std::string doc = insert_document("source", account.vault_id, p);
    // The trigger aborts each insert of a project-move job, so the deletion fails while it queues
    // its moves. The document still pointing to P and the project still being readable then show
    // that the detaching and the deletion are undone together with the failed insert.
    exec("CREATE TRIGGER refuse_move BEFORE INSERT ON job WHEN NEW.job_type = 'UpdateDocumentProjectPayload' BEGIN "
         "SELECT RAISE(ABORT, 'queue refused'); END");
    EXPECT_EQ(call("DELETE", "/api/v1/projects/" + p).status, 500u);
    EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", doc), p);
    EXPECT_EQ(call("GET", "/api/v1/projects/" + p).status, 200u);
    // An empty body would clear the project. This route queues the same kind of job, so it hits
    // the trigger too, and the document has to keep its project.
    auto move = call("PATCH", "/api/v1/documents/" + doc + "/project", Json::object());
    EXPECT_EQ(move.status, 500u);
    EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", doc), p);
}

TEST_F(ProjectRoutes, OverviewCounts) {
    const std::string p = create_project("P")["project_id"];
    const std::string q = create_project("Q")["project_id"];
    EXPECT_EQ(call("GET", "/api/v1/projects/" + p + "/overview").body,
              R"({"note_count":0,"source_count":0,"decision_count":0,"output_count":0,"session_count":0})");
    create_note(Json{{"title", "n"}, {"body", "b"}, {"project_id", p}});
    create_note(Json{{"title", "n"}, {"body", "b"}, {"project_id", p}, {"note_type", "inbox"}});
    // Created as an ordinary note and then turned into an insight directly in the table. The
    // overview counts it as a decision and no longer as a note.
    const std::string insight = create_note(Json{{"title", "i"}, {"body", "b"}, {"project_id", p}})["note_id"];
    exec("UPDATE note SET note_type = 'insight' WHERE doc_id = ?", insight);
    create_note(Json{{"title", "elsewhere"}, {"body", "b"}, {"project_id", q}});
    insert_document("note", account.vault_id, p);  // a note document without its note row counts
    insert_document("source", account.vault_id, p);
    const std::string dead = insert_document("source", account.vault_id, p);
    exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = ?", dead);
    insert_document("output", account.vault_id, p);
    // A session counts when its scope list names the project in project or projects mode. The
    // first two qualify, the second although its document belongs to Q. The third does not,
    // although both its list and its document name P, because its mode is all.
    insert_session(account.vault_id, "projects", "[\"" + q + "\",\"" + p + "\"]");
    insert_session(account.vault_id, "project", "[\"" + p + "\"]", q);
    insert_session(account.vault_id, "all", "[\"" + p + "\"]", p);
    ASSERT_EQ(call("POST", "/api/v1/projects/" + p + "/archive").status, 200u);
    // The three notes are the plain one, the inbox one and the note document without a note row.
    // The insight makes the one decision, and the deleted source leaves one source. P is archived
    // by now, which changes none of the counts.
    EXPECT_EQ(call("GET", "/api/v1/projects/" + p + "/overview").body,
              R"({"note_count":3,"source_count":1,"decision_count":1,"output_count":1,"session_count":2})");
}

TEST_F(ProjectRoutes, MovingDocuments) {
    const std::string p = create_project("P")["project_id"];
    const std::string old = create_project("Old")["project_id"];
    ASSERT_EQ(call("POST", "/api/v1/projects/" + old + "/archive").status, 200u);
    const std::string doc = new_note("movable")["note_id"];
    const std::string session = insert_session(account.vault_id, "all", std::nullopt);
    // One move request. project_after is compared only when the status is 200, and an empty error
    // means that the body of a refusal is not compared.
    struct Case {
        std::string target;
        std::string body;
        unsigned status;
        std::optional<std::string> project_after;
        std::string error;
    };
    // The order matters, because the cases share one document and each starts where the last
    // accepted one left it. Clearing is only proven because the document is in P just before: "{}"
    // follows a move into P, and null follows another one. A project id is trimmed, and a missing,
    // blank or null one detaches the document.
    const Case cases[] = {
        {doc, R"({"project_id":" )" + p + R"( "})", 200, p, ""},
        {doc, R"({"project_id":")" + p + R"("})", 200, p, ""},  // the same project again still moves
        {doc, "{}", 200, std::nullopt, ""},
        {doc, R"({"project_id":"   "})", 200, std::nullopt, ""},
        {doc, R"({"project_id":")" + p + R"("})", 200, p, ""},
        {doc, R"({"project_id":null})", 200, std::nullopt, ""},
        {doc, R"({"project_id":")" + old + R"("})", 400, std::nullopt,
         error_body("BAD_REQUEST", "Bad request: Cannot assign document to archived project: " + old)},
        {doc, R"({"project_id":"nope"})", 404, std::nullopt,
         error_body("NOT_FOUND", "Resource not found: Project not found: nope")},
        {"unknown", "{}", 404, std::nullopt, error_body("NOT_FOUND", "Resource not found: Document not found: unknown")},
        {doc, R"({"project_id":5})", 422, std::nullopt, ""},
        {session, R"({"project_id":")" + p + R"("})", 200, p, ""},
    };
    std::size_t doc_moves = 0;
    for (const auto& c : cases) {
        // Sent as raw text so that the body reaches the server exactly as the table spells it.
        auto r = call_raw("PATCH", "/api/v1/documents/" + c.target + "/project", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << r.body;
        if (!c.error.empty()) {
            EXPECT_EQ(r.body, c.error);
        }
        if (c.status == 200) {
            EXPECT_EQ(r.body, R"({"success":true})");
            EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", c.target), c.project_after) << c.body;
            const auto moves = moves_of(c.target);
            ASSERT_FALSE(moves.empty());
            EXPECT_EQ(moves.back()["project_id"], c.project_after ? Json(*c.project_after) : Json(nullptr));
            if (c.target == doc) ++doc_moves;
        }
    }
    // Six cases with status 200 target the note, so six jobs are expected, including one for the
    // move to the project it was already in. Equality also shows that neither creating the note
    // nor a refused request queued a move.
    EXPECT_EQ(moves_of(doc).size(), doc_moves);
    // Moving a session changes the project of its document only; the scope it works on stays as it
    // was.
    EXPECT_EQ(text("SELECT scope_mode FROM think_session WHERE doc_id = ?", session), "all");
    const auto other = server.create_account();
    EXPECT_EQ(call("PATCH", "/api/v1/documents/" + doc + "/project", Json::object(), other.token).status, 404u);
    // Deleting through the notes route also makes the document route answer 404 for the same id.
    EXPECT_EQ(call("DELETE", "/api/v1/notes/" + doc).status, 200u);
    EXPECT_EQ(call("PATCH", "/api/v1/documents/" + doc + "/project", Json::object()).status, 404u);
}

}  // namespace
}  // namespace lumeth::notes_test
