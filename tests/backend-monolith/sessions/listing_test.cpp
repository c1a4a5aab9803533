// GET /api/v1/think-sessions: paging, the filters with their normalisation, the scope
// filter over stored project lists, and the items with their counts and previews.
#include "sessions_fixture.h"

namespace lumeth::sessions_test {
namespace {

// Adds writers that go past the API, so a test can choose times, statuses and even malformed scope
// lists, and a reader that reduces a page to its session ids. Comparing that one vector checks
// both which sessions are listed and their order.
class SessionListing : public SessionsFixture {
protected:
    // A session written straight into the tables, active at `updated_at`.
    std::string add(const std::string& updated_at, const std::string& purpose = "general",
                    const std::string& status = "active", const std::optional<std::string>& context = std::nullopt,
                    const std::string& scope_mode = "all", const std::optional<std::string>& scope_ids = std::nullopt,
                    const std::string& language = "en") const {
        const std::string id = new_uuid_v4();
        // The document row carries the vault and the activity time and the think_session row the
        // rest; the two are joined by the shared doc_id.
        exec(
            "INSERT INTO document (doc_id, vault_id, doc_type, created_at, updated_at) VALUES (?, ?, "
            "'think_session', ?, ?)",
            id, account.vault_id, updated_at, updated_at);
        exec(
            "INSERT INTO think_session (doc_id, topic, purpose, language_code, status, started_at, context_json, "
            "scope_mode, scope_project_ids) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, "Topic " + updated_at, purpose, language, status, updated_at, context, scope_mode, scope_ids);
        return id;
    }
    void message(const std::string& session_id, const std::string& role, const std::string& content,
                 const std::string& at = "2024-01-01T00:00:00+00:00") const {
        // Only the message row is written. The document's update time stays as add() set it, so
        // adding a message here does not move the session in the list.
        exec(
            "INSERT INTO think_session_message (message_id, session_doc_id, role, content, created_at) VALUES (?, ?, "
            "?, ?, ?)",
            new_uuid_v4(), session_id, role, content, at);
    }
    std::vector<std::string> ids(const std::string& query) const {
        auto r = call("GET", "/api/v1/think-sessions" + query);
        // An EXPECT is used because the ASSERT macros return without a value and so cannot stand
        // in a function that returns a vector.
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        // The parsed page is kept in a local, since looping directly over a member of a temporary
        // would leave the loop with a dangling reference.
        const Json page = r.json();
        std::vector<std::string> out;
        for (const auto& item : page["items"]) out.push_back(item["session_id"]);
        return out;
    }
};

// Twenty-five sessions with messages overfill the default page of 20 by five, which lets one set
// of data show the default, the clamping and a partial last page.
TEST_F(SessionListing, PagesNewestActivityFirstAndLeavesEmptySessionsOut) {
    std::vector<std::string> sessions;
    for (int i = 0; i < 25; ++i) {
        char at[32];
        // The day is padded to two digits, giving 01 to 25, so the times sort the same way as text
        // and as dates.
        std::snprintf(at, sizeof at, "2024-01-%02dT00:00:00+00:00", i + 1);
        sessions.push_back(add(at));
        message(sessions.back(), "user", "hello");
    }
    // This session is the newest but has no message. It would head the list if it were not left
    // out, and it does so once exclude_empty is false.
    const std::string empty = add("2024-02-01T00:00:00+00:00");
    auto r = call("GET", "/api/v1/think-sessions");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(members(r.json()), (std::vector<std::string>{"items", "total"}));
    // The total counts the matching sessions, not the 20 on the page, and leaves out the empty
    // one.
    EXPECT_EQ(r.json()["total"], 25);
    auto page = ids("");
    ASSERT_EQ(page.size(), 20u);
    EXPECT_EQ(page.front(), sessions[24]);
    EXPECT_EQ(ids("?exclude_empty=false").front(), empty);
    struct Case {
        std::string query;
        std::size_t size;
    };
    // A limit of 0 is raised to 1 and a negative offset is taken as 0, rather than being refused.
    // Offset 20 leaves 25 - 20 = 5 items, and offset 30 lies past the end and gives an empty page.
    const Case cases[] = {
        {"?limit=0", 1}, {"?limit=500", 25}, {"?offset=-5", 20}, {"?offset=30", 0}, {"?offset=20", 5}};
    for (const auto& c : cases) EXPECT_EQ(ids(c.query).size(), c.size) << c.query;
    // The total does not depend on the offset, so a caller who has gone past the end still learns
    // how many sessions there are.
    EXPECT_EQ(call("GET", "/api/v1/think-sessions?offset=30").json()["total"], 25);
    // Out-of-range numbers are clamped, but values that do not parse as the expected type are
    // refused.
    EXPECT_EQ(call("GET", "/api/v1/think-sessions?exclude_empty=yes").status, 400u);
    EXPECT_EQ(call("GET", "/api/v1/think-sessions?limit=x").status, 400u);
}

// The dates rise from one session to the next, so an unfiltered result lists them in reverse order
// of creation.
TEST_F(SessionListing, FiltersAreNormalisedAndRefusedBeforeAnyQuery) {
    const std::string ideation = add("2024-01-01", "ideation");
    const std::string ended = add("2024-01-02", "general", "ended");
    const std::string korean = add("2024-01-03", "general", "active", std::nullopt, "all", std::nullopt, "ko");
    // The origin lives inside the context JSON and has no argument of its own in add(), so it is
    // passed as raw text.
    const std::string from_note =
        add("2024-01-04", "general", "active",
            R"({"session_mode":"coaching","origin":{"origin_type":"Note","origin_id":"n1"}})");
    for (const auto& id : {ideation, ended, korean, from_note}) message(id, "user", "x");
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // Purpose is trimmed and lowercased, so " Ideation " finds "ideation", and a blank one means
    // no filter. An empty language, by contrast, is a filter that matches nothing. The origin type
    // is trimmed but keeps its case, so "note" does not find "Note".
    const Case cases[] = {
        {"?purpose=%20Ideation%20", {ideation}},
        {"?purpose=%20", {from_note, korean, ended, ideation}},
        {"?status=ENDED", {ended}},
        {"?language=ko", {korean}},
        {"?language=", {}},
        {"?origin_type=%20Note%20", {from_note}},
        {"?origin_type=note", {}},
        {"?origin_id=n1", {from_note}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.ids) << c.query;
    EXPECT_EQ(call("GET", "/api/v1/think-sessions?purpose=brainstorm").body,
              bad_request("Invalid purpose filter: brainstorm"));
    // A session can be paused, yet "paused" is not accepted as a filter value and is refused
    // instead of giving an empty list.
    EXPECT_EQ(call("GET", "/api/v1/think-sessions?status=paused").body, bad_request("Invalid status filter: paused"));
}

// Five sessions cover the stored forms: no list, one project, two projects and a text that is not
// JSON. The broken one must neither match a project nor make the whole query fail.
TEST_F(SessionListing, ScopeFiltersMatchElementsOfTheStoredProjectList) {
    const std::string global = add("2024-01-01", "general", "active", std::nullopt, "global");
    const std::string all = add("2024-01-02");
    const std::string one = add("2024-01-03", "general", "active", std::nullopt, "project", R"(["a"])");
    // "ab" is there to show that asking for "a" compares whole elements and not parts of their
    // text.
    const std::string two = add("2024-01-04", "general", "active", std::nullopt, "projects", R"(["b","ab"])");
    const std::string broken = add("2024-01-05", "general", "active", std::nullopt, "projects", "not json");
    for (const auto& id : {global, all, one, two, broken}) message(id, "user", "x");
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    };
    // An unknown mode such as "Global" switches the filter off, but a known mode without a usable
    // id matches nothing. In "a,,b" the empty piece is skipped and either id is enough, whatever
    // mode the session has stored. "%25" decodes to "%", which must not act as a wildcard. Project
    // ids count only with their own mode, so project_id alone changes nothing.
    const Case cases[] = {
        {"?scope_mode=global", {global}},
        {"?scope_mode=Global", {broken, two, one, all, global}},
        {"?scope_mode=project&project_id=a", {one}},
        {"?scope_mode=project&project_id=%20", {}},
        {"?scope_mode=project", {}},
        {"?scope_mode=projects&project_ids=a,,b", {two, one}},
        {"?scope_mode=projects&project_ids=%20,%20", {}},
        {"?scope_mode=projects&project_ids=%25", {}},
        {"?project_id=a", {broken, two, one, all, global}},
        {"?scope_mode=project&project_ids=a", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.ids) << c.query;
    EXPECT_EQ(call("GET", "/api/v1/think-sessions?scope_mode=project").json()["total"], 0);
}

// The two sessions are opposites: one has each optional item field set, the other has none and a
// message that leaves no preview text.
TEST_F(SessionListing, ItemsCarryCountsModesAndCleanPreviews) {
    const std::string id = add("2024-01-01", "general", "ended", R"({"session_mode":"organize"})");
    exec("UPDATE think_session SET ended_at = 'later', expected_output = 'memo' WHERE doc_id = ?", id);
    // The assistant speaks first, so the preview must come from the first user message and not
    // simply from the oldest one.
    message(id, "assistant", "Welcome", "2024-01-01T00:00:00+00:00");
    message(id, "user", "**Goal:** ship `beta` (soon)", "2024-01-01T00:00:01+00:00");
    message(id, "user", "second", "2024-01-01T00:00:02+00:00");
    const std::string plain = add("2024-01-02");
    // Cleaning takes away all three characters, and an empty preview is left out of the item.
    message(plain, "user", "###");
    const Json items = call("GET", "/api/v1/think-sessions").json()["items"];
    ASSERT_EQ(items.size(), 2u);
    // The list runs newest first, so the session of 2 January is at index 0 and this older one at
    // index 1.
    const Json& first = items[1];
    EXPECT_EQ(members(first), (std::vector<std::string>{"session_id", "topic", "purpose", "session_mode",
                                                        "expected_output", "language_code", "status", "message_count",
                                                        "created_at", "activity_at", "ended_at", "preview_snippet"}));
    // The count covers the assistant's message as well as the two from the user.
    EXPECT_EQ(first["message_count"], 3);
    EXPECT_EQ(first["session_mode"], "organize");
    // Asterisks, backticks and parentheses are dropped, while the colon and the words stay.
    EXPECT_EQ(first["preview_snippet"], "Goal: ship beta soon");
    EXPECT_EQ(first["ended_at"], "later");
    // The activity time is the document's update time, not the time of the latest message, which
    // here is two seconds past midnight.
    EXPECT_EQ(first["activity_at"], "2024-01-01");
    const Json& second = items[0];
    // Fields without a value are treated in two ways: the end time and the preview are missing
    // from the item, while the expected output is present as null.
    EXPECT_FALSE(second.contains("ended_at"));
    EXPECT_FALSE(second.contains("preview_snippet"));
    EXPECT_TRUE(second["expected_output"].is_null());
    // With no context stored, the mode falls back to "coaching".
    EXPECT_EQ(second["session_mode"], "coaching");

    // Only the caller's live sessions are listed.
    exec("UPDATE document SET deleted_at = 'x' WHERE doc_id = ?", plain);
    auto other = server.create_account();
    EXPECT_EQ(ids(""), (std::vector<std::string>{id}));
    EXPECT_EQ(call("GET", "/api/v1/think-sessions", nullptr, other.token).json()["total"], 0);
}

}  // namespace
}  // namespace lumeth::sessions_test
