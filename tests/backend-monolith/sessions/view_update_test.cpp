// GET and PATCH /api/v1/think-sessions/:session_id: the session view with its message page,
// stored records read leniently, and the update with its checks, scope and job.
#include "sessions_fixture.h"

namespace lumeth::sessions_test {
namespace {

using SessionView = SessionsFixture;

// Compared as a vector, so the order of the members counts as well as their names. A view with
// nothing summarised or generated lacks summary_json and the two provenance members; the others
// are present even when their value is null or empty.
const std::vector<std::string> kViewMembers = {"session_id",
                                               "topic",
                                               "purpose",
                                               "session_mode",
                                               "expected_output",
                                               "language_code",
                                               "status",
                                               "messages",
                                               "message_total",
                                               "message_limit",
                                               "message_offset",
                                               "has_more_messages",
                                               "created_at",
                                               "ended_at",
                                               "output_summary",
                                               "summary_json",
                                               "summary_status",
                                               "insight_status",
                                               "summary_provenance",
                                               "insight_provenance",
                                               "pinned_assumptions",
                                               "insight_triplet",
                                               "scope_mode",
                                               "scope_project_ids",
                                               "origin_context"};

// Leaves out the optional members and adds an unknown one, so a view built from it shows both the
// filling in of defaults and the dropping of what the record does not define.
const std::string kTriplet =
    R"({"generated_at":"2024-05-01T10:00:00+00:00","assumptions":[],"tensions":[],"next_steps":[],)"
    R"("evidence_policy":"evidence_first_v1","unknown":true})";

TEST_F(SessionView, ShowsEveryMemberWithStoredRecordsReadLeniently) {
    const std::string id = new_session();
    // The summary is stored as an array by position, a form the view must turn into the named
    // object. Its provenance comes from the provider and model columns beside it, not from the
    // summary text.
    exec(
        "UPDATE think_session SET summary_json = ?, summary_status = 'done', summary_provider = 'openai', "
        "summary_model_id = 'gpt', scope_project_ids = '[\"a\",\"b\"]', scope_mode = 'projects' WHERE doc_id = ?",
        std::string(R"([["k"],["d"],["a"],["q"],["n"],["r"]])"), id);
    // The payload names no provider or model, so the insight_provenance expected below can come
    // only from this row's columns.
    exec(
        "INSERT INTO session_insight_triplet (session_id, json_payload, generated_at, model_id, evidence_policy, "
        "updated_at, provider_name) VALUES (?, ?, 't', 'm', 'evidence_first_v1', 't', 'anthropic')",
        id, kTriplet);
    auto r = call("GET", path(id));
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json view = r.json();
    // Checks the complete list, which needs a readable summary and both providers; without them
    // three members would be absent.
    EXPECT_EQ(members(view), kViewMembers);
    EXPECT_EQ(dump_json(view["summary_json"]),
              R"({"assumptions":["a"],"decisions":["d"],"key_points":["k"],"next_actions":["n"],)"
              R"("open_questions":["q"],"references":["r"]})");
    EXPECT_EQ(dump_json(view["summary_provenance"]), R"({"provider_name":"openai","model_id":"gpt"})");
    EXPECT_EQ(dump_json(view["insight_provenance"]), R"({"provider_name":"anthropic","model_id":"m"})");
    EXPECT_FALSE(view["insight_triplet"].contains("unknown"));
    EXPECT_EQ(view["insight_triplet"]["pain_signals"], Json::array());
    // The scope ids are shown as the stored JSON text, a string, and not as an array.
    EXPECT_EQ(view["scope_project_ids"], R"(["a","b"])");
    EXPECT_EQ(view["session_mode"], "coaching");
    EXPECT_TRUE(view["origin_context"].is_null());
    EXPECT_EQ(view["pinned_assumptions"], Json::array());
    EXPECT_EQ(view["created_at"], text("SELECT created_at FROM document WHERE doc_id = ?", id));
}

// Two kinds of absence are told apart: summary_json and the provenance members vanish from the
// view, while origin_context and insight_triplet stay as null.
TEST_F(SessionView, OptionalRecordsAreLeftOutWhenTheyDoNotRead) {
    const std::string id = new_session();
    struct Case {
        std::optional<std::string> summary;
        std::optional<std::string> provider;
        std::optional<std::string> context;
        std::string mode;
    };
    // The second summary is not JSON and the third lacks references, so neither reads. The third
    // context has the unknown mode "Chat", which refuses the whole context and with it an origin
    // that would read by itself.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "coaching"},
        {"not json", std::nullopt, R"({"session_mode":"organize"})", "organize"},
        {R"({"key_points":[],"decisions":[],"assumptions":[],"open_questions":[],"next_actions":[]})", std::nullopt,
         R"({"session_mode":"Chat","origin":{"origin_type":"note"}})", "coaching"},
    };
    for (const auto& c : cases) {
        // The cases share one session, so each round overwrites every column under test and
        // nothing carries over. The model is set while the provider is NULL, which shows that a
        // model alone gives no provenance.
        exec(
            "UPDATE think_session SET summary_json = ?, summary_provider = ?, summary_model_id = 'model', context_json "
            "= ?, summary_status = 'failed' WHERE doc_id = ?",
            c.summary, c.provider, c.context, id);
        const Json view = call("GET", path(id)).json();
        EXPECT_FALSE(view.contains("summary_json")) << c.summary.value_or("NULL");
        EXPECT_FALSE(view.contains("summary_provenance"));
        EXPECT_FALSE(view.contains("insight_provenance"));
        // The stored status is reported as it stands, even though the summary itself could not be
        // read.
        EXPECT_EQ(view["summary_status"], "failed");
        EXPECT_EQ(view["session_mode"], c.mode);
        EXPECT_TRUE(view["origin_context"].is_null());
        EXPECT_TRUE(view["insight_triplet"].is_null());
    }
    // A triplet row without its provider: the triplet shows, its provenance does not.
    exec(
        "INSERT INTO session_insight_triplet (session_id, json_payload, generated_at, model_id, evidence_policy, "
        "updated_at) VALUES (?, ?, 't', 'm', 'evidence_first_v1', 't')",
        id, kTriplet);
    const Json view = call("GET", path(id)).json();
    EXPECT_TRUE(view["insight_triplet"].is_object());
    EXPECT_FALSE(view.contains("insight_provenance"));
}

TEST_F(SessionView, ACorruptTripletReadsAsAbsentSoTheSessionStaysUsable) {
    const std::string id = new_session();
    // The payload is cut off after its first key, but provider_name is set. The missing
    // insight_provenance below is therefore due to the unreadable triplet and not to a missing
    // provider.
    exec(
        "INSERT INTO session_insight_triplet (session_id, json_payload, generated_at, model_id, evidence_policy, "
        "updated_at, provider_name) VALUES (?, '{\"generated_at\":', 't', 'm', 'p', 't', 'openai')",
        id);
    auto view = call("GET", path(id));
    ASSERT_EQ(view.status, 200u) << view.body;
    EXPECT_TRUE(view.json()["insight_triplet"].is_null());
    EXPECT_FALSE(view.json().contains("insight_provenance"));
    EXPECT_EQ(call("GET", path(id, "/insights")).body, R"({"insight_triplet":null})");
    // Updating and ending must also succeed, since a failure to read the triplet in either route
    // would leave the session stuck.
    EXPECT_EQ(call("PATCH", path(id), Json{{"topic", "Still editable"}}).status, 200u);
    EXPECT_EQ(call("POST", path(id, "/end"), Json::object()).status, 200u);
}

// The insights route answers 200-style content in every case here: no triplet, another account's
// session, an unknown id and a deleted session share the body with a null triplet, where the
// session view answers not found.
TEST_F(SessionView, InsightsAnswerTheStoredTripletOfALiveSessionOnly) {
    const std::string id = new_session();
    EXPECT_EQ(call("GET", path(id, "/insights")).body, R"({"insight_triplet":null})");
    exec(
        "INSERT INTO session_insight_triplet (session_id, json_payload, generated_at, model_id, evidence_policy, "
        "updated_at) VALUES (?, ?, 't', 'm', 'evidence_first_v1', 't')",
        id, kTriplet);
    const Json answer = call("GET", path(id, "/insights")).json();
    EXPECT_EQ(members(answer), (std::vector<std::string>{"insight_triplet"}));
    EXPECT_EQ(answer["insight_triplet"]["evidence_policy"], "evidence_first_v1");
    EXPECT_FALSE(answer["insight_triplet"].contains("unknown"));
    // The stored record supplies five known members; model_info, output_evidence_strength,
    // output_evidence_notes, pain_signals and principle_candidate are filled in, making ten. The
    // unknown member is not counted because it is dropped.
    EXPECT_EQ(members(answer["insight_triplet"]).size(), 10u);
    auto other = server.create_account();
    EXPECT_EQ(call("GET", path(id, "/insights"), nullptr, other.token).body, R"({"insight_triplet":null})");
    EXPECT_EQ(call("GET", path("unknown", "/insights")).body, R"({"insight_triplet":null})");
    // Any non-null deleted_at marks the document as deleted, so a placeholder that is not a date
    // is enough.
    exec("UPDATE document SET deleted_at = 'x' WHERE doc_id = ?", id);
    EXPECT_EQ(call("GET", path(id, "/insights")).body, R"({"insight_triplet":null})");
}

TEST_F(SessionView, MessagePagesAreClampedAndMissingSessionsAreNotFound) {
    const std::string id = new_session();
    for (int i = 0; i < 3; ++i) post_message(id, "m" + std::to_string(i));
    struct Case {
        std::string query;
        std::int64_t limit;
        std::int64_t offset;
        std::size_t size;
        bool has_more;
    };
    // The limit is held between 1 and 200 with 100 as the default, and a negative offset becomes
    // 0. An offset past the end is kept, giving an empty page. With three messages, offset 0 and
    // limit 2 leave one more to fetch, while offset 5 leaves none.
    const Case cases[] = {
        {"", 100, 0, 3, false},
        {"?message_limit=0", 1, 0, 1, true},
        {"?message_limit=500", 200, 0, 3, false},
        {"?message_offset=-2&message_limit=2", 2, 0, 2, true},
        {"?message_offset=5", 100, 5, 0, false},
    };
    for (const auto& c : cases) {
        const Json view = call("GET", path(id, c.query)).json();
        EXPECT_EQ(view["message_limit"], c.limit) << c.query;
        EXPECT_EQ(view["message_offset"], c.offset) << c.query;
        EXPECT_EQ(view["messages"].size(), c.size) << c.query;
        EXPECT_EQ(view["has_more_messages"], c.has_more) << c.query;
        EXPECT_EQ(view["message_total"], 3) << c.query;
    }
    auto other = server.create_account();
    exec("UPDATE document SET deleted_at = 'x' WHERE doc_id = ?", id);
    for (const auto& target : {path(id), path("unknown")}) EXPECT_EQ(call("GET", target).status, 404u) << target;
    // The session exists but belongs to another account. The answer is the same not-found message
    // an unknown id would get, so it does not reveal that the session exists.
    const std::string theirs = new_session("t", other.token);
    EXPECT_EQ(call("GET", path(theirs)).body, not_found("Session not found: " + theirs));
}

using SessionUpdate = SessionsFixture;

TEST_F(SessionUpdate, AnEmptyBodyStampsTheSessionAndQueuesOneIndexJob) {
    const std::string id = new_session();
    // Moves the stamp far into the past, so the later comparison does not depend on the clock
    // advancing between creation and update.
    exec("UPDATE document SET updated_at = '2000-01-01' WHERE doc_id = ?", id);
    auto r = call("PATCH", path(id), Json::object());
    ASSERT_EQ(r.status, 200u) << r.body;
    // Starts from the full list and removes the three members that appear only once a summary or
    // triplet can be shown.
    std::vector<std::string> shown = kViewMembers;  // nothing summarised or generated yet
    std::erase_if(shown, [](const std::string& m) {
        return m == "summary_json" || m == "summary_provenance" || m == "insight_provenance";
    });
    EXPECT_EQ(members(r.json()), shown);
    EXPECT_EQ(r.json()["message_limit"], 100);
    EXPECT_NE(text("SELECT updated_at FROM document WHERE doc_id = ?", id), "2000-01-01");
    // Creating the session queued the first job and the empty update the second, so even an update
    // that names no member queues indexing.
    EXPECT_EQ(jobs("IndexDocument", id), 2);
}

TEST_F(SessionUpdate, ChecksRunInOrderAndARefusalChangesNothing) {
    const std::string id = new_session();
    struct Case {
        Json body;
        std::string message;
    };
    // Bodies with two bad members fix the order of the checks: purpose and expected_output are
    // both reported ahead of session_mode. A topic of spaces counts as empty, and 501 characters
    // is one over the limit. The mode must match exactly, so "Organize" is refused here.
    const Case cases[] = {
        {{{"topic", "   "}}, "Topic cannot be empty"},
        {{{"topic", chars("a", 501)}}, "topic exceeds maximum length of 500 characters"},
        {{{"purpose", "x"}, {"session_mode", "y"}},
         "Invalid purpose: x. Valid values are: general, ideation, "
         "decision, analysis, synthesis, learning"},
        {{{"expected_output", "x"}, {"session_mode", "y"}},
         "Invalid expected output: x. Valid values are: memo, decision, article, none"},
        {{{"session_mode", "Organize"}}, "Invalid session mode: Organize. Valid values are: coaching, organize"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("PATCH", path(id), c.body).body, bad_request(c.message)) << c.body;
    const std::string archived = new_project(account.vault_id, true);
    // The topic in this body is valid by itself. It must still read "Plan" afterwards, which shows
    // that the project check refuses the update before the topic is kept.
    EXPECT_EQ(call("PATCH", path(id), Json{{"topic", "New"}, {"scope_project_ids", {archived}}}).body,
              bad_request("Cannot assign document to archived project: " + archived));
    EXPECT_EQ(call("PATCH", path(id), Json{{"scope_project_ids", {"missing"}}}).body,
              not_found("Project not found: missing"));
    EXPECT_EQ(text("SELECT topic FROM think_session WHERE doc_id = ?", id), "Plan");
    // The one job is the one queued at creation; none of the refused updates added another.
    EXPECT_EQ(jobs("IndexDocument", id), 1);
    auto other = server.create_account();
    EXPECT_EQ(call("PATCH", path(id), Json{{"topic", "x"}}, other.token).body, not_found("Session not found: " + id));
}

TEST_F(SessionUpdate, WritesTheMembersKeepsTheOriginAndSettlesTheScope) {
    // Creates the session with an origin so that the later change of mode can be seen to keep it.
    // Mode and origin are stored together in context_json, so writing one has to carry the other
    // over.
    const std::string id = create_session(
        Json{{"topic", "Plan"}, {"origin_context", Json{{"origin_type", "note"}, {"origin_id", "n1"}}}})["session_id"];
    auto r = call("PATCH", path(id),
                  Json{{"topic", "  Renamed  "},
                       {"purpose", "decision"},
                       {"expected_output", "memo"},
                       {"session_mode", "organize"},
                       {"language_code", "fr"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json view = r.json();
    EXPECT_EQ(view["topic"], "Renamed");
    EXPECT_EQ(view["purpose"], "decision");
    EXPECT_EQ(view["expected_output"], "memo");
    EXPECT_EQ(view["session_mode"], "organize");
    // The body asks for "fr", yet the session keeps "en": this route does not change the language.
    EXPECT_EQ(view["language_code"], "en");
    EXPECT_EQ(dump_json(view["origin_context"]), R"({"origin_type":"note","origin_id":"n1","context_doc_ids":[]})");

    const std::string p1 = new_project(account.vault_id);
    const std::string p2 = new_project(account.vault_id);
    struct Case {
        std::vector<std::string> ids;
        std::string scope_mode;
        std::optional<std::string> scope_ids;
        std::optional<std::string> project;
    };
    // Blank ids are dropped before counting. One id left gives "project" and fills the document's
    // project_id; two give "projects" and clear it; none gives "all" with both columns null. The
    // cases run in order on one session, so the empty list after two projects also shows that an
    // earlier scope is removed.
    const Case cases[] = {
        {{p1}, "project", "[\"" + p1 + "\"]", p1},
        {{p1, " ", p2}, "projects", "[\"" + p1 + "\",\"" + p2 + "\"]", std::nullopt},
        {{}, "all", std::nullopt, std::nullopt},
        {{p2}, "project", "[\"" + p2 + "\"]", p2},
        {{"  "}, "all", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Json after = call("PATCH", path(id), Json{{"scope_project_ids", c.ids}}).json();
        EXPECT_EQ(after["scope_mode"], c.scope_mode);
        EXPECT_EQ(after["scope_project_ids"], c.scope_ids ? Json(*c.scope_ids) : Json(nullptr));
        EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", id), c.project);
    }
    // One job from creation, one from the update of the members and one for each of the five scope
    // cases.
    EXPECT_EQ(jobs("IndexDocument", id), 7);
}

TEST_F(SessionUpdate, AFailedWriteRollsBackEveryChange) {
    const std::string id = new_session();
    // Installed after the session exists, because creation queues a job too and would be refused.
    // From here on, inserting the index job aborts.
    rows.sql("CREATE TRIGGER refuse_index BEFORE INSERT ON job BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(call("PATCH", path(id), Json{{"topic", "Changed"}, {"purpose", "learning"}}).status, 500u);
    // The failed job insert must undo the topic and purpose as well, so the session's writes and
    // its job have to share one transaction. "general" is the purpose the session had from
    // creation.
    EXPECT_EQ(text("SELECT topic || '/' || purpose FROM think_session WHERE doc_id = ?", id), "Plan/general");
}

}  // namespace
}  // namespace lumeth::sessions_test
