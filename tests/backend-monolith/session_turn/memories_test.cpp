// Memories of earlier sessions: the topic's search terms, which insights qualify (origin,
// status, sources, the 90-day window over both stored time forms, dismissals), the two
// stages and their order, the flag, the list and dismiss routes, and the carryover block
// a turn sends.
#include "lumeth/backend/services/session_turn/memory.h"
#include "lumeth/base/ids.h"
#include "turn_fixture.h"

namespace lumeth::session_turn_test {
namespace {

using session_turn::collect_session_memories;
using session_turn::memory_search_terms;
using session_turn::memory_snippet;
using session_turn::SessionMemory;
using Strings = std::vector<std::string>;

// The topic is cut at white space, punctuation is trimmed from the ends of each word, and what is
// left is lower-cased and kept if it has three bytes or more.
TEST(MemorySearchTerms, WordsOfThreeBytesOrMore) {
    struct Case {
        std::string topic;
        Strings terms;
    };
    // Repeats stay, so "growth" appears twice. "AI is ok" has only two-byte words and gives no
    // terms. One Hangul syllable is three bytes and passes by itself. In "x_y%" the trailing sign
    // goes but the inner underscore stays, as does the dot in "v2.0".
    const Case cases[] = {
        {"Pricing strategy", {"pricing", "strategy"}},
        {"\"Growth,\" (again) growth!", {"growth", "again", "growth"}},
        {"AI is ok", {}},
        {"?!  --", {}},
        {"\xED\x95\x9C x_y% v2.0", {"\xED\x95\x9C", "x_y", "v2.0"}},
    };
    for (const auto& c : cases) EXPECT_EQ(memory_search_terms(c.topic), c.terms) << c.topic;
    EXPECT_EQ(memory_snippet(std::string(500, 'b')), std::string(500, 'b'));
    // The limit of 500 includes the dots: 501 bytes become 497 plus three.
    EXPECT_EQ(memory_snippet(std::string(501, 'b')), std::string(497, 'b') + "...");
}

class Memories : public TurnFixture {
protected:
    // Member initialisers run after the base constructor but before SetUp(), so the fixture has to
    // be able to create a session by then. Each test gets its own session.
    std::string session = new_session("Pricing strategy");
    // A JSON list naming one random session, the form in which an insight stores its sources. It
    // never names the session under test.
    std::string elsewhere = "[\"" + new_uuid_v4() + "\"]";

    // Calls the collector directly, past the routes. An error is recorded as a test failure and
    // turned into an empty list, so callers can compare without checking first.
    std::vector<SessionMemory> collect(const std::string& session_id, const std::string& topic,
                                       std::size_t limit = 4) const {
        auto got = collect_session_memories(*server.pool(), UserId(account.user_id), VaultId(account.vault_id),
                                            SessionId(session_id), topic, limit);
        EXPECT_TRUE(got) << got.error().message();
        return got ? *got : std::vector<SessionMemory>{};
    }
    // Keeps the order of the result, so comparing ids checks the ranking as well as the selection.
    static Strings ids(const std::vector<SessionMemory>& memories) {
        Strings out;
        for (const auto& m : memories) out.push_back(m.insight_doc_id);
        return out;
    }
    // SQLite's "now" moved by `days`, in the RFC 3339 form or SQLite's own form.
    std::string days_ago(int days, bool rfc3339) const {
        const std::string modifier = "-" + std::to_string(days) + " days";
        // Both forms come from SQLite's clock. They name the same instant differently, as in
        // "2024-03-01T10:00:00+00:00" and "2024-03-01 10:00:00"; as plain text the blank sorts
        // before the "T", so the stored values cannot simply be compared as strings.
        return *text(rfc3339 ? "SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', ?)" : "SELECT datetime('now', ?)",
                     modifier);
    }
};

// Every title contains "Pricing" and so matches the topic; what decides is origin, status, sources
// or age.
TEST_F(Memories, WhichInsightsQualify) {
    struct Case {
        const char* name;
        std::string origin;
        std::string status;
        std::string sources;  // "" stands for another session
        int age_days;
        bool rfc3339;
        bool expected;
    };
    // A draft counts when its origin is system but not when it is session. One mention of the
    // current session among the sources is enough to exclude an insight, even beside another id,
    // and an empty list excludes it too. The ages lie a day on either side of the 90-day limit, so
    // the time the test takes cannot tip a case over.
    const Case cases[] = {
        {"a session insight", "session", "active", "", 1, true, true},
        {"a system draft", "system", "draft", "", 2, true, true},
        {"a session draft", "session", "draft", "", 1, true, false},
        {"archived", "system", "archived", "", 1, true, false},
        {"manual", "manual", "active", "", 1, true, false},
        {"no source session", "session", "active", "[]", 1, true, false},
        {"names this session", "session", "active", "this", 1, true, false},
        {"89 days, SQLite's form", "session", "active", "", 89, false, true},
        {"89 days, RFC 3339", "session", "active", "", 89, true, true},
        {"91 days, SQLite's form", "session", "active", "", 91, false, false},
        {"91 days, RFC 3339", "session", "active", "", 91, true, false},
    };
    for (const auto& c : cases) {
        // The result is compared as a whole list, so an insight left from an earlier case would
        // break the next one.
        exec("DELETE FROM insight");
        const std::string sources =
            c.sources.empty() ? elsewhere : c.sources == "this" ? "[\"x\",\"" + session + "\"]" : c.sources;
        const std::string id =
            insight("Pricing lessons", "Body", c.origin, c.status, sources, days_ago(c.age_days, c.rfc3339));
        EXPECT_EQ(ids(collect(session, "Pricing strategy")), c.expected ? Strings{id} : Strings{}) << c.name;
    }
}

TEST_F(Memories, EntitiesFirstThenTitlesNewestFirst) {
    const std::string entity = new_uuid_v4();
    exec("INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES (?, 'Go-to-market', "
         "'concept', ?)",
         entity, account.vault_id);
    // The canonical name shares no word with the topic; the entity is found only through this
    // alias, whatever its case.
    exec("INSERT INTO entity_alias (alias_id, entity_id, alias_text) VALUES (?, ?, 'Strategy')", new_uuid_v4(), entity);
    std::vector<std::string> by_title;
    // Ages run from 10 days down to 6, so by_title[4] is the newest.
    for (int i = 0; i < 5; ++i)
        by_title.push_back(insight("Pricing note " + std::to_string(i), "b", "session", "active", elsewhere,
                                   days_ago(10 - i, true)));
    std::vector<std::string> by_entity;
    // These are 30 to 32 days old and have titles that do not match, so only the mention can find
    // them, and only the order of the stages can put them ahead of the newer title matches. The
    // two time forms alternate, so sorting has to cope with both.
    for (int i = 0; i < 3; ++i) {
        by_entity.push_back(insight("Unrelated " + std::to_string(i), "b", "system", "active", elsewhere,
                                    days_ago(30 + i, i % 2 == 0)));
        exec("INSERT INTO entity_mention (mention_id, entity_id, doc_id) VALUES (?, ?, ?)", new_uuid_v4(), entity,
             by_entity.back());
    }
    // Three entity matches leave one of the four places, which goes to the newest title match.
    EXPECT_EQ(ids(collect(session, "Pricing strategy")),
              (Strings{by_entity[0], by_entity[1], by_entity[2], by_title[4]}));
    // Eight insights qualify and nine are asked for, yet four come back: a larger limit does not
    // raise the cap.
    EXPECT_EQ(ids(collect(session, "Pricing strategy", 9)).size(), 4u);
    // A term with "_" or "%" matches only those characters.
    EXPECT_TRUE(collect(session, "pric_ng").empty());
    // Both words are too short to be terms, and no terms means no memories, not all of them.
    EXPECT_TRUE(collect(session, "a b").empty());
}

TEST_F(Memories, TheRoutesAndTheFlag) {
    const std::string older = insight("Pricing lessons", "Charge more.", "session", "active", elsewhere, days_ago(5, true));
    // Covers several rules at once: a system draft, the time in SQLite's form, and a body long
    // enough to be shortened.
    const std::string newer = insight("Pricing power", std::string(600, 'x'), "system", "draft", elsewhere,
                                      days_ago(1, false));
    const std::string oldest = insight("Pricing history", "Old.", "session", "active", elsewhere, days_ago(9, true));
    auto r = call("GET", path(session, "/session-memories"));
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json list = r.json()["memories"];
    // All three insights qualify, but the route lists two, fewer than the four a turn may carry.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["insight_doc_id"], newer);
    // Compared as an ordered list, so a new, missing or moved member fails here.
    EXPECT_EQ(testing::members(list[0]),
              (Strings{"insight_doc_id", "session_date", "topic", "snippet", "status", "origin"}));
    EXPECT_EQ(list[0]["snippet"], std::string(497, 'x') + "...");
    EXPECT_EQ(list[0]["status"], "draft");
    EXPECT_EQ(list[1]["insight_doc_id"], older);

    // A dismissal hides the insight for this session only, once.
    for (int i = 0; i < 2; ++i) {
        auto d = call("POST", path(session, "/session-memories/" + newer + "/dismiss"));
        EXPECT_EQ(d.status, 204u) << d.body;
        EXPECT_EQ(d.body, "");
    }
    // The second dismissal answered 204 as well but added no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_dismissal WHERE session_id = ?", session), 1);
    // The oldest insight moves up into the free place, so dismissals are taken out before the list
    // is cut to two.
    const Json after = call("GET", path(session, "/session-memories")).json()["memories"];
    EXPECT_EQ(after[0]["insight_doc_id"], older);
    EXPECT_EQ(after[1]["insight_doc_id"], oldest);
    const std::string other = new_session("Pricing strategy");
    EXPECT_EQ(call("GET", path(other, "/session-memories")).json()["memories"][0]["insight_doc_id"], newer);

    // The turn carries up to four memories into its prompt.
    fake.set_stream_pieces({"Noted."});
    ASSERT_EQ(generate(other, Json{{"message", "Hello"}}).status, 200u);
    // The last streamed request is the one the turn above has just sent.
    const std::string system = system_text(stream_calls().back());
    EXPECT_NE(system.find("## Carryover from Past Sessions"), std::string::npos);
    // The text stops before the closing bracket, so further attributes may follow. The newest
    // memory is numbered past-1.
    EXPECT_NE(system.find("[QUOTED_CONTENT_START id=\"past-1\" source=\"Pricing power\" type=\"past_session_insight\""),
              std::string::npos);

    // Off for the user and vault: no memories anywhere.
    exec("UPDATE feature_flag SET enabled = 0, rollout_percentage = 0 WHERE flag_id = 'session_compounding_enabled'");
    // This session listed a memory a moment ago, so the empty list can only come from the flag.
    EXPECT_EQ(call("GET", path(other, "/session-memories")).body, R"({"memories":[]})");
    ASSERT_EQ(generate(other, Json{{"message", "Hello"}}).status, 200u);
    EXPECT_EQ(system_text(stream_calls().back()).find("## Carryover from Past Sessions"), std::string::npos);
}

TEST_F(Memories, DismissalsCheckTheSessionAndTheInsight) {
    const std::string manual = insight("Pricing", "b", "manual", "active", elsewhere);
    const std::string unknown = new_uuid_v4();
    struct Case {
        std::string session;
        std::string insight;
        std::string body;
    };
    // The first case has both an unknown session and an insight that would be refused; the session
    // is named, so it is checked first. A manual insight exists but is answered exactly like an
    // unknown one.
    const Case cases[] = {
        {unknown, manual, testing::not_found("Session not found: " + unknown)},
        {session, manual, testing::not_found("Insight not found: " + manual)},
        {session, unknown, testing::not_found("Insight not found: " + unknown)},
    };
    for (const auto& c : cases) {
        auto r = call("POST", path(c.session, "/session-memories/" + c.insight + "/dismiss"));
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(call("GET", path(unknown, "/session-memories")).status, 404u);
    // An insight that is no memory of the session can still be dismissed for it.
    const std::string archived = insight("Unrelated", "b", "session", "archived", elsewhere);
    EXPECT_EQ(call("POST", path(session, "/session-memories/" + archived + "/dismiss")).status, 204u);
    // A deleted session or insight takes its dismissals with it.
    const std::string other = new_session("Pricing");
    // Now two rows name this insight, one for each session, so the clean-up can be checked from
    // both sides.
    ASSERT_EQ(call("POST", path(other, "/session-memories/" + archived + "/dismiss")).status, 204u);
    // The hook is called directly and takes a document id that may belong to a session or to an
    // insight. Nothing else is deleted, so the session can still be used below.
    const auto hook = session_turn::session_memory_cleanup_hook();
    auto conn = server.pool()->acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(hook.document(**conn, session, account.vault_id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_dismissal WHERE session_id = ?", session), 0);
    // The other session's row has to survive; a hook that cleared the whole table would pass the
    // check above.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_dismissal"), 1);
    // The same id argument now names the insight, and the remaining row goes with it.
    ASSERT_TRUE(hook.document(**conn, archived, account.vault_id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_dismissal"), 0);

    demote_to_viewer();
    // Session and insight both still exist, so 403 comes from the role and not from a failed
    // lookup.
    EXPECT_EQ(call("POST", path(session, "/session-memories/" + archived + "/dismiss")).status, 403u);
}

}  // namespace
}  // namespace lumeth::session_turn_test
