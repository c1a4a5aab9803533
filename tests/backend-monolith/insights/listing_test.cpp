// GET /api/v1/insights over real HTTP: the filters after trimming and lower-casing, the
// search over titles and bodies, the page window, the total, and what never appears.
#include "insights_fixture.h"

namespace lumeth::insights_test {
namespace {

// Listing tests read pages through titles() and fix the order beforehand with stamp(), because the
// expected titles are compared as an ordered list.
class InsightList : public InsightsFixture {
protected:
    // Titles of a listing, in order, with its total.
    std::pair<std::vector<std::string>, std::int64_t> titles(const std::string& query) const {
        // The query is appended as it stands, so a caller passes it with its leading "?" and
        // already percent-encoded, or passes an empty string for no parameters.
        auto r = call("GET", "/api/v1/insights" + query);
        // A helper that returns a value cannot use ASSERT, so a refused request is reported here
        // with its query and answer before the body is read as JSON.
        EXPECT_EQ(r.status, 200u) << query << ": " << r.body;
        const Json page = r.json();
        std::vector<std::string> out;
        for (const auto& insight : page["insights"]) out.push_back(insight["title"]);
        return {out, page["total"].get<std::int64_t>()};
    }
    // Gives the insight a distinct updated_at, so the order is known.
    void stamp(const std::string& id, int minute) const {
        // Adding 10 keeps the minute at two digits, so minute 0 becomes 00:10 and minute 20
        // becomes 00:30. The largest minute that still gives a valid time is 49. A later stamp
        // puts the insight nearer the top of the listing.
        exec("UPDATE insight SET updated_at = ? WHERE doc_id = ?", "2025-01-01T00:" + std::to_string(10 + minute) +
                                                                       ":00+00:00",
             id);
    }
};

TEST_F(InsightList, FiltersSearchAndWindow) {
    const std::string project = new_uuid_v4();
    exec("INSERT INTO project (project_id, vault_id, name) VALUES (?, ?, 'P')", project, account.vault_id);
    struct Seed {
        const char* title;
        Json extra;
    };
    // Fields left out take their defaults, which the cases below rely on: an absent status lists
    // as active and an absent origin as manual. Hiring is therefore active, and Garden manual.
    const Seed seeds[] = {
        {"Pricing plan", {{"status", "draft"}, {"origin", "session"}}},
        {"Hiring", {{"body", "A PLAN for the team"}, {"origin", "system"}}},
        {"Garden", {{"status", "archived"}, {"project_id", project}}},
        {"Café notes", {{"body", "100% sure"}}},
        {"Under_score", Json::object()},
    };
    int minute = 0;
    for (const auto& seed : seeds) {
        Json body = seed.extra;
        body["title"] = seed.title;
        // Stamps run from 0 to 4 in seed order, so the listing shows the seeds in reverse.
        stamp(new_insight(body), minute++);
    }
    // Never listed: a deleted insight, an ordinary note, another vault's insight, and an
    // insight whose origin is missing is listed but never matches an origin filter.
    const std::string deleted = new_insight(Json{{"title", "Deleted plan"}});
    ASSERT_EQ(call("DELETE", "/api/v1/insights/" + deleted).status, 200u);
    // The deleted insight, this note and the other vault's insight contain the word "plan", so if
    // one of them leaked, the ?search=Plan case would exceed its expected total of 2.
    new_note("Plan note");
    auto other = server.create_account();
    new_insight(Json{{"title", "Their plan"}}, other.token);
    const std::string no_origin = new_insight(Json{{"title", "No origin"}});
    exec("UPDATE insight SET origin = NULL WHERE doc_id = ?", no_origin);
    // Stamp 20 is later than the seeds' 0 to 4, so this insight leads the unfiltered listing and
    // is the one row of the limit=1 cases.
    stamp(no_origin, 20);

    using Titles = std::vector<std::string>;
    // The total counts the matches before the page window is cut, so it can be larger than the
    // number of expected titles.
    struct Case {
        std::string query;
        Titles expected;
        std::int64_t total;
    };
    const Titles all = {"No origin", "Under_score", "Café notes", "Garden", "Hiring", "Pricing plan"};
    // A blank filter counts as absent. Limits of 0 and -3 still give one row, a negative offset
    // starts at the first row, and an offset past the end gives an empty page with the full total
    // of 6. %25 decodes to the LIKE wildcard %, so it matches everything, while 100%25 needs the
    // text "100" and finds only the body of Café notes. ?search=Plan finds Hiring through its
    // body, "A PLAN for the team".
    const Case cases[] = {
        {"", all, 6},
        {"?status=%20Active%20", {"No origin", "Under_score", "Café notes", "Hiring"}, 4},
        {"?status=%20", all, 6},
        {"?status=DRAFT", {"Pricing plan"}, 1},
        {"?origin=SESSION", {"Pricing plan"}, 1},
        {"?origin=manual", {"Under_score", "Café notes", "Garden"}, 3},
        {"?search=Plan", {"Hiring", "Pricing plan"}, 2},
        {"?search=caf%C3%A9", {"Café notes"}, 1},
        {"?search=CAF%C3%89", Titles{}, 0},  // LIKE folds ASCII letters only
        {"?search=%20%20", all, 6},
        {"?search=%25", all, 6},
        {"?search=_", all, 6},  // the wildcard keeps its meaning
        {"?search=100%25", {"Café notes"}, 1},
        {"?project_id=%20" + project + "%20", {"Garden"}, 1},
        {"?project_id=nope", Titles{}, 0},
        {"?limit=0", {"No origin"}, 6},
        {"?limit=-3", {"No origin"}, 6},
        {"?limit=2&offset=1", {"Under_score", "Café notes"}, 6},
        {"?offset=-5&limit=1", {"No origin"}, 6},
        {"?offset=50", Titles{}, 6},
        {"?status=active&origin=manual&search=e", {"Under_score", "Café notes"}, 2},
        {"?unknown=1", all, 6},
    };
    for (const auto& c : cases) {
        auto [got, total] = titles(c.query);
        EXPECT_EQ(got, c.expected) << c.query;
        EXPECT_EQ(total, c.total) << c.query;
    }

    auto listed = call("GET", "/api/v1/insights?limit=1").json();
    EXPECT_EQ(members(listed), (std::vector<std::string>{"insights", "total"}));
    // A listed insight has the same JSON as the single read, so a field added to one route must
    // appear in the other.
    EXPECT_EQ(listed["insights"][0], call("GET", "/api/v1/insights/" + no_origin).json());
    EXPECT_TRUE(listed["insights"][0]["origin"].is_null());
}

TEST_F(InsightList, PagesAreAtMostAHundred) {
    // With 105 rows, both the cap of 100 and the default page of 20 cut the page while the total
    // stays 105. Archived insights are listed too when no status is asked for.
    for (int i = 0; i < 105; ++i) new_insight(Json{{"title", "n" + std::to_string(i)}, {"status", "archived"}});
    auto [page, total] = titles("?limit=500");
    EXPECT_EQ(page.size(), 100u);
    EXPECT_EQ(total, 105);
    EXPECT_EQ(titles("").first.size(), 20u);
}

TEST_F(InsightList, RefusedParameters) {
    struct Case {
        std::string query;
        unsigned status;
        std::string answer;  // compared when not empty
    };
    // The status is trimmed and lower-cased before it is checked, so "%20Deleted%20" is answered
    // with "deleted". The last three cases fail while the query string is being read: a word for a
    // number, a repeated parameter, and 99999999999, which does not fit in 32 bits.
    const Case cases[] = {
        {"?status=deleted", 400, bad_request("Invalid status: deleted")},
        {"?status=%20Deleted%20", 400, bad_request("Invalid status: deleted")},
        {"?origin=user", 400, bad_request("Invalid origin 'user'. Must be one of: manual, session, system")},
        {"?limit=ten", 400, ""},
        {"?limit=1&limit=2", 400, ""},
        {"?offset=99999999999", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = call("GET", "/api/v1/insights" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer) << c.query;
        } else {
            // Searching backwards from position 0 can only match at the start, so this checks the
            // prefix and leaves the rest of the parser's message open.
            EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << c.query << ": " << r.body;
        }
    }
}

}  // namespace
}  // namespace lumeth::insights_test
