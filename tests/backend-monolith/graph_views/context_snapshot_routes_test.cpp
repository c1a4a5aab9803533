// GET /api/v1/context/snapshot over HTTP: an empty vault, the entity limit and its clamp,
// the seven-day window of active entities, open decisions and the review queue, the latest
// sessions and the pending conflicts.
#include "graph_views_fixture.h"

namespace lumeth::graph_views_test {
namespace {

using testing::members;

// Seeds rows with the fixture's helpers, reads them back through one GET and compares the JSON.
// The three tests that seed data plant rows that must stay out next to those that must appear, so
// a dropped filter shows up as an extra item or a wrong count. The answer reflects the database at
// the time of the request, so a test that adds rows later has to ask for a new snapshot.
class ContextSnapshotRoutes : public GraphViewsFixture {
protected:
    Json snapshot(const std::string& query = {}, const std::string& token = {}) const {
        return get_json("/api/v1/context/snapshot" + query, token);
    }
    // The values of one member of every item of a list.
    static std::vector<std::string> column(const Json& list, const char* member) {
        // A null becomes "(null)" because get<std::string>() throws on it. Other values must be
        // strings, and the member must exist in the items, since operator[] on a const Json cannot
        // insert a missing key.
        std::vector<std::string> out;
        for (const auto& item : list) out.push_back(item[member].is_null() ? "(null)" : item[member].get<std::string>());
        return out;
    }
};

TEST_F(ContextSnapshotRoutes, AnEmptyVault) {
    // Comparing the raw text also pins the key order, and that empty sections come back as [] and
    // the count as 0 rather than null or left out.
    EXPECT_EQ(call("GET", "/api/v1/context/snapshot").body,
              R"({"active_entities":[],"open_decisions":[],"review_queue":[],"recent_sessions":[],)"
              R"("pending_conflicts":0})");
    auto r = call("GET", "/api/v1/context/snapshot?limit=ten");
    EXPECT_EQ(r.status, 400u);
    // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
    // parser's own wording open.
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
}

TEST_F(ContextSnapshotRoutes, ActiveEntitiesWithinTheWeek) {
    const std::string busy = entity("Busy"), steady = entity("Steady"), old = entity("Old"), gone = entity("Gone");
    const Doc recent1 = note("R1"), recent2 = note("R2"), recent3 = note("R3");
    // A fixed date in 2020 stays outside the window whenever the test runs.
    const Doc last_month = note("Old", "2020-01-01 00:00:00"), deleted = note("Deleted");
    delete_document(deleted);
    // Busy gets four mentions: two recent, one old, one in a deleted document. That gives 2 recent
    // and 3 in total, so age affects only the first count while deletion affects both. Old and
    // Gone have no recent mention in a live document and must not be listed.
    for (const Doc& doc : {recent1, recent2, last_month, deleted}) mention(busy, doc);
    for (const Doc& doc : {recent2, recent3}) mention(steady, doc);
    mention(old, last_month);
    mention(gone, deleted);
    const Json s = snapshot();
    EXPECT_EQ(column(s["active_entities"], "canonical_name"), (std::vector<std::string>{"Busy", "Steady"}));
    EXPECT_EQ(s["active_entities"][0],
              (Json{{"entity_id", busy}, {"canonical_name", "Busy"}, {"entity_type", "concept"},
                    {"recent_mention_count", 2}, {"total_mention_count", 3}}));
    EXPECT_EQ(s["active_entities"][1]["total_mention_count"], 2);

    // The limit: 10 without one, clamped into 1..50.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) INSERT INTO entity (entity_id, "
         "canonical_name, entity_type, vault_id) SELECT 'bulk-' || i, 'Bulk ' || i, 'concept', ? FROM n",
         account.vault_id);
    // Gives 60 more entities one recent mention each. With Busy and Steady that makes 62
    // candidates, enough for the upper clamp of 50 to show.
    exec("INSERT INTO entity_mention (mention_id, entity_id, doc_id) SELECT 'm-' || entity_id, entity_id, ? FROM entity "
         "WHERE entity_id LIKE 'bulk-%'",
         recent3.doc_id);
    struct Case {
        std::string query;
        std::size_t entities;
    };
    const Case cases[] = {{"", 10}, {"?limit=0", 1}, {"?limit=-3", 1}, {"?limit=7", 7}, {"?limit=500", 50}};
    for (const auto& c : cases) EXPECT_EQ(snapshot(c.query)["active_entities"].size(), c.entities) << c.query;
    // Busy still comes first, with two recent mentions against one for each bulk entity.
    EXPECT_EQ(snapshot("?limit=1")["active_entities"][0]["entity_id"], busy);
}

TEST_F(ContextSnapshotRoutes, OpenDecisionsAndTheReviewQueue) {
    // Tagged in mixed case here and in the plural on the next insight, yet both count as
    // decisions. The category left out here is reported as "insight" in the review queue.
    const Doc key_draft = insight("Pick a stack", "draft", std::nullopt, R"(["Key-Decision"])", "2025-05-04T10:00:00Z",
                                  "2025-05-01T10:00:00Z");
    const Doc key_active = insight("Move city", "active", "session", R"(["planning","key-decisions"])",
                                   "2025-05-03T10:00:00Z");
    // Has the newest creation date of this vault's insights, so it would lead the decisions if its
    // archived status did not exclude it.
    insight("Old choice", "archived", "manual", R"(["key-decision"])", "2025-05-05T10:00:00Z");
    const Doc plain_draft = insight("Loose idea", "draft", "session", std::nullopt, "2025-05-01T10:00:00Z",
                                    "2025-05-02T10:00:00Z");
    delete_document(insight("Deleted choice", "draft", "manual", R"(["key-decision"])"));
    insight("Elsewhere", "draft", "manual", R"(["key-decision"])", std::nullopt, std::nullopt,
            server.create_account().vault_id);
    const Json s = snapshot();
    EXPECT_EQ(s["open_decisions"],
              (Json::array({Json{{"doc_id", key_draft.doc_id}, {"decision_statement", "Pick a stack"},
                                 {"status", "draft"}, {"created_at", "2025-05-04T10:00:00Z"}},
                            Json{{"doc_id", key_active.doc_id}, {"decision_statement", "Move city"},
                                 {"status", "active"}, {"created_at", "2025-05-03T10:00:00Z"}}})));
    // Newest update first: the untagged draft (2 May) precedes the tagged one (1 May), although
    // their creation dates would give the reverse. The tagged draft is in both lists, while the
    // active decision is not queued.
    EXPECT_EQ(s["review_queue"],
              (Json::array({Json{{"doc_id", plain_draft.doc_id}, {"title", "Loose idea"}, {"category", "session"},
                                 {"status", "draft"}, {"updated_at", "2025-05-02T10:00:00Z"}},
                            Json{{"doc_id", key_draft.doc_id}, {"title", "Pick a stack"}, {"category", "insight"},
                                 {"status", "draft"}, {"updated_at", "2025-05-01T10:00:00Z"}}})));
}

TEST_F(ContextSnapshotRoutes, RecentSessionsAndPendingConflicts) {
    const Doc s1 = session("One", "analysis", "active", "2025-05-01T10:00:00Z");
    const Doc s2 = session("Two", std::nullopt, "ended", "2025-05-02T10:00:00Z");
    session("Three", "learning", "paused", "2025-05-03T10:00:00Z");
    session("Four", "general", "active", "2025-05-04T10:00:00Z");
    session("Five", "decision", "active", "2025-05-05T10:00:00Z");
    // Inserted after the other five but started earliest, so it is the one that drops off the list
    // of five, which shows that the order follows the start time and not insertion.
    session("Zero", "ideation", "active", "2025-04-01T10:00:00Z");
    // This session and the one in another account's vault start in June, so either would top the
    // list if it were not filtered out.
    const Doc deleted = session("Deleted", "ideation", "active", "2025-06-01T10:00:00Z");
    delete_document(deleted);
    const Doc elsewhere = session("Elsewhere", "ideation", "active", "2025-06-01T10:00:00Z",
                                  server.create_account().vault_id);
    const Json s = snapshot();
    EXPECT_EQ(column(s["recent_sessions"], "topic"), (std::vector<std::string>{"Five", "Four", "Three", "Two", "One"}));
    EXPECT_EQ(members(s["recent_sessions"][0]),
              (std::vector<std::string>{"doc_id", "topic", "purpose", "status", "started_at"}));
    EXPECT_EQ(s["recent_sessions"][3], (Json{{"doc_id", s2.doc_id}, {"topic", "Two"}, {"purpose", nullptr},
                                             {"status", "ended"}, {"started_at", "2025-05-02T10:00:00Z"}}));
    EXPECT_EQ(column(s["recent_sessions"], "status"),
              (std::vector<std::string>{"active", "active", "paused", "ended", "active"}));

    // Two pending conflicts on the same session count separately, and the other three statuses do
    // not count. With the one on s2 that makes 2 + 1 = 3; those on the deleted and the foreign
    // session add nothing.
    for (const char* status : {"pending", "pending", "resolved", "dismissed", "deferred"}) conflict(s1, status);
    conflict(s2, "pending");
    conflict(deleted, "pending");
    conflict(elsewhere, "pending");
    EXPECT_EQ(snapshot()["pending_conflicts"], 3);
}

}  // namespace
}  // namespace lumeth::graph_views_test
