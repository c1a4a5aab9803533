// GET /api/v1/claims/opinion-profile: the caller's stances by kind, within their caps,
// newest first, with linked entity names; the scope and project filters.
#include <algorithm>

#include "claims_fixture.h"

namespace lumeth::claims_test {
namespace {

// Checks the profile built from one caller's claims: which claims enter it, how they are grouped,
// ordered and cut off, and how query parameters narrow it. Claims are written straight into the
// database, because each test depends on exact asserted_at times, and the profile is then read
// through the route. Tests that need special rows, such as superseded or deleted ones, alter them
// with SQL between the two steps.
class OpinionProfileRoute : public ClaimsFixture {
protected:
    // Claims of one kind asserted a minute apart (the last is the newest); gives their ids.
    std::vector<std::string> insert_claims(const std::string& kind, int n, const std::string& owner,
                                           const std::string& base = "2024-01-01",
                                           const std::string& scope = "workspace",
                                           const std::optional<std::string>& project = std::nullopt) const {
        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(new_uuid_v4());
            // SQLite adds the offset to the base date, so with the default base, claim 0 is at
            // 00:00 and claim 39 at 00:39. The index also goes into the statement, and a missing
            // project is stored as null.
            exec(
                "INSERT INTO claim (claim_id, vault_id, claim_kind, statement, owner_user_id, scope, project_id, "
                "asserted_at) VALUES (?, ?, ?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%S+00:00', ?, ?))",
                ids.back(), account.vault_id, kind, kind + " " + std::to_string(i), owner, scope, project, base,
                "+" + std::to_string(i) + " minutes");
        }
        return ids;
    }
    // The query is appended as given, so callers include the question mark and do their own
    // percent-encoding.
    Json profile(const std::string& query = {}) const {
        auto r = call("GET", "/api/v1/claims/opinion-profile" + query);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
};

TEST_F(OpinionProfileRoute, AnEmptyProfile) {
    const Json p = profile();
    // Compares the member names in order, so a reordering of the answer fails as well as a missing
    // list.
    EXPECT_EQ(members(p), (std::vector<std::string>{"principles", "beliefs", "preferences", "constraints",
                                                    "active_decisions", "compiled_at"}));
    for (const char* list : {"principles", "beliefs", "preferences", "constraints", "active_decisions"})
        EXPECT_EQ(p[list], Json::array()) << list;
    // The compile time must carry an explicit UTC offset.
    EXPECT_NE(p["compiled_at"].get<std::string>().find("+00:00"), std::string::npos);
}

TEST_F(OpinionProfileRoute, ListsKeepTheirCapsNewestFirst) {
    // Ten more than the cap of 30, so the oldest ten, 0 to 9, must drop out. The kept list runs
    // from claim 39 down to claim 10.
    const auto beliefs = insert_claims("belief", 40, account.user_id);
    insert_claims("principle", 25, account.user_id);
    insert_claims("preference", 3, account.user_id);
    insert_claims("constraint", 16, account.user_id);
    insert_claims("decision", 2, account.user_id);
    // Facts have no list of their own in the profile.
    insert_claims("fact", 5, account.user_id);
    const Json p = profile();
    struct Case {
        const char* list;
        std::size_t size;
    };
    // Kinds above their cap are cut to it, and kinds below it appear whole: 25 principles become
    // 20, while 3 preferences stay 3.
    for (const Case& c : {Case{"beliefs", 30}, Case{"principles", 20}, Case{"preferences", 3}, Case{"constraints", 15},
                          Case{"active_decisions", 2}})
        EXPECT_EQ(p[c.list].size(), c.size) << c.list;
    EXPECT_EQ(p["beliefs"][0]["claim_id"], beliefs[39]);
    EXPECT_EQ(p["beliefs"][29]["claim_id"], beliefs[10]);
    EXPECT_EQ(members(p["beliefs"][0]),
              (std::vector<std::string>{"claim_id", "statement", "confidence", "asserted_at", "entity_links"}));
}

// One claim must survive next to four of the same kind and time, each ruled out by a single
// condition: its owner, state, superseded time or deletion.
TEST_F(OpinionProfileRoute, OnlyTheCallersLiveClaims) {
    const auto member = add_member("editor");
    const auto kept = insert_claims("principle", 1, account.user_id);
    const auto by_state = insert_claims("principle", 1, account.user_id);
    const auto by_time = insert_claims("principle", 1, account.user_id);
    const auto deleted = insert_claims("principle", 1, account.user_id);
    insert_claims("principle", 1, member.user_id);
    // Only the state changes here and only the time on the next line. Either one alone is enough
    // to leave the claim out.
    exec("UPDATE claim SET verification_state = 'superseded' WHERE claim_id = ?", by_state[0]);
    exec("UPDATE claim SET superseded_at = '2024-02-01' WHERE claim_id = ?", by_time[0]);
    exec("UPDATE claim SET deleted_at = '2024-02-01' WHERE claim_id = ?", deleted[0]);
    exec("UPDATE claim SET statement = '  padded  ' WHERE claim_id = ?", kept[0]);
    const Json principles = profile()["principles"];
    ASSERT_EQ(principles.size(), 1u);
    EXPECT_EQ(principles[0]["claim_id"], kept[0]);
    // The statement comes back exactly as stored. The opinion digest in the trust library trims
    // its statements, so the two must not be assumed alike.
    EXPECT_EQ(principles[0]["statement"], "  padded  ");
}

// The newest claims are picked first, whatever their kind, and sorted into lists afterwards. Here
// 300 newer facts fill that window and the single older principle never gets in, although its own
// list is empty.
TEST_F(OpinionProfileRoute, FactsTakePlacesInTheWindow) {
    insert_claims("principle", 1, account.user_id, "2023-01-01");
    insert_claims("fact", 300, account.user_id, "2024-01-01");
    EXPECT_EQ(profile()["principles"], Json::array());
}

TEST_F(OpinionProfileRoute, LinkedEntityNames) {
    const std::string claim = insert_claims("belief", 1, account.user_id)[0];
    const std::string a = add_entity(account.vault_id, "Alpha");
    const std::string hidden = add_entity(account.vault_id, "Hidden", true);
    const std::string far = add_entity(server.create_account().vault_id, "Far");
    auto link = [&](const std::string& entity, const std::string& role, const std::string& at) {
        exec("INSERT INTO claim_entity_link (link_id, claim_id, entity_id, role, created_at) VALUES (?, ?, ?, ?, ?)",
             new_uuid_v4(), claim, entity, role, at);
    };
    // The links are inserted out of time order, so the expected names can only come from sorting
    // by the link's created_at. Alpha is linked in two roles and is listed twice, and the entity
    // of another account's vault is left out.
    link(hidden, "related", "2024-01-02");
    link(a, "subject", "2024-01-01");
    link(a, "object", "2024-01-03");
    link(far, "related", "2024-01-04");
    EXPECT_EQ(profile()["beliefs"][0]["entity_links"], Json::array({"Alpha", "Hidden", "Alpha"}));
}

TEST_F(OpinionProfileRoute, ScopeAndProjectFilters) {
    const std::string project = add_project(account.vault_id);
    const std::string other_project = add_project(account.vault_id, "Q");
    const auto personal = insert_claims("belief", 1, account.user_id, "2024-01-01", "personal");
    const auto in_project = insert_claims("belief", 1, account.user_id, "2024-01-01", "project", project);
    const auto in_other = insert_claims("belief", 1, account.user_id, "2024-01-01", "project", other_project);
    const auto workspace = insert_claims("belief", 1, account.user_id);
    struct Case {
        std::string query;
        std::vector<std::string> ids;  // the beliefs, in any order
    };
    // A scope is decoded, trimmed and lower-cased: "%20Personal%20" selects "personal". A blank
    // scope or project means no filter at all, and an unknown parameter is ignored.
    const Case cases[] = {
        {"?scope=%20Personal%20", {personal[0]}},
        {"?scope=project", {in_project[0], in_other[0]}},
        {"?project_id=" + project, {in_project[0]}},
        {"?project_id=%20%20&scope=", {personal[0], in_project[0], in_other[0], workspace[0]}},
        {"?other=1", {personal[0], in_project[0], in_other[0], workspace[0]}},
    };
    for (const auto& c : cases) {
        const Json beliefs = profile(c.query)["beliefs"];
        std::vector<std::string> ids;
        for (const auto& entry : beliefs) ids.push_back(entry["claim_id"]);
        // All four claims share the same asserted_at, so their order is not something to rely on.
        // Both sides are sorted before the comparison.
        std::sort(ids.begin(), ids.end());
        auto expected = c.ids;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected) << c.query;
    }
    auto bad = call("GET", "/api/v1/claims/opinion-profile?scope=Team");
    EXPECT_EQ(bad.status, 400u);
    // The message quotes the scope after lower-casing, so "Team" is reported as "team".
    EXPECT_EQ(bad.body, bad_request("Invalid scope: team"));
    // A repeated parameter is refused while the query is being read, before "a" could be rejected
    // as a scope.
    auto twice = call("GET", "/api/v1/claims/opinion-profile?scope=a&scope=b");
    EXPECT_EQ(twice.status, 400u);
    EXPECT_EQ(twice.body.rfind("Failed to deserialize query string: ", 0), 0u);
}

}  // namespace
}  // namespace lumeth::claims_test
