// The entity list over HTTP: paging and its clamps, the type, document and scope filters
// with the mention counts they imply, and the tolerant search (spelling, accents, other
// scripts, sound-alikes) over names and whole aliases within its window.
#include <algorithm>

#include "graph_fixture.h"

namespace lumeth::graph_test {
namespace {

// Both helpers go through HTTP and expect a 200, so queries that should be refused are sent with
// call() directly.
class EntityList : public GraphFixture {
protected:
    Json list(const std::string& query = "") const {
        auto r = call("GET", "/api/v1/entities" + query);
        EXPECT_EQ(r.status, 200u) << query << " " << r.body;
        return r.json();
    }
    // Names come back in the order of the page, which lets callers check sorting as well as
    // content. Each use sends a request of its own.
    std::vector<std::string> names(const std::string& query) const {
        std::vector<std::string> out;
        // The page is held in a variable because looping over a member of the temporary would,
        // before C++23, leave the loop reading an object already destroyed.
        const Json page = list(query);
        for (const auto& item : page["items"]) out.push_back(item["canonical_name"].get<std::string>());
        return out;
    }
};

TEST_F(EntityList, PagesMostMentionedFirstThenByName) {
    const std::string zeta = add_entity(account.vault_id, "zeta");
    const std::string alpha = add_entity(account.vault_id, "Alpha", "person", {"A1", "a|b"});
    add_entity(account.vault_id, "Beta");
    add_entity(server.create_account().vault_id, "Foreign");
    // Three mentions put zeta first although it is last by name, so the mention count has to
    // outrank the name in the sort.
    for (int i = 0; i < 3; ++i) mention(zeta, add_note(account.vault_id).doc_id);
    const Doc gone = add_note(account.vault_id);
    // The only mention of Alpha is in a document deleted just below, so its count falls to 0. It
    // then ties with Beta, and the name decides between them.
    mention(alpha, gone.doc_id);
    delete_document(gone.doc_id);

    const Json page = list();
    EXPECT_EQ(members(page), (std::vector<std::string>{"items", "total", "limit", "offset"}));
    EXPECT_EQ(page["total"], 3);
    EXPECT_EQ(page["limit"], 20);
    EXPECT_EQ(page["offset"], 0);
    ASSERT_EQ(page["items"].size(), 3u);
    EXPECT_EQ(members(page["items"][0]), (std::vector<std::string>{"entity_id", "canonical_name", "entity_type",
                                                                   "aliases", "mention_count", "created_at"}));
    EXPECT_EQ(names(""), (std::vector<std::string>{"zeta", "Alpha", "Beta"}));
    EXPECT_EQ(page["items"][0]["mention_count"], 3);
    EXPECT_EQ(page["items"][1]["mention_count"], 0);
    EXPECT_EQ(page["items"][2]["aliases"], Json::array());
    std::vector<std::string> aliases = page["items"][1]["aliases"].get<std::vector<std::string>>();
    std::sort(aliases.begin(), aliases.end());
    EXPECT_EQ(aliases, (std::vector<std::string>{"A1", "a|b"}));  // an alias holding "|" comes back whole

    struct Case {
        std::string query;
        std::vector<std::string> names;
        int total, limit, offset;
    };
    // Numbers out of range are clamped, not refused, and the answer reports the value used: a
    // limit of 0 or -4 becomes 1, 500 becomes 100, and an offset of -3 becomes 0. An offset past
    // the end gives no items but keeps the total of 3. A blank search filters nothing, and
    // project_id has no effect without a scope_mode.
    const Case cases[] = {
        {"?limit=0", {"zeta"}, 3, 1, 0},
        {"?limit=-4&offset=1", {"Alpha"}, 3, 1, 1},
        {"?limit=500&offset=-3", {"zeta", "Alpha", "Beta"}, 3, 100, 0},
        {"?offset=5", {}, 3, 20, 5},
        {"?entity_type=person", {"Alpha"}, 1, 20, 0},
        {"?search=%20%20", {"zeta", "Alpha", "Beta"}, 3, 20, 0},
        {"?project_id=whatever", {"zeta", "Alpha", "Beta"}, 3, 20, 0},
    };
    for (const auto& c : cases) {
        const Json p = list(c.query);
        EXPECT_EQ(names(c.query), c.names) << c.query;
        EXPECT_EQ(p["total"], c.total) << c.query;
        EXPECT_EQ(p["limit"], c.limit) << c.query;
        EXPECT_EQ(p["offset"], c.offset) << c.query;
    }
    // These are refused, not clamped: a limit that is no number or exceeds 32 bits, a type in the
    // wrong case, and a parameter given twice.
    for (const char* bad : {"?limit=abc", "?limit=3000000000", "?entity_type=Person", "?offset=1&offset=2"})
        EXPECT_EQ(call("GET", std::string("/api/v1/entities") + bad).status, 400u) << bad;
}

TEST_F(EntityList, DocumentAndScopeFiltersNarrowTheListAndTheCounts) {
    const std::string p = add_project(account.vault_id);
    const std::string q = add_project(account.vault_id);
    const Doc in_p = add_note(account.vault_id, "p", p);
    const Doc in_q = add_note(account.vault_id, "q", q);
    const Doc loose = add_note(account.vault_id, "loose");
    const Doc foreign = add_note(server.create_account().vault_id);
    const std::string both = add_entity(account.vault_id, "Both");
    const std::string only_q = add_entity(account.vault_id, "OnlyQ");
    const std::string lonely = add_entity(account.vault_id, "Lonely");
    (void)lonely;
    mention(both, in_p.doc_id);
    mention(both, loose.doc_id);
    mention(both, in_q.doc_id);
    mention(only_q, in_q.doc_id);

    struct Case {
        std::string query;
        std::vector<std::string> names;
        std::vector<int> counts;
    };
    // Documents outside any project belong to each scope: project p counts its own note and the
    // loose one, so Both has 2, and global counts the loose one alone, so it has 1. Once a filter
    // is set, entities without a matching mention drop out, as Lonely does. A document and a scope
    // must both match, so a note from q within the scope of p finds nothing.
    const Case cases[] = {
        {"", {"Both", "OnlyQ", "Lonely"}, {3, 1, 0}},
        {"?scope_mode=global", {"Both"}, {1}},
        {"?scope_mode=project&project_id=" + p, {"Both"}, {2}},
        {"?scope_mode=projects&project_ids=" + p + "," + q, {"Both", "OnlyQ"}, {3, 1}},
        {"?scope_mode=all", {"Both", "OnlyQ", "Lonely"}, {3, 1, 0}},
        {"?doc_id=" + in_q.doc_id, {"Both", "OnlyQ"}, {1, 1}},
        {"?doc_id=" + in_q.doc_id + "&scope_mode=project&project_id=" + p, {}, {}},
        {"?doc_id=" + foreign.doc_id, {}, {}},
        {"?doc_id=", {}, {}},
    };
    for (const auto& c : cases) {
        const Json page = list(c.query);
        EXPECT_EQ(names(c.query), c.names) << c.query;
        EXPECT_EQ(page["total"], c.names.size()) << c.query;
        std::vector<int> counts;
        for (const auto& item : page["items"]) counts.push_back(item["mention_count"].get<int>());
        EXPECT_EQ(counts, c.counts) << c.query;
    }
    // A deleted document matches nothing even when it is asked for by its id.
    delete_document(in_q.doc_id);
    EXPECT_EQ(list("?doc_id=" + in_q.doc_id)["total"], 0);
    EXPECT_EQ(call("GET", "/api/v1/entities?scope_mode=Global").body,
              bad_request("Invalid scope_mode: 'Global'. Expected: global, project, projects, all"));
    EXPECT_EQ(call("GET", "/api/v1/entities?scope_mode=project").body,
              bad_request("project_id is required when scope_mode=project"));
}

TEST_F(EntityList, TheSearchForgivesSpellingAccentsScriptsAndSounds) {
    add_entity(account.vault_id, "Mueller", "person");
    add_entity(account.vault_id, "Miller", "person");
    add_entity(account.vault_id, "Muller", "person");
    add_entity(account.vault_id, "Müller", "person");
    add_entity(account.vault_id, "Фёдор Достоевский", "person");
    add_entity(account.vault_id, "Kaiser", "person");
    add_entity(account.vault_id, "AI", "technology");
    add_entity(account.vault_id, "A.I.", "technology");
    add_entity(account.vault_id, "History", "concept");
    add_entity(account.vault_id, "Art", "concept");
    add_entity(account.vault_id, "Arts", "concept");
    add_entity(account.vault_id, "Alto", "concept");
    add_entity(account.vault_id, "new york city", "place");
    add_entity(account.vault_id, "NewYork", "place");
    add_entity(account.vault_id, "Big Apple", "place", {"Gotham | NYC"});
    add_entity(account.vault_id, "北京", "place", {"Peking"});
    auto found = [&](const std::string& search) {
        auto out = names("?limit=100&search=" + search);
        // Sorting makes the comparison independent of ranking. The order is by bytes, so capitals
        // come before small letters and other scripts come last; the expected lists must be
        // written that way, with NewYork ahead of new york city.
        std::sort(out.begin(), out.end());
        return out;
    };
    struct Case {
        std::string search;  // percent-encoded
        std::vector<std::string> names;
    };
    // The phonetic key is broad: "nl" (Müller) is also part of "nlk" (New York).
    const std::vector<std::string> nl = {"Miller", "Mueller", "Muller", "Müller", "NewYork", "new york city"};
    // Case, outer spaces and spacing between words are forgiven: the double space in the New York
    // search finds NewYork too. Matching also works inside words, as "ai" does in Kaiser. A query
    // of several words asks for more than one of them: "art history" finds History but not Art.
    const Case cases[] = {
        {"M%C3%BCller", nl},
        {"Mueller", nl},
        {"Miller", nl},
        {"Fyodor%20Dostoevsky", {"Фёдор Достоевский"}},
        {"dostoevskij", {"Фёдор Достоевский"}},
        {"a", {}},
        {"ai", {"AI", "Kaiser"}},
        {"art%20history", {"History"}},
        {"New%20%20York", {"NewYork", "new york city"}},
        {"pk:lt", {"Alto", "Art", "Arts", "Фёдор Достоевский"}},  // f-d-r d-s-t: "btl tst..."
        {"nyc", {"Big Apple", "北京"}},                           // "nk" is in "bjnk" (bei jing)
        {"beijing", {"北京"}},
        {"%20PEKING%20", {"北京"}},
    };
    for (const auto& c : cases) EXPECT_EQ(found(c.search), c.names) << c.search;

    const Json page = list("?search=miller&limit=2&offset=1");
    // The total counts all six matches, whatever the limit and offset cut out of them.
    EXPECT_EQ(page["total"], 6);
    EXPECT_EQ(page["items"].size(), 2u);
    EXPECT_EQ(list("?search=miller&offset=10")["items"], Json::array());
    EXPECT_EQ(list("?search=miller&offset=10")["total"], 6);
    const Json alias_hit = list("?search=gotham");
    EXPECT_EQ(alias_hit["items"][0]["aliases"], Json::array({"Gotham | NYC"}));
}

TEST_F(EntityList, OnlyTheFirst2000CandidatesAreSearched) {
    {
        // The rows are inserted directly in one transaction, which spares 2500 requests and as
        // many commits. The enclosing block ends before the first search, so the connection is
        // back in the pool by then.
        auto conn = server.pool()->acquire();
        auto tx = (*conn)->begin_immediate();
        for (int i = 0; i < 2500; ++i) {
            // Padding to four digits makes the order by name equal to the order by number, which
            // is what decides the entities inside the window.
            char name[32];
            std::snprintf(name, sizeof name, "Entity %04d", i);
            ASSERT_TRUE((*conn)->execute(
                "INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, ?, 'concept', ?)",
                new_uuid_v4(), std::string(name), account.vault_id));
        }
        ASSERT_TRUE(tx->commit());
    }
    // The candidates are the first 2000 by name (no entity has a mention): Entity 1999 is
    // one, Entity 2499 is not.
    EXPECT_EQ(list("?search=entity%202499")["total"], 0);
    auto near = names("?limit=100&search=entity%201999");
    // A page holds at most 100 entries, so a second request is needed to look through the first
    // 200 matches.
    for (const auto& more : names("?limit=100&offset=100&search=entity%201999")) near.push_back(more);
    EXPECT_NE(std::find(near.begin(), near.end(), "Entity 1999"), near.end());
    // With the default limit of 20, an offset of 1990 leaves the last 10 of 2000 matches, so the
    // final item is the last entity in the window.
    const Json all = list("?search=entity&offset=1990");
    EXPECT_EQ(all["total"], 2000);
    EXPECT_EQ(all["items"].back()["canonical_name"], "Entity 1999");
}

}  // namespace
}  // namespace lumeth::graph_test
