// The note routes over HTTP: create, read, list with its filters, versions and deletion,
// with their status codes, texts and member order.
#include "notes_fixture.h"

namespace lumeth::notes_test {
namespace {

// The detail and, last, the file of a connected folder the note was read from (the local
// vault tests read a folder's notes).
const std::vector<std::string> kDetailMembers = {"note_id",        "version_id", "title",      "body",
                                                 "tags",           "note_type",  "language_code",
                                                 "version_number", "project_id", "created_at", "updated_at",
                                                 "local_file"};
// A version answer names no title, tags or project, since those belong to the note rather than to
// one version. Tests compare this list as an ordered vector, so a member that moves fails just
// like one that goes missing.
const std::vector<std::string> kVersionMembers = {"version_id", "version_number", "body", "language_code",
                                                  "created_at"};

class NoteRoutes : public NotesFixture {};

// The create answer is compared whole with a later read of the same note, so both routes have to
// build an identical detail, timestamps included.
TEST_F(NoteRoutes, CreateAnswersTheNoteDetail) {
    auto r = call("POST", "/api/v1/notes",
                  Json{{"title", "  Garden plans  "}, {"body", "#Roses and tulips, roses again"}, {"note_type", nullptr}});
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    const Json note = r.json();
    EXPECT_EQ(members(note), kDetailMembers);
    EXPECT_EQ(note["title"], "Garden plans");
    // "roses" comes first because it occurs twice, once the "#" and the capital are gone. The
    // other four occur once each and follow in alphabetical order. "garden" and "plans" come from
    // the title, and "and" yields no tag.
    EXPECT_EQ(note["tags"], Json({"roses", "again", "garden", "plans", "tulips"}));
    // An explicit null note_type reads like one left out and becomes "standard". A null tags
    // member is not treated that way: CreateRefusals expects 422 for it.
    EXPECT_EQ(note["note_type"], "standard");
    EXPECT_EQ(note["version_number"], 1);
    EXPECT_TRUE(note["project_id"].is_null());
    EXPECT_EQ(note["created_at"], note["updated_at"]);
    EXPECT_EQ(call("GET", "/api/v1/notes/" + note["note_id"].get<std::string>()).json(), note);
}

// The editor's HTML writes &, <, >, quotes and hard spaces as character references: the
// derived tags and the language read the characters the note shows, never the references.
TEST_F(NoteRoutes, DerivedTagsAndLanguageReadTheCharactersABodyShows) {
    struct Case {
        std::string title;
        std::string body;
        Json tags;
        std::string language_code;
    };
    // In the first case "vent" stands in both title and body, so its count of two puts it ahead of
    // dew, humidity and temp, and no "lt", "gt" or "amp" turns up. In the second, the hard space
    // has to split "can't" from "wait" for "wait" to become a tag. The third mixes decimal and
    // hexadecimal references that spell 온실 and 계획, and the body makes the note Korean although its
    // title is a Latin word.
    const Case cases[] = {
        {"Vent", "<p>Vent when temp &lt; 5 &amp; humidity &gt; 80 &amp; dew.</p>",
         Json({"vent", "dew", "humidity", "temp"}), "en"},
        {"Frost", "<p>&quot;Frost&quot; can&#39;t&nbsp;wait</p>", Json({"frost", "wait"}), "en"},
        {"Plan", "<p>&#50728;&#49892; &#xACC4;&#xD68D;</p>", Json({"plan", "계획", "온실"}), "ko"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const Json note = create_note(Json{{"title", c.title}, {"body", c.body}});
        EXPECT_EQ(note["tags"], c.tags);
        EXPECT_EQ(note["language_code"], c.language_code);
        const std::string id = note["note_id"];
        // A new version derives no tags but judges its language the same way.
        auto version = call("POST", "/api/v1/notes/" + id + "/versions", Json{{"body", c.body}});
        ASSERT_EQ(version.status, 201u) << version.body;
        EXPECT_EQ(version.json()["language_code"], c.language_code);
    }
}

// Requests go out as raw text because some of them cannot be built as a Json value: one repeats a
// key and one breaks off in the middle of the object.
TEST_F(NoteRoutes, CreateRefusals) {
    // The project has to be archived before the table is built, as its id is part of a request and
    // of the expected text. The status is asserted because an active project would make that case
    // a valid create.
    const std::string archived = create_project("old")["project_id"];
    ASSERT_EQ(call("POST", "/api/v1/projects/" + archived + "/archive").status, 200u);
    struct Case {
        std::string body;  // raw request body
        unsigned status;
        std::string answer;  // exact body for AppErrors, a prefix for plain-text rejections
    };
    // The 501 "é" take 1002 bytes but are one character over the limit. Type names are matched
    // exactly here, so "Inbox" is refused although the list filter accepts it. The archived
    // project's id is sent with spaces around it and comes back trimmed in the message. JSON that
    // parses but does not fit the expected shape (null tags, no body, title given twice) answers
    // 422, while JSON that does not parse answers 400.
    const Case cases[] = {
        {R"({"title":"   ","body":")" + chars("x", 1000) + R"("})", 400, error_body("BAD_REQUEST", "Bad request: Title is required")},
        {R"({"title":")" + chars("é", 501) + R"(","body":""})", 400,
         error_body("BAD_REQUEST", "Bad request: title exceeds maximum length of 500 characters")},
        {R"({"title":"t","body":")" + chars("a", 500001) + R"("})", 400,
         error_body("BAD_REQUEST", "Bad request: body exceeds maximum length of 500000 characters")},
        {R"({"title":"t","body":"b","note_type":"daily_brief"})", 400,
         error_body("BAD_REQUEST", "Bad request: Invalid note_type 'daily_brief'. Must be one of: standard, inbox")},
        {R"({"title":"t","body":"b","note_type":"Inbox"})", 400,
         error_body("BAD_REQUEST", "Bad request: Invalid note_type 'Inbox'. Must be one of: standard, inbox")},
        {R"({"title":"t","body":"b","note_type":""})", 400,
         error_body("BAD_REQUEST", "Bad request: Invalid note_type ''. Must be one of: standard, inbox")},
        {R"({"title":"t","body":"b","project_id":" )" + archived + R"( "})", 400,
         error_body("BAD_REQUEST", "Bad request: Cannot assign document to archived project: " + archived)},
        {R"({"title":"t","body":"b","project_id":"nope"})", 404,
         error_body("NOT_FOUND", "Resource not found: Project not found: nope")},
        {R"({"title":"t","body":"b","tags":null})", 422, "Failed to deserialize the JSON body"},
        {R"({"title":"t"})", 422, "Failed to deserialize the JSON body"},
        {R"({"title":"t","body":"b","title":"u"})", 422, "Failed to deserialize the JSON body"},
        {R"({"title":"t",)", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = call_raw("POST", "/api/v1/notes", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << " -> " << r.body.substr(0, 200);
        // Statuses 400 and 404 are compared with the whole body, except where the answer is left
        // empty, as for the truncated JSON, and then only the status counts. For 422 just the
        // start of the text is fixed, so the detail after it may change.
        if (r.status == 400 || r.status == 404) {
            if (!c.answer.empty()) {
                EXPECT_EQ(r.body, c.answer);
            }
        } else {
            // Searching backwards from position 0 can only match at the very start, so a result of
            // 0 means that the body begins with the expected text.
            EXPECT_EQ(r.body.rfind(c.answer, 0), 0u) << r.body;
        }
    }
    // The whole tables are counted, so a refusal may leave neither a document nor a queued job
    // behind. Creating and archiving the project adds no row to either table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM job"), 0);
}

// The title is 504 characters as sent and 500 once trimmed, so trimming has to come before the
// length check. Its 500 Hangul syllables take 1500 bytes and the body's 500000 letters take a
// million, so a limit counted in bytes would refuse both.
TEST_F(NoteRoutes, CreateLimitsCountCharactersAfterTrimming) {
    auto ok = call("POST", "/api/v1/notes", Json{{"title", "  " + chars("한", 500) + "  "}, {"body", chars("ü", 500000)}});
    ASSERT_EQ(ok.status, 201u) << ok.body.substr(0, 200);
    EXPECT_EQ(ok.json()["title"], chars("한", 500));
    // Unlike the title, a body is neither trimmed nor required to hold visible text: three spaces
    // are stored and returned as three spaces.
    auto spaces = call("POST", "/api/v1/notes", Json{{"title", "t"}, {"body", "   "}});
    ASSERT_EQ(spaces.status, 201u);
    EXPECT_EQ(spaces.json()["body"], "   ");
}

TEST_F(NoteRoutes, ProjectIdsAreTrimmedOrDropped) {
    const std::string p = create_project("P")["project_id"];
    // A blank project id means no project. Were it looked up like any other id, the create would
    // end in the 404 that an unknown project gets.
    EXPECT_EQ(create_note(Json{{"title", "a"}, {"body", "b"}, {"project_id", "   "}})["project_id"], nullptr);
    const Json placed = create_note(Json{{"title", "a"}, {"body", "b"}, {"project_id", " " + p + " "}});
    EXPECT_EQ(placed["project_id"], p);
    // The stored column is read as well, because an id trimmed only in the answer would leave a
    // row that matches no project.
    EXPECT_EQ(text("SELECT project_id FROM document WHERE doc_id = ?", placed["note_id"].get<std::string>()), p);
}

// Each of the four ids fails for a different reason: another vault, another document type, a
// deleted note, and no document at all. The answers differ only in the id they repeat, so a caller
// cannot tell another account's note from one that never existed.
TEST_F(NoteRoutes, ReadsAnswerNotFoundForWhatIsNotALiveNoteOfTheVault) {
    const std::string mine = new_note("mine")["note_id"];
    const auto other = server.create_account();
    const std::string theirs = create_note(Json{{"title", "theirs"}, {"body", "b"}}, other.token)["note_id"];
    // This document lies in the caller's own vault, so only a check of its type can keep it from
    // being read as a note.
    const std::string source = insert_document("source", account.vault_id);
    const std::string deleted = new_note("gone")["note_id"];
    ASSERT_EQ(call("DELETE", "/api/v1/notes/" + deleted).status, 200u);
    for (const std::string& id : {theirs, source, deleted, std::string("unknown")}) {
        auto detail = call("GET", "/api/v1/notes/" + id);
        EXPECT_EQ(detail.status, 404u);
        EXPECT_EQ(detail.body, error_body("NOT_FOUND", "Resource not found: Note not found: " + id));
        auto version = call("GET", "/api/v1/notes/" + id + "/versions/1");
        // The version route has a text of its own that names the version number, even when it is
        // the note itself that cannot be found.
        EXPECT_EQ(version.body, error_body("NOT_FOUND", "Resource not found: Version 1 not found for note " + id));
        auto edit = call("POST", "/api/v1/notes/" + id + "/versions", Json{{"body", "x"}});
        EXPECT_EQ(edit.body, error_body("NOT_FOUND", "Resource not found: Note not found: " + id));
        auto removal = call("DELETE", "/api/v1/notes/" + id);
        EXPECT_EQ(removal.body, error_body("NOT_FOUND", "Resource not found: Note not found: " + id));
    }
    // Version numbers start at 1 and this note has a single version, so 0 and 2 are the nearest
    // numbers on either side that do not exist.
    EXPECT_EQ(call("GET", "/api/v1/notes/" + mine + "/versions/0").status, 404u);
    EXPECT_EQ(call("GET", "/api/v1/notes/" + mine + "/versions/2").status, 404u);
    // A version that is not a number is refused as plain text, not with the JSON error body that
    // the other refusals carry.
    auto bad = call("GET", "/api/v1/notes/" + mine + "/versions/one");
    EXPECT_EQ(bad.status, 400u);
    EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(call("GET", "/api/v1/notes/" + mine, nullptr, "not-a-token").status, 401u);
}

// A note typed here was read from no folder: its create and read answers say so.
TEST_F(NoteRoutes, ANoteTypedHereNamesNoFile) {
    const Json created = new_note("typed");
    const Json detail = call("GET", "/api/v1/notes/" + created["note_id"].get<std::string>()).json();
    for (const Json& answer : {created, detail}) {
        EXPECT_EQ(members(answer), kDetailMembers);
        // The member has to be present and null, so leaving it out would fail. The test for
        // presence comes first because at() on a missing key of a constant value is not allowed to
        // succeed.
        EXPECT_TRUE(answer.contains("local_file") && answer.at("local_file").is_null()) << answer.dump();
    }
}

// The rows are damaged through SQL, because the routes themselves write a body and well-formed
// tags. Reading such a row has to give empty values instead of an error.
TEST_F(NoteRoutes, NullBodyAndTagsReadAsEmpty) {
    const std::string id = new_note("odd")["note_id"];
    exec("UPDATE note SET body = NULL, tags = '{broken' WHERE doc_id = ?", id);
    // A version keeps its text in a column of its own, so clearing the note's body alone would
    // leave the version route answering the old text.
    exec("UPDATE document_version SET content_ref = NULL WHERE doc_id = ?", id);
    const Json detail = call("GET", "/api/v1/notes/" + id).json();
    EXPECT_EQ(detail["body"], "");
    EXPECT_EQ(detail["tags"], Json::array());
    EXPECT_EQ(call("GET", "/api/v1/notes/" + id + "/versions/1").json()["body"], "");
    // The list decodes tags too, and one unreadable row must not cost the caller the whole page.
    EXPECT_EQ(call("GET", "/api/v1/notes").json()["items"][0]["tags"], Json::array());
}

TEST_F(NoteRoutes, VersionsAppendAndReadBack) {
    const std::string id = create_note(Json{{"title", "Draft"}, {"body", "v1"}, {"tags", {"a1"}}})["note_id"];
    // The title is again 504 characters before trimming and 500 after, so edits apply the same
    // rule as creation. The language code is trimmed and lowercased: " FR " becomes "fr".
    auto created = call("POST", "/api/v1/notes/" + id + "/versions",
                        Json{{"body", "v2"}, {"title", "  " + chars("t", 500) + "  "}, {"language_code", " FR "}});
    ASSERT_EQ(created.status, 201u) << created.body;
    const Json version = created.json();
    EXPECT_EQ(members(version), kVersionMembers);
    EXPECT_EQ(version["version_number"], 2);
    EXPECT_EQ(version["language_code"], "fr");
    EXPECT_EQ(version["body"], "v2");
    EXPECT_EQ(call("GET", "/api/v1/notes/" + id + "/versions/2").json(), version);
    const Json detail = call("GET", "/api/v1/notes/" + id).json();
    EXPECT_EQ(detail["title"], chars("t", 500));
    EXPECT_EQ(detail["version_id"], version["version_id"]);
    // An edit stamps the document with the version's own creation time, so clients can compare the
    // two for equality.
    EXPECT_EQ(detail["updated_at"], version["created_at"]);
    // The edit sent no tags, so those given at creation stay. A new version does not derive tags
    // from its text.
    EXPECT_EQ(detail["tags"], Json({"a1"}));

    // A blank title keeps the stored one; over-long texts are refused before anything else.
    ASSERT_EQ(call("POST", "/api/v1/notes/" + id + "/versions", Json{{"body", "v3"}, {"title", "   "}}).status, 201u);
    EXPECT_EQ(call("GET", "/api/v1/notes/" + id).json()["title"], chars("t", 500));
    // The note id does not exist, yet the answer is 400 and not 404: the length is checked before
    // the note is looked up.
    auto long_body = call("POST", "/api/v1/notes/unknown/versions", Json{{"body", chars("b", 500001)}});
    EXPECT_EQ(long_body.body, error_body("BAD_REQUEST", "Bad request: body exceeds maximum length of 500000 characters"));
    auto long_title = call("POST", "/api/v1/notes/" + id + "/versions", Json{{"body", ""}, {"title", chars("t", 501)}});
    EXPECT_EQ(long_title.body, error_body("BAD_REQUEST", "Bad request: title exceeds maximum length of 500 characters"));
    // Two later versions have been added by now, and the first still reads as written, because an
    // edit appends a row and does not overwrite an earlier one.
    EXPECT_EQ(call("GET", "/api/v1/notes/" + id + "/versions/1").json()["body"], "v1");
}

TEST_F(NoteRoutes, DeleteIsSoftAndQueuesTheCleanUp) {
    const std::string id = new_note("to delete")["note_id"];
    auto first = call("DELETE", "/api/v1/notes/" + id);
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, R"({"success":true})");
    // The deletion sets deleted_at and updated_at to one and the same value, so the equality in
    // this query holds only if a single timestamp is used for both.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id = ? AND deleted_at IS NOT NULL AND deleted_at = "
                    "updated_at",
                    id),
              1);
    // The note row outlives the request. The request itself only marks the document and queues the
    // DeleteDocument job.
    EXPECT_EQ(count("SELECT COUNT(*) FROM note WHERE doc_id = ?", id), 1);
    EXPECT_EQ(jobs_for("DeleteDocument", id), 1);
    EXPECT_EQ(call("DELETE", "/api/v1/notes/" + id).status, 404u);
    // The type is set through SQL because the create route accepts only standard and inbox. The
    // note deleted above is no longer listed, so the loop below reaches this one and shows that an
    // insight note can be deleted like any other.
    exec("UPDATE note SET note_type = 'insight' WHERE doc_id = ?", new_note("insight")["note_id"].get<std::string>());
    const Json remaining = call("GET", "/api/v1/notes").json();
    for (const auto& row : remaining["items"])
        EXPECT_EQ(call("DELETE", "/api/v1/notes/" + row["note_id"].get<std::string>()).status, 200u);
}

TEST_F(NoteRoutes, ListWindowAndFilters) {
    const std::string p = create_project("P")["project_id"];
    const std::string q = create_project("Q")["project_id"];
    auto note = [&](const std::string& title, const Json& tags, const std::string& type,
                    const std::optional<std::string>& project) {
        Json body{{"title", title}, {"body", "text"}, {"tags", tags}, {"note_type", type}};
        // The member is added only when a project is given, so the other notes are created without
        // any project_id in the request.
        if (project) body["project_id"] = *project;
        const std::string id = create_note(body)["note_id"];
        return id;
    };
    // The projects decide the scope cases below: work is in P, idea in Q, and plain and pct are in
    // none. A project scope keeps the notes without a project beside those of the named project,
    // so P gives pct, plain and work. The global scope gives only the two without one. A project
    // scope that names no project gives nothing, while an unknown mode such as "Global", or a
    // project_id with no mode, filters nothing.
    const std::string work = note("Work log", {"work", "ideas"}, "standard", p);
    const std::string idea = note("Ideas 100% new", {"ideas"}, "inbox", q);
    const std::string plain = note("Plain_note", {"work"}, "standard", std::nullopt);
    const std::string pct = note("Percent", {"50%_off"}, "standard", std::nullopt);
    exec("UPDATE note SET note_type = 'insight' WHERE doc_id = ?", pct);
    // Distinct, known update times: newest first is pct, plain, idea, work.
    const std::string ids[] = {work, idea, plain, pct};
    // The notes fall on 1 to 4 January at 10:00. A "to" that is a bare date ends before that day's
    // notes: 2024-01-03 leaves out plain, and 2024-01-03T23:00:00 takes it in.
    for (int i = 0; i < 4; ++i)
        exec("UPDATE document SET updated_at = ?, created_at = ? WHERE doc_id = ?",
             "2024-01-0" + std::to_string(i + 1) + "T10:00:00+00:00",
             "2024-01-0" + std::to_string(i + 1) + "T10:00:00+00:00", ids[i]);

    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    // The search term is trimmed, ignores case and treats a percent sign as a wildcard, so "%"
    // alone finds all four. Tags behave differently: each one listed has to be on the note, as a
    // whole word and with no wildcard, so "wo" does not find "work" and "50%off" finds nothing.
    // Several note types widen the result, whereas several tags narrow it. A list of nothing but
    // commas sets no filter for tags or types, but for project_ids it selects no project and the
    // result is empty.
    const Case cases[] = {
        {"", {pct, plain, idea, work}},
        {"?search=%25", {pct, plain, idea, work}},
        {"?search=%20IDEAS%20", {idea}},
        {"?search=100%25", {idea}},
        {"?search=plain_", {plain}},
        {"?search=%20%20", {pct, plain, idea, work}},
        {"?tags=work,%20Ideas", {work}},
        {"?tags=WORK", {plain, work}},
        {"?tags=wo", {}},
        {"?tags=50_off", {pct}},
        {"?tags=50%25off", {}},
        {"?tags=50Xoff", {}},
        {"?tags=%2C%2C", {pct, plain, idea, work}},
        {"?note_type=Inbox,%20STANDARD", {plain, idea, work}},
        {"?note_type=,,", {pct, plain, idea, work}},
        {"?note_type=insight", {pct}},
        {"?from=2024-01-02&to=2024-01-03T23:00:00", {plain, idea}},
        {"?to=2024-01-03", {idea, work}},
        {"?from=", {pct, plain, idea, work}},
        {"?to=", {}},
        {"?scope_mode=global", {pct, plain}},
        {"?scope_mode=Global", {pct, plain, idea, work}},
        {"?scope_mode=all&project_id=" + p, {pct, plain, idea, work}},
        {"?project_id=" + p, {pct, plain, idea, work}},
        {"?scope_mode=project&project_id=%20" + p, {pct, plain, work}},
        {"?scope_mode=project", {}},
        {"?scope_mode=projects&project_ids=" + p + "," + q, {pct, plain, idea, work}},
        {"?scope_mode=projects&project_ids=" + q, {pct, plain, idea}},
        {"?scope_mode=projects&project_ids=,", {}},
        {"?limit=2", {pct, plain}},
        {"?limit=2&offset=2", {idea, work}},
        {"?offset=10", {}},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/api/v1/notes" + c.query);
        ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
        const Json list = r.json();
        std::vector<std::string> got;
        for (const auto& item : list["items"]) got.push_back(item["note_id"]);
        EXPECT_EQ(got, c.expected) << c.query;
        // The total counts every match and not just the rows of the page. With limit=2 it would be
        // 4 against two expected ids, so cases with a window are left out here.
        if (c.query.find("limit") == std::string::npos && c.query.find("offset") == std::string::npos) {
            EXPECT_EQ(list["total"], c.expected.size()) << c.query;
        }
    }

    const Json page = call("GET", "/api/v1/notes?limit=2&offset=1").json();
    EXPECT_EQ(members(page), (std::vector<std::string>{"items", "total", "limit", "offset"}));
    EXPECT_EQ(page["total"], 4);
    // List rows carry neither the body nor the project, unlike the note detail.
    EXPECT_EQ(members(page["items"][0]), (std::vector<std::string>{"note_id", "title", "note_type", "tags",
                                                                   "version_number", "created_at", "updated_at"}));
    EXPECT_EQ(call("GET", "/api/v1/notes?offset=10").json()["total"], 4);

    struct Window {
        std::string query;
        int limit, offset;
    };
    // Numbers out of range are pulled to the nearest bound and not refused: 0 and -5 become 1, 500
    // becomes 100, and an offset of -3 becomes 0. The last case also shows the default limit of
    // 20.
    for (const Window& w : {Window{"?limit=0", 1, 0}, Window{"?limit=-5", 1, 0}, Window{"?limit=500", 100, 0},
                            Window{"?offset=-3", 20, 0}}) {
        const Json list = call("GET", "/api/v1/notes" + w.query).json();
        EXPECT_EQ(list["limit"], w.limit) << w.query;
        EXPECT_EQ(list["offset"], w.offset) << w.query;
    }
    // A limit that is not a number, an empty one and a parameter given twice are errors, in
    // contrast to the numbers out of range above.
    for (const char* bad : {"?limit=abc", "?limit=", "?limit=1&limit=2", "?search=a&search=b"})
        EXPECT_EQ(call("GET", std::string("/api/v1/notes") + bad).status, 400u) << bad;
    // One unknown name refuses the whole request, even next to a valid one. The filter knows two
    // types more than the create route accepts, daily_brief and insight.
    auto memo = call("GET", "/api/v1/notes?note_type=standard,memo");
    EXPECT_EQ(memo.body, error_body("BAD_REQUEST",
                                    "Bad request: Invalid note_type 'memo'. Must be one of: standard, inbox, "
                                    "daily_brief, insight"));
    const auto other = server.create_account();
    EXPECT_EQ(call("GET", "/api/v1/notes", nullptr, other.token).json()["total"], 0);
}

TEST_F(NoteRoutes, ListSorts) {
    // Creation order differs from update order and from the titles' order; "Banana" before
    // "apple" would be a byte-order sort.
    const std::string cherry = new_note("cherry")["note_id"];
    const std::string banana = new_note("Banana")["note_id"];
    const std::string apple = new_note("apple")["note_id"];
    const std::string date = new_note("Date")["note_id"];
    struct Times {
        std::string id, created, updated;
    };
    // By update day the order is cherry 4, apple 3, date 2, banana 1, and by creation day date 4,
    // apple 3, banana 2, cherry 1. Each sort thus gives a different sequence, and using the wrong
    // column cannot pass.
    for (const Times& t : {Times{cherry, "2024-01-01", "2024-01-04"}, Times{banana, "2024-01-02", "2024-01-01"},
                           Times{apple, "2024-01-03", "2024-01-03"}, Times{date, "2024-01-04", "2024-01-02"}})
        exec("UPDATE document SET created_at = ?, updated_at = ? WHERE doc_id = ?", t.created + "T10:00:00+00:00",
             t.updated + "T10:00:00+00:00", t.id);

    struct Case {
        std::string query;
        std::vector<std::string> expected;
    };
    // Times sort newest first and titles from A to Z without regard to case. Spaces around the
    // name are trimmed, and an empty sort falls back to updated_at. Sorting comes before the
    // window is cut, so the second page starts at cherry, right where the first one ended.
    const Case cases[] = {
        {"", {cherry, apple, date, banana}},
        {"?sort=updated_at", {cherry, apple, date, banana}},
        {"?sort=created_at", {date, apple, banana, cherry}},
        {"?sort=title", {apple, banana, cherry, date}},
        {"?sort=%20title%20", {apple, banana, cherry, date}},
        {"?sort=", {cherry, apple, date, banana}},
        // two pages of the title order follow each other
        {"?sort=title&limit=2", {apple, banana}},
        {"?sort=title&limit=2&offset=2", {cherry, date}},
        {"?sort=title&search=a", {apple, banana, date}},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/api/v1/notes" + c.query);
        ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
        const Json list = r.json();
        std::vector<std::string> got;
        for (const auto& item : list["items"]) got.push_back(item["note_id"]);
        EXPECT_EQ(got, c.expected) << c.query;
    }
    // Although it is trimmed, the sort name is matched with its case, so "Title" is unknown.
    EXPECT_EQ(call("GET", "/api/v1/notes?sort=Title").body,
              error_body("BAD_REQUEST", "Bad request: Invalid sort 'Title'. Must be one of: updated_at, created_at, title"));
    // Only the three listed names are accepted as a whole, so a valid name with more text after it
    // is refused too.
    EXPECT_EQ(call("GET", "/api/v1/notes?sort=title%3B%20DROP%20TABLE%20note").status, 400u);
}

}  // namespace
}  // namespace lumeth::notes_test
