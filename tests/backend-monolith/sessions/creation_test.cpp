// POST /api/v1/think-sessions: the topic, the defaults, the closed lists, the project scope,
// the origin and the jobs queued with the session in one transaction.
#include <regex>

#include "sessions_fixture.h"

namespace lumeth::sessions_test {
namespace {

using SessionCreation = SessionsFixture;

// The order matters, because the error message lists the valid values in exactly this sequence.
const std::string kPurposes = "general, ideation, decision, analysis, synthesis, learning";

TEST_F(SessionCreation, DefaultsAreStoredAndOneIndexJobIsQueued) {
    auto r = call("POST", "/api/v1/think-sessions", Json{{"topic", "Plan"}});
    ASSERT_EQ(r.status, 201u) << r.body;
    const Json created = r.json();
    // Compares the names in order. expected_output and origin_context are listed although both are
    // null here, so an unset value is sent as null and not left out.
    EXPECT_EQ(members(created),
              (std::vector<std::string>{"session_id", "topic", "purpose", "session_mode", "expected_output",
                                        "language_code", "status", "created_at", "origin_context"}));
    EXPECT_EQ(created["purpose"], "general");
    EXPECT_EQ(created["session_mode"], "coaching");
    EXPECT_TRUE(created["expected_output"].is_null());
    EXPECT_EQ(created["language_code"], "en");
    EXPECT_EQ(created["status"], "active");
    EXPECT_TRUE(created["origin_context"].is_null());
    EXPECT_TRUE(std::regex_match(created["created_at"].get<std::string>(), std::regex(R"(\d{4}-.*\+00:00)")));

    const std::string id = created["session_id"];
    // The session mode is kept in this JSON column. Without an origin the text has no origin
    // member at all.
    EXPECT_EQ(text("SELECT context_json FROM think_session WHERE doc_id = ?", id), R"({"session_mode":"coaching"})");
    // started_at must equal the created_at of the reply to the character, so the stored row and
    // the reply have to carry the same timestamp.
    EXPECT_EQ(count("SELECT COUNT(*) FROM think_session WHERE doc_id = ? AND purpose = 'general' AND language_code = "
                    "'en' AND scope_mode = 'all' AND scope_project_ids IS NULL AND expected_output IS NULL AND status "
                    "= 'active' AND started_at = ?",
                    id, created["created_at"].get<std::string>()),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id = ? AND doc_type = 'think_session' AND project_id IS "
                    "NULL AND created_at = updated_at AND vault_id = ?",
                    id, account.vault_id),
              1);
    EXPECT_EQ(jobs("IndexDocument", id), 1);
    // A total of one also shows that no brief job is queued when the session has no origin.
    EXPECT_EQ(all_jobs(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE status = 'pending' AND vault_id = ?", account.vault_id), 1);
}

TEST_F(SessionCreation, TopicIsTrimmedCheckedAsSentAndDefaulted) {
    struct Case {
        std::string topic;
        unsigned status;
        std::string stored;  // "" for the dated default
    };
    // The limit of 500 counts characters and not bytes: 500 times the two-byte \xC3\xA9 is 1000
    // bytes and passes. It applies to the topic as sent, before trimming, so 499 letters with a
    // space on each side make 501 and are refused. A topic of spaces alone is treated like an
    // empty one.
    const Case cases[] = {
        {"  Plan  ", 201, "Plan"},
        {"", 201, ""},
        {"   ", 201, ""},
        {chars("a", 500), 201, chars("a", 500)},
        {chars("\xC3\xA9", 500), 201, chars("\xC3\xA9", 500)},
        {chars("a", 501), 400, {}},
        {" " + chars("a", 499) + " ", 400, {}},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/think-sessions", Json{{"topic", c.topic}});
        ASSERT_EQ(r.status, c.status) << c.topic.size();
        if (c.status != 201) {
            EXPECT_EQ(r.body, bad_request("topic exceeds maximum length of 500 characters"));
            continue;
        }
        const std::string topic = r.json()["topic"];
        // The default depends on the clock, so only its shape can be checked, for example Session
        // Jan 05, 09:30.
        if (c.stored.empty())
            EXPECT_TRUE(std::regex_match(
                topic, std::regex(R"(Session (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d, \d\d:\d\d)")))
                << topic;
        else
            EXPECT_EQ(topic, c.stored);
        // The row must hold the same trimmed or default topic that the reply shows.
        EXPECT_EQ(text("SELECT topic FROM think_session WHERE doc_id = ?", r.json()["session_id"].get<std::string>()),
                  topic);
    }
    // A body without the topic never reaches the handler.
    auto missing = call("POST", "/api/v1/think-sessions", Json::object());
    EXPECT_EQ(missing.status, 422u);
    // Five of the topics above were accepted and each queued one index job. The refused ones and
    // the body without a topic queued none.
    EXPECT_EQ(all_jobs(), 5);
}

TEST_F(SessionCreation, ClosedListsAreComparedExactlyInTheirOrder) {
    struct Case {
        Json body;
        std::string message;  // empty: accepted
    };
    // Values are neither trimmed nor folded to lower case, and the message repeats them as sent,
    // which is where the double space before general comes from. An empty purpose is refused; only
    // leaving it out gives the default. When several values are wrong, only the first is reported,
    // in the order purpose, session mode, expected output.
    const Case cases[] = {
        {{{"topic", "t"}, {"purpose", "General"}}, "Invalid purpose: General. Valid values are: " + kPurposes},
        {{{"topic", "t"}, {"purpose", " general"}}, "Invalid purpose:  general. Valid values are: " + kPurposes},
        {{{"topic", "t"}, {"purpose", ""}}, "Invalid purpose: . Valid values are: " + kPurposes},
        {{{"topic", "t"}, {"session_mode", "Organize"}},
         "Invalid session mode: Organize. Valid values are: coaching, organize"},
        {{{"topic", "t"}, {"session_mode", " coaching"}},
         "Invalid session mode:  coaching. Valid values are: coaching, organize"},
        {{{"topic", "t"}, {"expected_output", "Memo"}},
         "Invalid expected output: Memo. Valid values are: memo, decision, article, none"},
        {{{"topic", "t"}, {"purpose", "x"}, {"session_mode", "y"}},
         "Invalid purpose: x. Valid values are: " + kPurposes},
        {{{"topic", "t"}, {"session_mode", "y"}, {"expected_output", "z"}},
         "Invalid session mode: y. Valid values are: coaching, organize"},
        {{{"topic", "t"}, {"purpose", "ideation"}, {"session_mode", "organize"}, {"expected_output", "none"}}, ""},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/think-sessions", c.body);
        if (c.message.empty()) {
            ASSERT_EQ(r.status, 201u) << r.body;
            // none is a real value of the list and comes back as text, unlike the null of a
            // request that leaves expected_output out.
            EXPECT_EQ(r.json()["expected_output"], "none");
            EXPECT_EQ(r.json()["session_mode"], "organize");
        } else {
            EXPECT_EQ(r.body, bad_request(c.message)) << c.body;
        }
    }
    // Of the nine requests only the last was accepted, so a refused one leaves neither a document
    // nor a job behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document"), 1);
    EXPECT_EQ(all_jobs(), 1);

    // The language code has no closed list: xx is taken and returned as sent. This comes after the
    // counts because it adds a session of its own.
    auto language = create_session(Json{{"topic", "t"}, {"language_code", "xx"}});
    EXPECT_EQ(language["language_code"], "xx");
}

TEST_F(SessionCreation, ScopeIsSettledFromTheModeAndTheCheckedProjects) {
    const std::string p1 = new_project(account.vault_id);
    const std::string p2 = new_project(account.vault_id);
    const std::string p3 = new_project(account.vault_id);
    const std::string archived = new_project(account.vault_id, true);
    // A project of another account's vault. It must be reported exactly like an id that does not
    // exist, so the reply does not reveal it.
    const std::string foreign = new_project(server.create_account().vault_id);
    struct Case {
        // No value means the request has no scope_mode at all, which is not the same as a blank
        // one.
        std::optional<std::string> mode;
        std::vector<std::string> ids;
        std::string error;  // empty: created
        std::string scope_mode;
        std::optional<std::string> scope_ids;
        std::optional<std::string> project;
    };
    // The number of projects decides the stored mode: one gives project and also becomes the
    // document's project, several give projects and leave it null, whichever of the two words was
    // sent. A blank mode is worked out from the ids, but an omitted one behaves like all and
    // refuses them. Blank ids are dropped first, so a list of nothing else counts as empty.
    // Projects are looked up before mode and ids are compared, which is why all with missing
    // reports the project.
    const Case cases[] = {
        {std::nullopt, {p1}, "scope_project_ids cannot be used with all/global scope", "", {}, {}},
        {"all", {p1}, "scope_project_ids cannot be used with all/global scope", "", {}, {}},
        {"projects", {p1}, "", "project", "[\"" + p1 + "\"]", p1},
        {"project", {p1, p2, p3}, "", "projects", "[\"" + p1 + "\",\"" + p2 + "\",\"" + p3 + "\"]", std::nullopt},
        {"   ", {}, "", "all", std::nullopt, std::nullopt},
        {"  ", {p1}, "", "project", "[\"" + p1 + "\"]", p1},
        {" ", {p1, p2}, "", "projects", "[\"" + p1 + "\",\"" + p2 + "\"]", std::nullopt},
        {"global", {}, "", "global", std::nullopt, std::nullopt},
        {"project", {"  ", ""}, "scope_project_ids is required when scope_mode targets projects", "", {}, {}},
        {"all", {"missing", p1}, "Project not found: missing", "", {}, {}},
        {"project", {foreign}, "Project not found: " + foreign, "", {}, {}},
        {"project", {archived}, "Cannot assign document to archived project: " + archived, "", {}, {}},
        {"weird", {}, "Invalid scope_mode: weird. Expected all, global, project, or projects", "", {}, {}},
    };
    for (const auto& c : cases) {
        // The id list is sent even when it is empty; only the mode can be absent.
        Json body{{"topic", "t"}, {"scope_project_ids", c.ids}};
        if (c.mode) body["scope_mode"] = *c.mode;
        auto r = call("POST", "/api/v1/think-sessions", body);
        if (!c.error.empty()) {
            // Tells the two kinds of refusal apart by their text: an unknown project gives the
            // not-found body, everything else the bad-request one.
            const bool missing = c.error.starts_with("Project not found");
            EXPECT_EQ(r.body, missing ? not_found(c.error) : bad_request(c.error)) << body;
            continue;
        }
        ASSERT_EQ(r.status, 201u) << r.body;
        const std::string id = r.json()["session_id"];
        EXPECT_EQ(text("SELECT scope_mode FROM think_session WHERE doc_id = ?", id), c.scope_mode) << body;
        // The ids are stored as JSON text in the order sent, and the column is NULL when there are
        // none.
        EXPECT_EQ(text("SELECT scope_project_ids FROM think_session WHERE doc_id = ?", id), c.scope_ids) << body;
        EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", id), c.project) << body;
    }
}

TEST_F(SessionCreation, OriginIsKeptAndItsDocumentsQueueTheBrief) {
    auto bare = create_session(
        Json{{"topic", "t"}, {"origin_context", Json{{"origin_type", "note"}, {"context_doc_ids", Json::array()}}}});
    // Members the origin did not carry, such as origin_id and seed, are left out here instead of
    // being written as null.
    EXPECT_EQ(dump_json(bare["origin_context"]), R"({"origin_type":"note","context_doc_ids":[]})");
    const std::string bare_id = bare["session_id"];
    // An empty document list gives the brief nothing to work from, so no job is queued for it.
    EXPECT_EQ(jobs("GenerateSessionBrief", bare_id), 0);
    EXPECT_EQ(text("SELECT context_json FROM think_session WHERE doc_id = ?", bare_id),
              R"({"session_mode":"coaching","origin":{"origin_type":"note","context_doc_ids":[]}})");

    // The array form gives its values by position: type, id, a null that the reply leaves out,
    // seed and the document ids. The reply and the stored origin use the object form whichever
    // form was sent.
    auto seeded =
        create_session(Json{{"topic", "t"},
                            {"session_mode", "organize"},
                            {"origin_context", Json::array({"note", "n1", nullptr, "seed", Json::array({"d1"})})}});
    EXPECT_EQ(dump_json(seeded["origin_context"]),
              R"({"origin_type":"note","origin_id":"n1","seed":"seed","context_doc_ids":["d1"]})");
    const std::string id = seeded["session_id"];
    EXPECT_EQ(jobs("GenerateSessionBrief", id), 1);
    // The payload is compared as exact text, so the names and order of its members are fixed, and
    // so is the vault id next to the session id.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'GenerateSessionBrief' AND payload = ?",
                    R"({"type":"GenerateSessionBrief","data":{"session_id":")" + id + R"(","vault_id":")" +
                        account.vault_id + R"("}})"),
              1);
    // The brief job comes in addition to the index job and does not replace it.
    EXPECT_EQ(jobs("IndexDocument", id), 1);

    // An origin in array form needs its first four values.
    auto short_array =
        call("POST", "/api/v1/think-sessions", Json{{"topic", "t"}, {"origin_context", Json::array({"note", "n1"})}});
    EXPECT_EQ(short_array.status, 422u);

    // Two equal requests make two sessions, each with its own jobs.
    const std::string twin =
        create_session(Json{{"topic", "t"}, {"origin_context", Json{{"origin_type", "note"}}}})["session_id"];
    EXPECT_NE(twin, bare_id);
    EXPECT_EQ(jobs("IndexDocument", twin), 1);
}

TEST_F(SessionCreation, AFailedSessionInsertLeavesNoDocumentAndNoJob) {
    // The trigger makes the second table's insert fail inside the running transaction. In SQLite,
    // ABORT undoes only the failing statement and leaves the transaction open, so a document row
    // already written goes away only if the whole transaction is rolled back.
    rows.sql("CREATE TRIGGER refuse_session BEFORE INSERT ON think_session BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto r = call("POST", "/api/v1/think-sessions", Json{{"topic", "t"}});
    EXPECT_EQ(r.status, 500u);
    // The client gets the general message; the trigger's own text, refused, must not show up in
    // the body.
    EXPECT_EQ(r.body, error_body("INTERNAL_ERROR", "An internal error occurred"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM document"), 0);
    // Jobs are rows of the same database, so the rollback has to cover them too; otherwise a
    // worker could pick up a session that does not exist.
    EXPECT_EQ(all_jobs(), 0);
}

}  // namespace
}  // namespace lumeth::sessions_test
