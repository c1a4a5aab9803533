// GET /api/v1/graph/timeline and GET /api/v1/entities/:id/timeline over HTTP: every kind of
// event with its members, the kinds a query selects, the page bounds, the fetch size of the
// vault's queries, the caps of an entity's, and the refusals.
#include "graph_views_fixture.h"

namespace lumeth::graph_views_test {
namespace {

using testing::members;
using testing::not_found;

// An em dash in UTF-8 with a space on each side, which joins the entity's name to the event's
// title on the vault's timeline.
const std::string kDash = " \xE2\x80\x94 ";

// Every test starts from the same small graph: ten events in the vault, eight of them Ada's. The
// totals in the tests depend on it, so a row added here changes them.
class TimelineRoutes : public GraphViewsFixture {
protected:
    // Rows that take part in an event get fixed 2025 times, which makes the order predictable.
    // Relations are made through the routes and get their time set afterwards.
    void SetUp() override {
        ada = entity("Ada", "person");
        bob = entity("Bob", "person");
        cid = entity("Cid");
        paper = note("Paper", "2025-03-01T10:00:00+00:00");
        paper2 = note("Paper 2", "2025-03-01T09:00:00+00:00");
        // A NULL title, to show the "Untitled" fallback.
        untitled = source(std::nullopt, "2025-03-02T10:00:00+00:00");
        // An insight without tags, which appears as a memory event.
        lesson = insight("Lesson", "draft", "session", std::nullopt, "2025-03-03T10:00:00+00:00");
        // The tagged insight appears as a decision event instead of a memory one; the tag is in
        // mixed case, so its match does not depend on case.
        choice = insight("Choose X", "active", "manual", R"(["Key-Decision"])", "2025-03-04T10:00:00+00:00");
        plan = session("Plan", std::nullopt, "ended", "2025-03-05T10:00:00+00:00");
        // Mentioned by Ada and then deleted. Its date is the latest in the setup, so it would head
        // the timeline if deleted documents were let in.
        const Doc gone = note("Gone", "2025-03-09T10:00:00+00:00");
        for (const Doc& doc : {paper, untitled, lesson, choice, plan, gone}) mention(ada, doc);
        // The one mention that is not Ada's; it separates the vault's five mentions from her four.
        mention(bob, paper2);
        delete_document(gone);
        knows = relation(ada, bob, "knows");
        set_relation_time(knows, "2025-03-06T10:00:00+00:00");
        // A rejected relation is on neither timeline, although it is newer than the listed ones.
        set_relation_time(relation(bob, ada, "hates", "rejected"), "2025-03-07T10:00:00+00:00");
        // Accepted first and marked superseded below. It has to stay on the timelines, unlike the
        // rejected one.
        superseded = relation(bob, cid, "employs", "accepted", 0.7);
        set_relation_time(superseded, "2025-02-01T10:00:00+00:00");
        exec("UPDATE relation SET superseded_at = '2025-02-15T00:00:00+00:00' WHERE relation_id = ?", superseded);
    }

    // "type|timestamp|title|description|doc_id|doc_type|entity_id_other|relation_type|entity_id" per event.
    static std::vector<std::string> lines(const Json& answer) {
        std::vector<std::string> out;
        for (const auto& e : answer["events"]) {
            std::string line;
            for (const char* key : {"event_type", "timestamp", "title", "description", "doc_id", "doc_type",
                                    "entity_id_other", "relation_type", "entity_id"}) {
                if (!line.empty()) line += "|";
                // Missing and null members both become an empty field, so the tests check the
                // presence of members separately. The separator test above works because the first
                // field, event_type, is not empty.
                if (e.contains(key) && !e[key].is_null()) line += e[key].get<std::string>();
            }
            out.push_back(line);
        }
        return out;
    }

    std::string ada, bob, cid, knows, superseded;
    Doc paper, paper2, untitled, lesson, choice, plan;
};

TEST_F(TimelineRoutes, TheVaultsTimelineHoldsEveryKind) {
    const Json answer = get_json("/api/v1/graph/timeline");
    EXPECT_EQ(members(answer), (std::vector<std::string>{"events", "total", "limit", "offset"}));
    // The description depends on the kind: the relation type, the session's purpose (empty here),
    // the decision's status, the memory's origin or the mentioned document's type. An insight
    // gives two events at one time, its own and a mention, with the mention second. The session
    // gives no mention event, though Ada is linked to it in the same way. A relation is listed
    // once, under the entity it starts from.
    EXPECT_EQ(lines(answer),
              (std::vector<std::string>{
                  "relation|2025-03-06T10:00:00+00:00|Ada" + kDash + "Bob|knows|||" + bob + "|knows|" + ada,
                  "session|2025-03-05T10:00:00+00:00|Ada" + kDash + "Plan||" + plan.doc_id + "|think_session|||" + ada,
                  "decision|2025-03-04T10:00:00+00:00|Ada" + kDash + "Choose X|active|" + choice.doc_id + "|note|||" + ada,
                  "mention|2025-03-04T10:00:00+00:00|Ada" + kDash + "Choose X|note|" + choice.doc_id + "|note|||" + ada,
                  "memory|2025-03-03T10:00:00+00:00|Ada" + kDash + "Lesson|session|" + lesson.doc_id + "|note|||" + ada,
                  "mention|2025-03-03T10:00:00+00:00|Ada" + kDash + "Lesson|note|" + lesson.doc_id + "|note|||" + ada,
                  "mention|2025-03-02T10:00:00+00:00|Ada" + kDash + "Untitled|source|" + untitled.doc_id +
                      "|source|||" + ada,
                  "mention|2025-03-01T10:00:00+00:00|Ada" + kDash + "Paper|note|" + paper.doc_id + "|note|||" + ada,
                  "mention|2025-03-01T09:00:00+00:00|Bob" + kDash + "Paper 2|note|" + paper2.doc_id + "|note|||" + bob,
                  "relation|2025-02-01T10:00:00+00:00|Bob" + kDash + "Cid|employs|||" + cid + "|employs|" + bob,
              }));
    // Two relations, one session, one decision, one memory and five mentions.
    EXPECT_EQ(answer["total"], 10);
    EXPECT_EQ(answer["limit"], 50);
    EXPECT_EQ(answer["offset"], 0);
    // Every member is written, null or not; entity_id last.
    EXPECT_EQ(members(answer["events"][0]),
              (std::vector<std::string>{"event_type", "timestamp", "title", "description", "doc_id", "doc_type",
                                        "entity_id_other", "relation_type", "entity_id"}));
}

// Runs each query against both timelines, since they must read kinds and page bounds in the same
// way.
TEST_F(TimelineRoutes, KindsAndPageBounds) {
    struct Expect {
        std::size_t events;
        std::int64_t total;
    };
    struct Case {
        std::string query;
        Expect vault;  // ten events in all
        Expect own;    // Ada's eight
        int limit, offset;
    };
    // For mentions with limit=3 and offset=2 the vault has five and shows the last three; Ada has
    // four and shows two. With offset=8 the vault still shows two of ten, while Ada's eight are
    // used up. Total follows the selected kinds but not the page.
    const Case cases[] = {
        {"?event_types=relation", {2, 2}, {1, 1}, 50, 0},
        {"?event_types=Relation", {0, 0}, {0, 0}, 50, 0},
        {"?event_types=", {0, 0}, {0, 0}, 50, 0},
        {"?event_types=%20mention%20,%20session%20", {6, 6}, {5, 5}, 50, 0},
        {"?event_types=decision,memory,decision", {2, 2}, {2, 2}, 50, 0},
        {"?limit=0", {1, 10}, {1, 8}, 1, 0},
        {"?limit=1000&offset=-5", {10, 10}, {8, 8}, 200, 0},
        {"?offset=8", {2, 10}, {0, 8}, 50, 8},
        {"?offset=20000", {0, 10}, {0, 8}, 50, 10000},
        {"?limit=3&offset=2&event_types=mention", {3, 5}, {2, 4}, 3, 2},
    };
    for (const auto& c : cases) {
        const std::pair<std::string, Expect> targets[] = {{"/api/v1/graph/timeline", c.vault},
                                                          {"/api/v1/entities/" + ada + "/timeline", c.own}};
        for (const auto& [path, expect] : targets) {
            const Json answer = get_json(path + c.query);
            EXPECT_EQ(answer["events"].size(), expect.events) << path << c.query;
            EXPECT_EQ(answer["total"], expect.total) << path << c.query;
            EXPECT_EQ(answer["limit"], c.limit) << path << c.query;
            EXPECT_EQ(answer["offset"], c.offset) << path << c.query;
        }
    }
    // Values that do not parse are refused, unlike those out of range, which are clamped.
    // 2147483648 is one more than a 32-bit signed integer holds, so it counts as unparsable.
    for (const char* query : {"?limit=ten", "?offset=1.5", "?limit=1&limit=2", "?limit=2147483648"}) {
        for (const std::string& base : {std::string("/api/v1/graph/timeline"), "/api/v1/entities/" + ada + "/timeline"}) {
            auto r = call("GET", base + query);
            EXPECT_EQ(r.status, 400u) << base << query;
            EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
        }
    }
}

TEST_F(TimelineRoutes, AnEntitysOwnTimeline) {
    const Json answer = get_json("/api/v1/entities/" + ada + "/timeline");
    // The same events as in the vault's list, without Bob's paper and the relation between Bob and
    // Cid. Titles drop the entity's name, and the last field is empty because these events carry
    // no entity_id.
    EXPECT_EQ(lines(answer),
              (std::vector<std::string>{
                  "relation|2025-03-06T10:00:00+00:00|Bob|knows|||" + bob + "|knows|",
                  "session|2025-03-05T10:00:00+00:00|Plan||" + plan.doc_id + "|think_session|||",
                  "decision|2025-03-04T10:00:00+00:00|Choose X|active|" + choice.doc_id + "|note|||",
                  "mention|2025-03-04T10:00:00+00:00|Choose X|note|" + choice.doc_id + "|note|||",
                  "memory|2025-03-03T10:00:00+00:00|Lesson|session|" + lesson.doc_id + "|note|||",
                  "mention|2025-03-03T10:00:00+00:00|Lesson|note|" + lesson.doc_id + "|note|||",
                  "mention|2025-03-02T10:00:00+00:00|Untitled|source|" + untitled.doc_id + "|source|||",
                  "mention|2025-03-01T10:00:00+00:00|Paper|note|" + paper.doc_id + "|note|||",
              }));
    // entity_id is absent here, not null, which lines() could not show.
    EXPECT_EQ(members(answer["events"][0]),
              (std::vector<std::string>{"event_type", "timestamp", "title", "description", "doc_id", "doc_type",
                                        "entity_id_other", "relation_type"}));
    // From the other end a relation is titled by this end; a superseded relation still counts.
    EXPECT_EQ(lines(get_json("/api/v1/entities/" + bob + "/timeline?event_types=relation")),
              (std::vector<std::string>{"relation|2025-03-06T10:00:00+00:00|Ada|knows|||" + ada + "|knows|",
                                        "relation|2025-02-01T10:00:00+00:00|Cid|employs|||" + cid + "|employs|"}));
    // Hidden entities have their timeline.
    hide(cid);
    // The one event is the superseded relation from Bob.
    EXPECT_EQ(get_json("/api/v1/entities/" + cid + "/timeline")["total"], 1);

    // An entity of another account's vault, which must be answered just like an id that does not
    // exist.
    const std::string foreign = entity("Foreign", "concept", server.create_account().token);
    const std::string unknown = new_uuid_v4();
    for (const auto& id : {foreign, unknown})
        for (const char* query : {"", "?event_types=none"}) {
            // The second query selects no kind at all, so it would give an empty timeline; the
            // entity is checked all the same and the answer is 404.
            auto r = call("GET", "/api/v1/entities/" + id + "/timeline" + query);
            EXPECT_EQ(r.status, 404u);
            EXPECT_EQ(r.body, not_found("Entity not found: " + id));
        }
}

TEST_F(TimelineRoutes, QueriesKeepTheirNewestRows) {
    // 600 notes and 10 sessions mention Dan, each at its own minute of 2024.
    const std::string dan = entity("Dan");
    // Rows 1 to 600 become notes and 601 to 610 sessions, so the sessions are the newest of the
    // bulk. All fall on 2024-01-01, before the events of the setup. The statements below select
    // from these documents, so this one has to run first.
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 610) INSERT INTO document (doc_id, "
         "vault_id, doc_type, created_at) SELECT 'bulk-' || i, ?, CASE WHEN i > 600 THEN 'think_session' ELSE 'note' END, "
         "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2024-01-01', '+' || i || ' minutes') FROM n",
         account.vault_id);
    exec("INSERT INTO note (doc_id, title) SELECT doc_id, 'Bulk' FROM document WHERE doc_id LIKE 'bulk-%' AND doc_type = "
         "'note'");
    // The start time copies the document's time, so both agree whichever of them an event uses.
    exec("INSERT INTO think_session (doc_id, topic, started_at) SELECT doc_id, 'Bulk session', created_at FROM document "
         "WHERE doc_id LIKE 'bulk-%' AND doc_type = 'think_session'");
    exec("INSERT INTO entity_mention (mention_id, entity_id, doc_id) SELECT 'm-' || doc_id, ?, doc_id FROM document WHERE "
         "doc_id LIKE 'bulk-%'",
         dan);
    // Dan's own: 500 mentions at most, and every session.
    const Json own = get_json("/api/v1/entities/" + dan + "/timeline");
    // 500 of the 600 note mentions plus the ten sessions: total counts what the capped query
    // returned, not all that is stored.
    EXPECT_EQ(own["total"], 510);
    EXPECT_EQ(own["events"].size(), 50u);

    // The vault's: each query keeps max(limit + offset, 200) rows (605 mentions in all).
    struct Case {
        std::string query;
        std::int64_t mentions;
    };
    // The default page needs 50 rows, so the floor of 200 applies; 100 + 150 asks for 250. The
    // last case allows 10200, more than there are, so the total stops at 605: the 600 bulk notes
    // and the five mentions of the setup.
    const Case cases[] = {{"", 200}, {"?limit=100&offset=150", 250}, {"?limit=200&offset=10000", 10200}};
    for (const auto& c : cases) {
        // Selecting mentions alone keeps the total equal to the size of a single query.
        const Json answer = get_json("/api/v1/graph/timeline" + c.query + (c.query.empty() ? "?" : "&") +
                                     "event_types=mention");
        EXPECT_EQ(answer["total"], std::min<std::int64_t>(c.mentions, 605)) << c.query;
    }
}

}  // namespace
}  // namespace lumeth::graph_views_test
