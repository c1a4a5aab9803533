// The writing templates over real HTTP: the three system templates of a fresh database,
// user templates private to their owner, the checks of creation and update, the refusals
// on system templates, and a stored section list that cannot be read.
#include "lumeth/backend/services/templates.h"
#include "outputs_fixture.h"

namespace lumeth::outputs_test {
namespace {

// The default prompt "p" serves the cases in which the prompt does not matter.
Json section(const std::string& id, const std::string& title, const std::string& prompt = "p") {
    return Json{{"id", id}, {"title", title}, {"prompt", prompt}};
}

class Templates : public OutputsFixture {
protected:
    // A second account beside the fixture's own. This initializer runs after the base constructor,
    // so the server already exists.
    TestServer::Account other = server.create_account();

    // Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failed
    // creation the test goes on with whatever JSON came back.
    Json create(Json body, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/templates", body, token);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
    // The smallest accepted body. The id and title carry spaces and the prompt is empty on
    // purpose: all of this is allowed, and later checks expect it back unchanged.
    Json valid(const std::string& name) const {
        return Json{{"name", name}, {"sections", {section(" s1 ", " Title ", "")}}, {"locale", "en"}};
    }
};

TEST_F(Templates, AFreshDatabaseListsTheSystemTemplatesToEveryone) {
    for (const auto& token : {account.token, other.token}) {
        auto r = call("GET", "/api/v1/templates", nullptr, token);
        ASSERT_EQ(r.status, 200u);
        // Comparing the raw body pins the order of the items and of their members, and shows that
        // list items carry neither sections nor the default prompt.
        EXPECT_EQ(r.body,
                  R"({"items":[{"template_id":"daily-brief","name":"Daily Brief","description":"A morning brief that )"
                  R"(summarizes recent activity, tasks, reminders, and insights.","locale":"en","is_system":true},)"
                  R"({"template_id":"decision-record","name":"Decision Record","description":"A structured template )"
                  R"(for documenting important decisions and their rationale.","locale":"en","is_system":true},)"
                  R"({"template_id":"principle-note","name":"Principle Note","description":"A structured template )"
                  R"(for documenting personal or team principles with evidence.","locale":"en","is_system":true}],)"
                  R"("total":3})");
    }
    // A single template adds to the list's members its sections, its default prompt and both
    // timestamps.
    const Json daily = call("GET", "/api/v1/templates/daily-brief", nullptr, other.token).json();
    EXPECT_EQ(members(daily),
              (std::vector<std::string>{"template_id", "name", "description", "sections", "default_prompt", "locale",
                                        "is_system", "created_at", "updated_at"}));
    EXPECT_EQ(daily["default_prompt"], "Generate a daily brief based on my notes and calendar.");
    ASSERT_EQ(daily["sections"].size(), 4u);
    EXPECT_EQ(daily["sections"][1],
              section("changes", "Recent Changes", "What notable changes happened in your content?"));
    const Json decision = call("GET", "/api/v1/templates/decision-record").json();
    EXPECT_EQ(decision["sections"].size(), 6u);
    EXPECT_EQ(decision["sections"][5]["id"], "next-actions");
    const Json principle = call("GET", "/api/v1/templates/principle-note").json();
    EXPECT_EQ(principle["sections"].size(), 5u);
    EXPECT_EQ(principle["sections"][1], section("when-applies", "When it applies",
                                                "When does this principle apply? List 1-3 specific situations."));
    EXPECT_EQ(principle["default_prompt"], "Help me articulate a principle based on what I have learned.");
}

TEST_F(Templates, UserTemplatesArePrivateToTheirOwner) {
    const Json zeta = create(valid("Zeta"));
    const Json alpha = create(valid("alpha"));
    EXPECT_EQ(zeta["is_system"], false);
    EXPECT_EQ(zeta["created_at"], zeta["updated_at"]);
    // Sections come back with the padding they were sent with; nothing is trimmed.
    EXPECT_EQ(zeta["sections"], (Json{section(" s1 ", " Title ", "")}));
    EXPECT_TRUE(zeta["description"].is_null());
    EXPECT_TRUE(is_uuid_text(zeta["template_id"].get<std::string>()));

    // Five are the three system templates plus these two, with the system ones first. "Zeta"
    // stands before "alpha", which an order by name that ignores case would reverse.
    const Json mine = call("GET", "/api/v1/templates").json();
    EXPECT_EQ(mine["total"], 5);
    EXPECT_EQ(mine["items"][3]["name"], "Zeta");
    EXPECT_EQ(mine["items"][4]["name"], "alpha");
    EXPECT_EQ(call("GET", "/api/v1/templates", nullptr, other.token).json()["total"], 3);

    const std::string id = zeta["template_id"];
    // Another account gets the same text as for an id that does not exist, so the answer does not
    // reveal that the template is there.
    const std::string missing = not_found("Template not found: " + id);
    EXPECT_EQ(call("GET", "/api/v1/templates/" + id, nullptr, other.token).body, missing);
    EXPECT_EQ(call("PUT", "/api/v1/templates/" + id, Json{{"name", "Mine now"}}, other.token).body, missing);
    EXPECT_EQ(call("DELETE", "/api/v1/templates/" + id, nullptr, other.token).body, missing);
    // Equality with the whole creation answer, updated_at included, shows that the refused PUT and
    // DELETE left no trace.
    EXPECT_EQ(call("GET", "/api/v1/templates/" + id).json(), zeta);
}

// Everyone can see system templates, so a change is refused with 403 rather than with the
// not-found answer used for another user's template.
TEST_F(Templates, SystemTemplatesRefuseChanges) {
    auto put = call("PUT", "/api/v1/templates/decision-record", Json{{"name", "Mine"}});
    EXPECT_EQ(put.status, 403u);
    EXPECT_EQ(put.body, error_body("FORBIDDEN", "Forbidden: Cannot modify system templates. Create a copy instead."));
    auto del = call("DELETE", "/api/v1/templates/decision-record");
    EXPECT_EQ(del.status, 403u);
    EXPECT_EQ(del.body, error_body("FORBIDDEN", "Forbidden: Cannot delete system templates"));
    EXPECT_EQ(call("GET", "/api/v1/templates/decision-record").json()["name"], "Decision Record");
}

TEST_F(Templates, CreateChecks) {
    // Fifty sections are the most that pass and fifty_one is one past the limit. All of them share
    // the id "s", so the accepted case also shows that section ids need not be unique.
    Json fifty = Json::array();
    for (int i = 0; i < 50; ++i) fifty.push_back(section("s", "t"));
    Json fifty_one = fifty;
    fifty_one.push_back(section("s", "t"));
    // Replaces or adds top-level members of a valid body, so each case built with it differs only
    // where its name says. It cannot remove a member, which is why the case without a locale is
    // written out in full.
    auto with = [&](Json changes) {
        Json body = valid("Name");
        for (auto it = changes.begin(); it != changes.end(); ++it) body[it.key()] = it.value();
        return body;
    };
    struct Case {
        const char* name;
        Json body;
        unsigned status;
        std::string answer;  // empty: not compared
    };
    // A missing required member gives 422, while a value that breaks a rule gives 400 with an
    // exact text. Lengths are counted before trimming: two spaces and 499 letters make 501. They
    // count characters, not bytes: 500 three-byte characters are 1500 bytes and pass. In "lengths
    // before blanks" the second section has both a blank id and a title of 501, and the answer
    // names the title, so all lengths are checked before blanks.
    const Case cases[] = {
        {"locale in capitals", with({{"locale", "EN"}}), 400, bad_request("Unsupported locale: EN")},
        {"locale with a space", with({{"locale", " en"}}), 400, bad_request("Unsupported locale:  en")},
        {"no locale", Json{{"name", "n"}, {"sections", {section("s", "t")}}}, 422, ""},
        {"blank name", with({{"name", "   "}}), 400, bad_request("Template name is required")},
        {"name of 501 with spaces", with({{"name", "  " + chars("n", 499)}}), 400,
         bad_request("name exceeds maximum length of 500 characters")},
        {"no sections", with({{"sections", Json::array()}}), 400, bad_request("sections must not be empty")},
        {"51 sections", with({{"sections", fifty_one}}), 400, bad_request("sections exceed max count: 50")},
        {"id of 101", with({{"sections", {section(chars("i", 101), "t")}}}), 400,
         bad_request("sections[0].id exceeds maximum length of 100 characters")},
        {"lengths before blanks", with({{"sections", {section("s", "t"), section(" ", chars("t", 501))}}}), 400,
         bad_request("sections[1].title exceeds maximum length of 500 characters")},
        {"blank title", with({{"sections", {section("s", "t"), section("s2", "\t")}}}), 400,
         bad_request("sections[1].title must not be empty")},
        {"prompt of 10001", with({{"sections", {section("s", "t", chars("p", 10001))}}}), 400,
         bad_request("sections[0].prompt exceeds maximum length of 10000 characters")},
        {"description of 2001", with({{"description", chars("d", 2001)}}), 400,
         bad_request("description exceeds maximum length of 2000 characters")},
        {"default prompt of 10001", with({{"default_prompt", chars("d", 10001)}}), 400,
         bad_request("default_prompt exceeds maximum length of 10000 characters")},
        {"section without prompt", with({{"sections", {Json{{"id", "s"}, {"title", "t"}}}}}), 422, ""},
        {"fifty sections", with({{"sections", fifty}}), 200, ""},
        {"id of 100 and a name of 500 three-byte characters",
         with({{"name", chars("\xE2\x82\xAC", 500)}, {"sections", {section(chars("i", 100), "t")}}}), 200, ""},
    };
    for (const auto& c : cases) {
        auto r = call("POST", "/api/v1/templates", c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // An empty `answer` leaves only the status to be checked, as for the 422 rows and the
        // accepted ones, whose bodies hold generated values.
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer) << c.name;
        }
    }
    // Just the two cases answered with 200 left a row; a refused creation stores nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM template WHERE is_system = 0"), 2);
}

TEST_F(Templates, UpdateMergesAndDeleteRemoves) {
    Json body = valid("Mine");
    body["description"] = "kept";
    body["default_prompt"] = "prompt";
    body["locale"] = "fr";
    const Json created = create(body);
    const std::string id = created["template_id"];
    const std::string path = "/api/v1/templates/" + id;
    // Plants a recognizable old time and a section list with odd spacing and member order, so that
    // the next update shows what it rewrites even when the request names no member.
    exec(
        "UPDATE template SET updated_at = 'earlier', sections = '[ {\"prompt\":\"p\", \"title\":\"t\", \"id\":\"s\"} "
        "]' "
        "WHERE template_id = ?",
        id);

    // An empty object is a valid update: it changes no content but still moves updated_at, while
    // created_at stays.
    auto same = call("PUT", path, Json::object());
    ASSERT_EQ(same.status, 200u) << same.body;
    EXPECT_NE(same.json()["updated_at"], "earlier");
    EXPECT_EQ(same.json()["created_at"], created["created_at"]);
    EXPECT_EQ(same.json()["description"], "kept");
    // The stored sections were read and written again in compact form with the members in id,
    // title, prompt order, although the request did not send them.
    EXPECT_EQ(text("SELECT sections FROM template WHERE template_id = ?", id),
              R"([{"id":"s","title":"t","prompt":"p"}])");

    // An explicit null clears the description, while the default prompt, absent from the request,
    // is kept. The locale is accepted but has no effect: "fr" stays although "en" was sent.
    const Json cleared = call("PUT", path, Json{{"description", nullptr}, {"locale", "en"}}).json();
    EXPECT_TRUE(cleared["description"].is_null());
    EXPECT_EQ(cleared["default_prompt"], "prompt");
    EXPECT_EQ(cleared["locale"], "fr");
    // A sent section list replaces the old one as a whole; sections are not merged by id.
    const Json renamed =
        call("PUT", path, Json{{"name", "Renamed"}, {"default_prompt", nullptr}, {"sections", {section("a", "b")}}})
            .json();
    EXPECT_EQ(renamed["name"], "Renamed");
    EXPECT_TRUE(renamed["default_prompt"].is_null());
    EXPECT_EQ(renamed["sections"], (Json{section("a", "b")}));

    struct Case {
        std::string target;
        Json body;
        std::string answer;
    };
    // The two unknown targets show the order of the checks: a blank name is refused before the
    // template is looked up, and only a valid request reaches the not-found answer.
    const Case cases[] = {
        {path, Json{{"name", " "}}, bad_request("Template name cannot be empty")},
        {path, Json{{"sections", Json::array()}}, bad_request("sections must not be empty")},
        {"/api/v1/templates/unknown", Json{{"name", ""}}, bad_request("Template name cannot be empty")},
        {"/api/v1/templates/unknown", Json{{"name", "x"}}, not_found("Template not found: unknown")},
    };
    for (const auto& c : cases) EXPECT_EQ(call("PUT", c.target, c.body).body, c.answer) << c.target;

    auto removed = call("DELETE", path);
    EXPECT_EQ(removed.status, 200u);
    EXPECT_EQ(removed.body, R"({"success":true})");
    // Deleting twice is not silent: the second call finds nothing, and the count below shows that
    // the row itself is gone rather than marked as deleted.
    EXPECT_EQ(call("DELETE", path).body, not_found("Template not found: " + id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM template WHERE template_id = ?", id), 0);
}

TEST_F(Templates, AStoredSectionListThatCannotBeReadFailsItsReaders) {
    const std::string id = create(valid("Broken"))["template_id"];
    // The stored section lacks its prompt, which the reader requires. Writing by SQL gets around
    // the checks of the creation route.
    exec("UPDATE template SET sections = '[{\"id\":\"s\",\"title\":\"t\"}]' WHERE template_id = ?", id);
    const std::string internal = error_body("INTERNAL_ERROR", "An internal error occurred");
    EXPECT_EQ(call("GET", "/api/v1/templates/" + id).body, internal);
    // The owner's list fails as well, although its items do not show sections. Such a row
    // therefore blocks the whole list of its owner, while the other account, whose list does not
    // include it, still gets its three.
    EXPECT_EQ(call("GET", "/api/v1/templates").body, internal);
    EXPECT_EQ(call("GET", "/api/v1/templates", nullptr, other.token).json()["total"], 3);

    // Elements must be objects and the prompt must be a string; one that is not refuses the list.
    EXPECT_FALSE(templates::parse_template_sections("[1]"));
    EXPECT_FALSE(templates::parse_template_sections(R"([{"id":"s","title":"t","prompt":2}])"));
    // Extra whitespace, unknown members and an empty prompt are tolerated. The unknown member is
    // lost when the list is written again.
    auto read = templates::parse_template_sections(R"( [ {"id":"s","extra":true,"title":"t","prompt":""} ] )");
    ASSERT_TRUE(read);
    EXPECT_EQ(templates::template_sections_to_json(*read), R"([{"id":"s","title":"t","prompt":""}])");
}

}  // namespace
}  // namespace lumeth::outputs_test
