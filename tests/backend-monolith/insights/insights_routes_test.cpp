// The insight routes over real HTTP: creation with its defaults, origins and jobs, reading,
// the update's merge and its jobs, soft deletion with its clean-up job, the length limits
// in characters, the JSON reader's refusals, other vaults and other notes, and the viewer's
// refusal on every write.
#include <chrono>
#include <thread>

#include "insights_fixture.h"
#include "support/fakes/fake_providers.h"
#include "support/provider_environment.h"

namespace lumeth::insights_test {
namespace {

using InsightRoutes = InsightsFixture;

// A title is the whole request here, so each other value checked below, in the answer and then in
// the tables, is a default the server filled in.
TEST_F(InsightRoutes, ATitleAloneMakesAnActiveManualInsightThatIsIndexed) {
    auto r = call("POST", "/api/v1/insights", Json{{"title", "Pricing"}});
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    const Json insight = r.json();
    // The whole list of names is compared, so an additional or absent member fails too. The
    // project is not among them, which is why its tests read it from the document table.
    EXPECT_EQ(members(insight),
              (std::vector<std::string>{"doc_id", "title", "body", "tags", "status", "origin", "source_session_ids",
                                        "source_doc_ids", "evidence_snippets", "created_at", "updated_at"}));
    const std::string id = insight["doc_id"];
    EXPECT_EQ(insight["title"], "Pricing");
    // An absent body stays null in the answer and in the note row, while the version row of the
    // same insight holds an empty text.
    EXPECT_TRUE(insight["body"].is_null());
    EXPECT_EQ(insight["status"], "active");
    EXPECT_EQ(insight["origin"], "manual");
    for (const char* list : {"tags", "source_session_ids", "source_doc_ids", "evidence_snippets"})
        EXPECT_EQ(insight[list], Json::array()) << list;
    EXPECT_EQ(insight["created_at"], insight["updated_at"]);
    EXPECT_EQ(jobs_of(id), (std::vector<std::string>{"IndexNote", "ExtractEntities"}));
    // Counts the same two jobs through the job row's own vault_id column, which jobs_of does not
    // look at.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE vault_id = ? AND json_extract(payload, '$.data.doc_id') = ?",
                    account.vault_id, id),
              2);

    // The rows behind it: a note document, version 1 with an empty text, the note row.
    EXPECT_EQ(text("SELECT doc_type || ' ' || vault_id || ' ' || IFNULL(project_id, '-') || ' ' || created_at FROM "
                   "document WHERE doc_id = ?",
                   id),
              "note " + account.vault_id + " - " + insight["created_at"].get<std::string>());
    // In SQL, joining a NULL with || makes the whole result NULL, so IFNULL turns it into a
    // visible '-'. The expected "1||en|-" reads as version 1, empty content_ref, language en for a
    // text with nothing to detect, and no normalized text.
    EXPECT_EQ(text("SELECT version_number || '|' || content_ref || '|' || language_code || '|' || "
                   "IFNULL(normalized_text_ref, '-') FROM document_version WHERE doc_id = ?",
                   id),
              "1||en|-");
    EXPECT_EQ(text("SELECT note_type || '|' || title || '|' || IFNULL(body, '-') || '|' || tags || '|' || source_type "
                   "FROM note WHERE doc_id = ?",
                   id),
              "insight|Pricing|-|[]|manual");
    // Four times "[]" means each list column holds an empty JSON array. A single NULL among them
    // would make the whole concatenation NULL and fail the comparison.
    EXPECT_EQ(text("SELECT tags_json || source_session_ids_json || source_doc_ids_json || evidence_snippets_json FROM "
                   "insight WHERE doc_id = ?",
                   id),
              "[][][][]");

    // Reading must give back exactly the JSON that creation answered with, so both routes have to
    // agree on each member, timestamps included.
    auto fetched = call("GET", "/api/v1/insights/" + id);
    ASSERT_EQ(fetched.status, 200u) << fetched.body;
    EXPECT_EQ(fetched.json(), insight);
}

// The origin is trimmed and lower-cased before it is used. Manual gives source type manual,
// session and system give generated. Two jobs are queued for an active insight of each origin, and
// for a draft when its origin is system; the other drafts and the archived insight queue none.
TEST_F(InsightRoutes, OriginAndStatusDecideTheSourceTypeAndTheJobs) {
    struct Case {
        Json body;
        const char* origin;
        const char* status;
        const char* source_type;
        std::size_t jobs;
    };
    // For example " System " with status draft is stored as system, counts as generated and queues
    // 2 jobs, while the session draft in the next row queues 0. A blank origin such as " \t " is
    // treated like a null one and falls back to manual, and a null status falls back to active.
    const Case cases[] = {
        {{{"title", "t"}, {"origin", " System "}, {"status", "draft"}}, "system", "draft", "generated", 2},
        {{{"title", "t"}, {"origin", "session"}, {"status", "draft"}}, "session", "draft", "generated", 0},
        {{{"title", "t"}, {"origin", "manual"}, {"status", "draft"}}, "manual", "draft", "manual", 0},
        {{{"title", "t"}, {"origin", "system"}, {"status", "archived"}}, "system", "archived", "generated", 0},
        {{{"title", "t"}, {"origin", "SESSION"}}, "session", "active", "generated", 2},
        {{{"title", "t"}, {"origin", " \t "}, {"status", nullptr}}, "manual", "active", "manual", 2},
        {{{"title", "t"}, {"origin", nullptr}, {"tags", nullptr}}, "manual", "active", "manual", 2},
    };
    for (const auto& c : cases) {
        const Json insight = create(c.body);
        const std::string id = insight["doc_id"];
        EXPECT_EQ(insight["origin"], c.origin) << c.body;
        EXPECT_EQ(insight["status"], c.status) << c.body;
        EXPECT_EQ(text("SELECT source_type FROM note WHERE doc_id = ?", id), c.source_type) << c.body;
        EXPECT_EQ(jobs_of(id).size(), c.jobs) << c.body;
    }

    // The refusal quotes the origin after trimming and lower-casing: " User " comes back as
    // 'user'.
    auto refused = call("POST", "/api/v1/insights", Json{{"title", "t"}, {"origin", " User "}});
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, bad_request("Invalid origin 'user'. Must be one of: manual, session, system"));
}

// Lists keep their order, their duplicates and the spaces inside their entries. The project id is
// the exception: it is trimmed, and it must name a project that exists and is not archived.
TEST_F(InsightRoutes, ListsProjectAndLanguageAreStoredAsGiven) {
    const std::string project = new_uuid_v4();
    // The project row has to be there before the insight is created, since an unknown project is
    // refused with 404, as the cases further down show.
    exec("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'P')", project, account.vault_id);
    const Json insight = create(Json{{"title", "세션 정리"},
                                     {"body", "오늘은 가격 정책에 대해 이야기했습니다. 다음 단계를 정했습니다."},
                                     {"tags", {"b", "a", "b"}},
                                     {"source_session_ids", {"s2", "s1"}},
                                     {"source_doc_ids", {" d "}},
                                     {"evidence_snippets", {"\"quoted\""}},
                                     {"project_id", " " + project + " "}});
    const std::string id = insight["doc_id"];
    // The parentheses around the braced value keep its commas from splitting the macro's
    // arguments.
    EXPECT_EQ(insight["tags"], (Json{"b", "a", "b"}));
    EXPECT_EQ(insight["source_session_ids"], (Json{"s2", "s1"}));
    EXPECT_EQ(insight["source_doc_ids"], (Json{" d "}));
    EXPECT_EQ(insight["evidence_snippets"], (Json{"\"quoted\""}));
    // Tags are stored twice, in the note row and in the insight row. Both must hold the same JSON
    // text, duplicates included.
    EXPECT_EQ(text("SELECT tags FROM note WHERE doc_id = ?", id), "[\"b\",\"a\",\"b\"]");
    EXPECT_EQ(text("SELECT tags_json FROM insight WHERE doc_id = ?", id), "[\"b\",\"a\",\"b\"]");
    // Without the C++ escapes the stored text is ["\"quoted\""]: the quotes of the snippet are
    // escaped once, by JSON.
    EXPECT_EQ(text("SELECT evidence_snippets_json FROM insight WHERE doc_id = ?", id), "[\"\\\"quoted\\\"\"]");
    // The id was sent with a space on each side; the bare id in the row shows that it was trimmed
    // before it was stored.
    EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", id), project);
    // The language comes from the text: Hangul gives ko here, where the insight without a body and
    // with an English title got en. The version keeps the full body in content_ref.
    EXPECT_EQ(text("SELECT language_code || '|' || content_ref FROM document_version WHERE doc_id = ?", id),
              "ko|" + insight["body"].get<std::string>());

    struct Case {
        const char* name;
        std::string project_id;
        unsigned status;
        std::string answer;
    };
    // What makes a project archived is a non-null archived_at. Such a project exists, so it is
    // refused with 400 and not with the 404 of an unknown one.
    const std::string archived = new_uuid_v4();
    exec("INSERT INTO project (project_id, vault_id, name, archived_at) VALUES (?, ?, 'Old', datetime('now'))",
         archived, account.vault_id);
    const Case cases[] = {
        {"unknown project", "nope", 404, not_found("Project not found: nope")},
        {"archived project", archived, 400, bad_request("Cannot assign document to archived project: " + archived)},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/insights", Json{{"title", "t"}, {"project_id", c.project_id}});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.answer) << c.name;
    }
    // Both refused creations must leave nothing behind, neither an insight nor a document row
    // without its insight. The one row in each table belongs to the insight created at the top.
    EXPECT_EQ(count("SELECT COUNT(*) FROM insight"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document"), 1);
}

// The limits are 500 characters for a title and 500000 for a body, each tried at the limit and one
// above it. Counting bytes would fail here: 500 Hangul syllables take 1500 bytes in UTF-8 and are
// still accepted.
TEST_F(InsightRoutes, LengthsAreCountedInCharactersBeforeTheVaultIsResolved) {
    const std::string id = new_insight(Json{{"title", "t"}});
    struct Case {
        const char* name;
        const char* method;
        std::string target;
        Json body;
        std::string refusal;  // empty: accepted
    };
    const std::string too_long_title = bad_request("title exceeds maximum length of 500 characters");
    const std::string too_long_body = bad_request("body exceeds maximum length of 500000 characters");
    // The last case fixes an order: a title of 501 sent to an id that does not exist gets the 400
    // for its length and not a 404, so the length is checked before the insight is looked up.
    const Case cases[] = {
        {"title of 500", "POST", "/api/v1/insights", {{"title", chars("x", 500)}}, ""},
        {"title of 500 Hangul", "POST", "/api/v1/insights", {{"title", chars("한", 500)}}, ""},
        {"title of 501", "POST", "/api/v1/insights", {{"title", chars("x", 501)}}, too_long_title},
        {"body of 500000", "POST", "/api/v1/insights", {{"title", "t"}, {"body", chars("b", 500000)}}, ""},
        {"body of 500001", "POST", "/api/v1/insights", {{"title", "t"}, {"body", chars("b", 500001)}}, too_long_body},
        {"edit title of 500 Hangul", "PATCH", "/api/v1/insights/" + id, {{"title", chars("한", 500)}}, ""},
        {"edit title of 501", "PATCH", "/api/v1/insights/" + id, {{"title", chars("é", 501)}}, too_long_title},
        {"edit body of 500001", "PATCH", "/api/v1/insights/" + id, {{"body", chars("b", 500001)}}, too_long_body},
        {"edit of a missing id", "PATCH", "/api/v1/insights/nope", {{"title", chars("x", 501)}}, too_long_title},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.target, c.body);
        // Accepted cases mix creations, which answer 201, with edits, which answer 200, so the
        // check takes any status below 300.
        if (c.refusal.empty()) {
            EXPECT_LT(r.status, 300u) << c.name << ": " << r.body;
        } else {
            EXPECT_EQ(r.status, 400u) << c.name;
            EXPECT_EQ(r.body, c.refusal) << c.name;
        }
    }
    // A caller without any vault is refused on length before the vault is looked for.
    const std::string stranger = server.mint_token(new_uuid_v4(), "nobody@example.com");
    // The same caller sends two titles. With 501 characters the answer is the length refusal, with
    // one character it is 401. The pair shows which check comes first.
    EXPECT_EQ(call("POST", "/api/v1/insights", Json{{"title", chars("x", 501)}}, stranger).body, too_long_title);
    EXPECT_EQ(call("POST", "/api/v1/insights", Json{{"title", "x"}}, stranger).status, 401u);
    // The one accepted edit set 500 Hangul characters. Finding them at the end shows that the
    // refused edits after it changed nothing.
    EXPECT_EQ(text("SELECT title FROM insight WHERE doc_id = ?", id), chars("한", 500));
}

TEST_F(InsightRoutes, TheJsonReaderRefusesBodiesTheHandlerNeverSees) {
    const std::string id = new_insight(Json{{"title", "t"}});
    struct Case {
        const char* method;
        std::string target;
        std::string body;
    };
    // Bodies are raw text because some of them, such as a repeated title or "not json", cannot be
    // built as a Json value. The status "Active" is refused for its capital letter, unlike an
    // origin, which is accepted in any case.
    const Case cases[] = {
        {"POST", "/api/v1/insights", R"({"body": "no title"})"},
        {"POST", "/api/v1/insights", R"({"title": "t", "status": "Active"})"},
        {"POST", "/api/v1/insights", R"({"title": 5})"},
        {"POST", "/api/v1/insights", R"({"title": "t", "tags": [1]})"},
        {"POST", "/api/v1/insights", R"({"title": "t", "title": "u"})"},
        {"PATCH", "/api/v1/insights/" + id, R"({"status": "ARCHIVED"})"},
        {"PATCH", "/api/v1/insights/" + id, "not json"},
    };
    for (const auto& c : cases) {
        auto r = server.request(c.method, c.target, c.body, {}, account.token);
        // Any status from 400 to 499 will do, as the kind of refusal differs between cases. rfind
        // with position 0 tests for a prefix, so a charset after text/plain is allowed, and a
        // missing header becomes an empty string and fails.
        EXPECT_GE(r.status, 400u) << c.body;
        EXPECT_LT(r.status, 500u) << c.body;
        EXPECT_EQ(r.header("content-type").value_or("").rfind("text/plain", 0), 0u) << c.body;
    }
    // The seven refused requests must have written nothing: one insight, and still the single
    // version from its creation.
    EXPECT_EQ(count("SELECT COUNT(*) FROM insight"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", id), 1);
}

// An edit replaces the members that are present and not null and keeps the rest. It adds a version
// even when nothing changes, and queues jobs by the status that results from the merge.
TEST_F(InsightRoutes, AnEditMergesAddsAVersionAndQueuesWhatItsStatusAsks) {
    // A draft of origin session queues nothing at creation, so the job counts in the cases start
    // from 0.
    const Json first = create(Json{{"title", "Plan"},
                                   {"body", "body"},
                                   {"tags", {"x"}},
                                   {"status", "draft"},
                                   {"origin", "session"},
                                   {"source_session_ids", {"s"}},
                                   {"evidence_snippets", {"e"}}});
    const std::string id = first["doc_id"];
    EXPECT_TRUE(jobs_of(id).empty());

    struct Case {
        const char* name;
        Json body;
        std::vector<std::pair<const char*, Json>> expected;  // members of the answer
        std::size_t jobs_after;                               // all jobs of the insight after the edit
    };
    // The cases run in this order on one insight, each on the state the one before left, so moving
    // one changes what the later ones expect. The job counts are running totals: activation brings
    // 2, an empty edit while active brings 2 more for a total of 4, and archiving adds none.
    const Case cases[] = {
        {"nothing", Json::object(), {{"title", "Plan"}, {"status", "draft"}, {"tags", {"x"}}}, 0},
        {"nulls keep",
         {{"title", nullptr}, {"body", nullptr}, {"tags", nullptr}, {"status", nullptr}},
         {{"title", "Plan"}, {"body", "body"}, {"tags", {"x"}}},
         0},
        {"origin, evidence and project are not members",
         {{"origin", "system"}, {"evidence_snippets", {"other"}}, {"project_id", "p"}},
         {{"origin", "session"}, {"evidence_snippets", {"e"}}},
         0},
        {"empty values are values",
         {{"title", ""}, {"body", ""}, {"tags", Json::array()}, {"source_doc_ids", {"d"}}},
         {{"title", ""}, {"body", ""}, {"tags", Json::array()}, {"source_doc_ids", {"d"}}, {"source_session_ids", {"s"}}},
         0},
        {"made active", {{"status", "active"}, {"title", "Plan B"}}, {{"status", "active"}, {"title", "Plan B"}}, 2},
        {"still active", Json::object(), {{"status", "active"}}, 4},
        {"archived", {{"status", "archived"}}, {{"status", "archived"}}, 4},
    };
    std::string updated_at = first["updated_at"];
    // Creation made version 1 and each edit adds exactly one, so the seven cases end at version 8.
    std::int64_t versions = 1;
    for (const auto& c : cases) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later updated_at
        auto r = call("PATCH", "/api/v1/insights/" + id, c.body);
        ASSERT_EQ(r.status, 200u) << c.name << ": " << r.body;
        const Json insight = r.json();
        for (const auto& [member, value] : c.expected) EXPECT_EQ(insight[member], value) << c.name << " " << member;
        // The timestamps are compared as strings, which works because their text sorts in order of
        // time. The pause before the request keeps two edits from sharing one stamp.
        EXPECT_GT(insight["updated_at"].get<std::string>(), updated_at) << c.name;
        EXPECT_EQ(insight["created_at"], first["created_at"]) << c.name;
        updated_at = insight["updated_at"];
        EXPECT_EQ(count("SELECT MAX(version_number) FROM document_version WHERE doc_id = ?", id), ++versions) << c.name;
        EXPECT_EQ(jobs_of(id).size(), c.jobs_after) << c.name;
        // Both copies of title, body and tags move together; the document is stamped too.
        EXPECT_EQ(count("SELECT COUNT(*) FROM insight i JOIN note n ON n.doc_id = i.doc_id JOIN document d ON d.doc_id "
                        "= i.doc_id WHERE i.doc_id = ? AND n.title = i.title AND n.body IS i.body AND n.tags = "
                        "i.tags_json AND d.updated_at = i.updated_at",
                        id),
                  1)
            << c.name;
        // The edit's answer must equal a fresh read, so it has to show the stored state after the
        // merge and not just the members that were sent.
        EXPECT_EQ(call("GET", "/api/v1/insights/" + id).json(), insight) << c.name;
    }
    // Two full pairs, one from the activation and one from the empty edit after it. Repeated edits
    // are not folded into one job, and archiving does not withdraw those already queued.
    EXPECT_EQ(jobs_of(id), (std::vector<std::string>{"IndexNote", "ExtractEntities", "IndexNote", "ExtractEntities"}));
    // Version 2 comes from the edit with an empty object. It carries the unchanged body, so a
    // version holds the full text and not a difference.
    EXPECT_EQ(text("SELECT content_ref FROM document_version WHERE doc_id = ? AND version_number = 2", id), "body");
}

// The edit names no origin, so the stored one decides: a draft of origin system is indexed, where
// a draft of origin session in the test above queued nothing. Creating it as archived keeps the
// job list empty until the edit.
TEST_F(InsightRoutes, AnEditOfADraftOfOriginSystemIndexesIt) {
    const std::string id = new_insight(Json{{"title", "t"}, {"origin", "system"}, {"status", "archived"}});
    EXPECT_TRUE(jobs_of(id).empty());
    ASSERT_EQ(call("PATCH", "/api/v1/insights/" + id, Json{{"status", "draft"}}).status, 200u);
    EXPECT_EQ(jobs_of(id), (std::vector<std::string>{"IndexNote", "ExtractEntities"}));
}

// Four kinds of id, an unknown one, one from another vault, an ordinary note and a deleted
// insight, go through five routes each, 20 requests in all. Each gets the same 404 wording, so the
// answer does not tell whether the id exists elsewhere.
TEST_F(InsightRoutes, OtherVaultsDeletedInsightsAndOtherNotesAreNotFound) {
    auto other = server.create_account();
    const std::string foreign = new_insight(Json{{"title", "Theirs"}}, other.token);
    const std::string note = new_note();
    const std::string deleted = new_insight(Json{{"title", "Gone"}});
    ASSERT_EQ(call("DELETE", "/api/v1/insights/" + deleted).status, 200u);
    for (const std::string& id : {std::string("nope"), foreign, note, deleted}) {
        for (const auto& [method, suffix, body] : std::vector<std::tuple<std::string, std::string, Json>>{
                 {"GET", "", nullptr},
                 {"PATCH", "", Json{{"title", "x"}}},
                 {"DELETE", "", nullptr},
                 {"POST", "/promote", nullptr},
                 {"POST", "/dismiss", Json::object()}}) {
            auto r = call(method, "/api/v1/insights/" + id + suffix, body);
            EXPECT_EQ(r.status, 404u) << method << suffix << " " << id;
            EXPECT_EQ(r.body, not_found("Insight not found: " + id)) << method << suffix << " " << id;
        }
    }
    // The other vault's insight, the note and the deleted insight are as they were.
    EXPECT_EQ(text("SELECT title || status FROM insight WHERE doc_id = ?", foreign), "Theirsactive");
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id IN (?, ?) AND deleted_at IS NULL", foreign, note), 2);
    // One version for each of the two insights, the one from creation: the refused edits must not
    // have added another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id IN (?, ?)", foreign, deleted), 2);
    // No rule may come from the dismiss requests, since each was refused before it could write.
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppression_rule"), 0);
    // The rows of the deleted insight stay; only its document is stamped.
    EXPECT_EQ(count("SELECT COUNT(*) FROM insight i JOIN note n ON n.doc_id = i.doc_id WHERE i.doc_id = ?", deleted), 1);
}

TEST_F(InsightRoutes, DeletionIsSoftQueuesTheCleanUpAndHappensOnce) {
    const std::string id = new_insight(Json{{"title", "t"}});
    auto r = call("DELETE", "/api/v1/insights/" + id);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, "{\"success\":true}");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Deletion sets deleted_at and updated_at to the same value, so one stamp has to serve both
    // columns.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id = ? AND deleted_at IS NOT NULL AND deleted_at = "
                    "updated_at",
                    id),
              1);
    // The payload is compared as text, so the order of its members and the absence of spaces count
    // as well as the values.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'DeleteDocument' AND vault_id = ? AND payload = ?",
                    account.vault_id,
                    R"({"type":"DeleteDocument","data":{"doc_id":")" + id + R"(","vault_id":")" + account.vault_id +
                        R"("}})"),
              1);
    // A deleted insight is no longer found, so the second request stops at 404 and the number of
    // clean-up jobs stays at 1.
    auto again = call("DELETE", "/api/v1/insights/" + id);
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'DeleteDocument'"), 1);

    // A deletion whose clean-up job cannot be queued leaves the insight as it was.
    const std::string kept = new_insight(Json{{"title", "kept"}});
    // The trigger makes SQLite abort the insert of the clean-up job and lets other job types
    // through. The 500 with a readable insight afterwards means that the deletion stamp does not
    // survive when the job cannot be queued.
    exec("CREATE TRIGGER refuse_delete_job BEFORE INSERT ON job WHEN NEW.job_type = 'DeleteDocument' BEGIN SELECT "
         "RAISE(ABORT, 'no room'); END");
    EXPECT_EQ(call("DELETE", "/api/v1/insights/" + kept).status, 500u);
    EXPECT_EQ(call("GET", "/api/v1/insights/" + kept).status, 200u);
}

TEST_F(InsightRoutes, AViewerReadsButCannotWrite) {
    // From here on the fixture's own account is the viewer, and the returned owner is needed to
    // create anything.
    const auto owner = demote_to_viewer();
    const std::string id = new_insight(Json{{"title", "Owner's"}}, owner.token);
    EXPECT_EQ(call("GET", "/api/v1/insights/" + id).status, 200u);
    auto list = call("GET", "/api/v1/insights");
    ASSERT_EQ(list.status, 200u);
    EXPECT_EQ(list.json()["total"], 1);

    const std::string forbidden = error_body("FORBIDDEN", "Forbidden: Viewers cannot change this vault");
    // The ids and bodies are valid, so the role is the one reason left for a refusal. The viewer
    // can read this insight, hence 403 and not the 404 that a caller from another vault gets.
    for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, Json>>{
             {"POST", "/api/v1/insights", Json{{"title", "mine"}}},
             {"PATCH", "/api/v1/insights/" + id, Json{{"title", "mine"}}},
             {"DELETE", "/api/v1/insights/" + id, nullptr},
             {"POST", "/api/v1/insights/" + id + "/promote", nullptr},
             {"POST", "/api/v1/insights/" + id + "/dismiss", Json::object()}}) {
        auto r = call(method, target, body);
        EXPECT_EQ(r.status, 403u) << method << " " << target;
        EXPECT_EQ(r.body, forbidden) << method << " " << target;
    }
    // Title, status, deletion stamp and version count together show that none of the five refused
    // writes left a trace.
    EXPECT_EQ(text("SELECT title || status FROM insight WHERE doc_id = ?", id), "Owner'sactive");
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE deleted_at IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", id), 1);
}

// The whole road with the job workers and a fake embedding service: the deleted insight's
// chunks, keyword rows and vectors go.
class InsightCleanUp : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment is blanked before the server is constructed, so it starts without
        // provider settings from the machine. The fake registry is put in place before the account
        // exists, and so before any insight can queue a job that needs embeddings.
        testing::blank_provider_environment();
        server = std::make_unique<TestServer>();
        server->state().providers->store(testing::fake_openai_registry(fake));
        account = server->create_account();
    }
    void TearDown() override {
        // The server goes first, so that it is no longer running when the real provider settings
        // come back.
        server.reset();
        testing::restore_provider_environment();
    }
    // Binds exactly one argument, so each query passed in needs exactly one placeholder. A query
    // that yields no value gives -1, which cannot be taken for a real count.
    std::int64_t count(const std::string& query, const std::string& arg) const {
        auto conn = server->pool()->acquire();
        return (*conn)->query_int(query, arg)->value_or(-1);
    }
    // Waits until a job of the type for the document has completed (a failure ends it).
    void await_job(const std::string& type, const std::string& doc_id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const std::string where = "FROM job WHERE job_type = '" + type + "' AND json_extract(payload, '$.data.doc_id') = ?";
        while (std::chrono::steady_clock::now() < deadline) {
            // A failed job is looked for on each round, so the wait ends at once and not after the
            // full 30 seconds. The gtest macros that return early, here and at the end, need a
            // function returning void.
            ASSERT_EQ(count("SELECT COUNT(*) " + where + " AND status = 'failed'", doc_id), 0);
            if (count("SELECT COUNT(*) " + where + " AND status = 'completed'", doc_id) > 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "no completed " << type;
    }

    // Members are destroyed in reverse order of declaration, so declaring the fake first makes it
    // outlive the server whose registry was built from it.
    fakes::FakeLlmServer fake;
    std::unique_ptr<TestServer> server;
    TestServer::Account account;
};

// Indexing must finish before the deletion, otherwise the zero counts at the end would prove
// nothing.
TEST_F(InsightCleanUp, ADeletedInsightLosesItsChunksKeywordRowsAndVectors) {
    auto created = server->post("/api/v1/insights",
                                Json{{"title", "Herons"}, {"body", "Herons stand still.\n\nThey wait for fish."}},
                                account.token);
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = created.json()["doc_id"];
    await_job("IndexNote", id);
    const std::string versions = "(SELECT doc_version_id FROM document_version WHERE doc_id = ?)";
    // The body has two paragraphs divided by a blank line and gives two chunks, each with one
    // keyword row and one vector.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk WHERE doc_version_id IN " + versions, id), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_fts WHERE doc_version_id IN " + versions, id), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors WHERE doc_version_id IN " + versions, id), 2);

    // The request itself stamps the document and queues the job; the index rows go when a worker
    // runs it. The counts therefore have to wait for that job to complete.
    auto deleted = server->request("DELETE", "/api/v1/insights/" + id, {}, {}, account.token);
    ASSERT_EQ(deleted.status, 200u) << deleted.body;
    await_job("DeleteDocument", id);
    for (const char* table : {"chunk", "chunk_fts", "chunk_vectors"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE doc_version_id IN " + versions, id), 0)
            << table;
    // This counts the whole table. The condition is true for any id and is there to use up the one
    // argument that count binds.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vector_ref WHERE ? IS NOT NULL", id), 0);
}

}  // namespace
}  // namespace lumeth::insights_test
