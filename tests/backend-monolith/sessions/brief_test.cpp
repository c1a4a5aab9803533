// The session brief: its stored JSON (defaults, what makes it unreadable, the written
// form), the reply that advances a pending theme, the two prompt blocks, and the load and
// save on a real database.
#include "lumeth/backend/services/sessions/brief.h"
#include "lumeth/base/ids.h"
#include "sessions_fixture.h"

namespace lumeth::sessions_test {
namespace {

using sessions::BriefTheme;
using sessions::SessionBrief;
using sessions::ThemeStatus;

// Leaves out key_quotes, status, dwell_count and used_angles, so a theme read from it shows what
// the parser fills in for them.
const std::string kTheme = R"({"id":"t1","label":"Value","summary":"S","probe_angles":["a1"],"source_doc_ids":["d"]})";
// The members a brief needs besides themes. It has no braces and no outer commas, so each case
// splices it in wherever it needs it.
const std::string kTail = R"("source_doc_ids":["d"],"generated_at":"2024-06-01T00:00:00+00:00")";

TEST(SessionBriefJson, ReadsWithDefaultsAndRefusesTheRest) {
    struct Case {
        std::string text;
        bool readable;
    };
    // Each refused row breaks one rule: themes, source_doc_ids or generated_at missing, an unknown
    // status, a theme without its source_doc_ids, total_turns null or negative, a repeated key, a
    // tension with only its two ids, or text after the closing brace. An unknown member such as
    // extra is accepted, and total_turns may be absent although it may not be null.
    const Case cases[] = {
        {"{\"themes\":[" + kTheme + "]," + kTail + "}", true},
        {"{\"themes\":[" + kTheme + "]," + kTail + ",\"extra\":{\"x\":1}}", true},
        {"{\"themes\":[]," + kTail + "}", true},
        {"{" + kTail + "}", false},
        {R"({"themes":[],"generated_at":"t"})", false},
        {R"({"themes":[],"source_doc_ids":[]})", false},
        {R"({"themes":[{"id":"t","label":"L","summary":"S","probe_angles":[],"source_doc_ids":[],"status":"explored"}],)" +
             kTail + "}",
         false},
        {R"({"themes":[{"id":"t","label":"L","summary":"S","probe_angles":[]}],)" + kTail + "}", false},
        {"{\"themes\":[]," + kTail + ",\"total_turns\":null}", false},
        {"{\"themes\":[]," + kTail + ",\"total_turns\":-1}", false},
        {"{\"themes\":[],\"themes\":[]," + kTail + "}", false},
        {"{\"themes\":[]," + kTail + ",\"cross_tensions\":[{\"theme_a_id\":\"a\",\"theme_b_id\":\"b\"}]}", false},
        {"{\"themes\":[]," + kTail + "} tail", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sessions::parse_session_brief(c.text).has_value(), c.readable) << c.text;

    // Carries an unknown member on purpose: the exact text expected below has no extra, so the
    // parser reads past it and the writer drops it.
    auto fresh = sessions::parse_session_brief("{\"themes\":[" + kTheme + "]," + kTail + ",\"extra\":1}");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->themes[0].status, ThemeStatus::Unexplored);
    EXPECT_TRUE(fresh->cross_tensions.empty());
    // Comparing the whole string fixes the order of members as well as their values. Unset
    // optional values are written as null instead of being left out.
    EXPECT_EQ(sessions::serialize_session_brief(*fresh),
              R"({"themes":[{"id":"t1","label":"Value","summary":"S","probe_angles":["a1"],"source_doc_ids":["d"],)"
              R"("key_quotes":[],"status":"unexplored","dwell_count":0,"used_angles":[]}],"cross_tensions":[],)"
              R"("total_turns":0,"last_turn_theme_id":null,"consecutive_same_theme":0,"source_doc_ids":["d"],)"
              R"("generated_at":"2024-06-01T00:00:00+00:00","pending_theme_id":null,"pending_angle":null})");
    // The written form holds null for last_turn_theme_id, pending_theme_id and pending_angle, so
    // the parser has to accept null there even though it refuses it for total_turns.
    EXPECT_EQ(sessions::parse_session_brief(sessions::serialize_session_brief(*fresh)).has_value(), true);
}

// Builds a brief whose only theme is t1. The pending id is set independently of it, so a case can
// name a theme the brief does not hold, such as zz.
SessionBrief pending_brief(ThemeStatus status, std::optional<std::string> theme_id, std::optional<std::string> angle,
                           std::vector<std::string> used = {}) {
    SessionBrief b;
    BriefTheme t;
    t.id = "t1";
    t.status = status;
    t.used_angles = std::move(used);
    b.themes = {t};
    b.pending_theme_id = std::move(theme_id);
    b.pending_angle = std::move(angle);
    return b;
}

TEST(SessionBriefReply, AdvancesThePendingTheme) {
    // One syllable takes three bytes in UTF-8, so the hundred joined below are 100 characters in
    // 300 bytes.
    const std::string hangul = "\xED\x95\x9C";
    std::string hundred_syllables;
    for (int i = 0; i < 100; ++i) hundred_syllables += hangul;
    struct Case {
        const char* name;
        ThemeStatus before;
        std::optional<std::string> pending;
        std::optional<std::string> angle;
        std::vector<std::string> used;
        std::string message;
        ThemeStatus after;
        std::vector<std::string> used_after;
        // The two flags are separate because the pending id and the angle do not always go
        // together: with no pending theme the reply is ignored and a leftover angle stays where it
        // was.
        bool pending_kept;
        bool angle_kept;
    };
    // Any non-empty reply moves an unexplored theme to touched. A touched one becomes deepened at
    // 100 characters, while 99 leave it as it is, and a deepened one does not fall back on a short
    // reply. An empty reply changes nothing, so the question stays pending. A pending id that
    // matches no theme is still cleared along with its angle, and no theme is altered.
    const Case cases[] = {
        {"one character", ThemeStatus::Unexplored, "t1", "a", {}, "k", ThemeStatus::Touched, {"a"}, false, false},
        {"99 characters", ThemeStatus::Touched, "t1", "a", {}, std::string(99, 'x'), ThemeStatus::Touched, {"a"}, false,
         false},
        {"100 syllables", ThemeStatus::Touched, "t1", "a", {}, hundred_syllables, ThemeStatus::Deepened, {"a"}, false,
         false},
        {"deepened stays", ThemeStatus::Deepened, "t1", std::nullopt, {}, "x", ThemeStatus::Deepened, {}, false, false},
        {"empty reply", ThemeStatus::Unexplored, "t1", "a", {}, "", ThemeStatus::Unexplored, {}, true, true},
        {"nothing pending", ThemeStatus::Unexplored, std::nullopt, "a", {}, "x", ThemeStatus::Unexplored, {}, false,
         true},
        {"angle used before", ThemeStatus::Unexplored, "t1", "a", {"a"}, "x", ThemeStatus::Touched, {"a"}, false, false},
        {"unknown theme", ThemeStatus::Unexplored, "zz", "a", {}, "x", ThemeStatus::Unexplored, {}, false, false},
    };
    for (const auto& c : cases) {
        // Built anew for each row, because apply_user_reply changes the brief in place.
        SessionBrief b = pending_brief(c.before, c.pending, c.angle, c.used);
        sessions::apply_user_reply(b, c.message);
        EXPECT_EQ(b.themes[0].status, c.after) << c.name;
        // An angle already in the list is not added twice: starting from {"a"} with angle a
        // pending, the list is still {"a"}.
        EXPECT_EQ(b.themes[0].used_angles, c.used_after) << c.name;
        EXPECT_EQ(b.pending_theme_id.has_value(), c.pending_kept) << c.name;
        EXPECT_EQ(b.pending_angle.has_value(), c.angle_kept) << c.name;
    }
}

TEST(SessionBriefText, ContentMapAndFocus) {
    SessionBrief b;
    for (auto [id, status] : {std::pair{"a", ThemeStatus::Unexplored}, std::pair{"b", ThemeStatus::Touched},
                              std::pair{"c", ThemeStatus::Deepened}}) {
        BriefTheme t;
        t.id = id;
        // The quotes and the line break must not reach the prompt: the label is expected back as
        // plain Label a, on one line.
        t.label = std::string("Label \"") + id + "\"\n";
        t.summary = "Summary " + std::string(id);
        t.status = status;
        b.themes.push_back(t);
    }
    // One line per theme in stored order, each with a marker that depends on its status.
    EXPECT_EQ(sessions::format_content_map(b.themes),
              "## Content Map\nTheme exploration status:\n\xE2\x97\x8B Label a\n\xE2\x97\x90 Label b\n"
              "\xE2\x97\x8F Label c\n");
    // The first tension has its last value true and is passed over, so the second is the one
    // surfaced. Its brackets are stripped, giving Speed vs care.
    b.cross_tensions = {{"a", "b", "done", true}, {"a", "c", "Speed [vs] care", false}};
    // The touched theme b gets the focus although the unexplored a comes before it. It has no
    // probe angles, so the suggested angle falls back to explore this theme. Reusing
    // format_content_map here keeps the wording of the map pinned in one place, the check above.
    EXPECT_EQ(sessions::format_brief_focus(b),
              sessions::format_content_map(b.themes) +
                  "\nFOCUS: Label b\n  Summary: Summary b\n  Suggested angle: explore this theme\n"
                  "\nTENSION TO SURFACE: Speed vs care\n"
                  "\nUse the FOCUS theme's suggested angle for your next question. If the user seems ready to move on, "
                  "pivot to the next unexamined theme.");
    // With every theme deepened there is nothing left to focus on, so the closing advice takes the
    // place of the focus block.
    for (auto& t : b.themes) t.status = ThemeStatus::Deepened;
    b.cross_tensions.clear();
    EXPECT_TRUE(sessions::format_brief_focus(b).ends_with(
        "\nAll themes have been explored in depth. This is a good moment to move toward SYNTHESIS: help the user "
        "connect the threads, identify tensions, or formulate a clear takeaway. Ask a question that bridges the "
        "themes rather than opening new ones."));
    EXPECT_EQ(sessions::format_brief_focus(b).find("FOCUS"), std::string::npos);
}

// An empty subclass is enough to give the database tests a suite name of their own.
class SessionBriefStore : public SessionsFixture {};

TEST_F(SessionBriefStore, LoadsAndSavesForLiveSessionsOfTheVault) {
    const std::string session = new_session();
    auto& pool = *server.pool();
    const SessionId id(session);
    const VaultId vault(account.vault_id);
    // The result has two layers: the outer one says whether the load worked, the inner one whether
    // there is a brief. A session without a brief is a success with nothing inside.
    auto none = sessions::load_session_brief(pool, id, vault);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Written with plain SQL because save_session_brief stores only what the serializer produces.
    exec("UPDATE think_session SET brief_json = 'not json' WHERE doc_id = ?", session);
    // Unreadable text is an error and not an empty result, so a caller can tell a damaged brief
    // from one that was never made.
    auto bad = sessions::load_session_brief(pool, id, vault);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to parse stored brief: ")) << bad.error();

    auto brief = sessions::parse_session_brief("{\"themes\":[" + kTheme + "]," + kTail + "}");
    ASSERT_TRUE(brief);
    // The value 3 marks this version of the brief; the checks at the end look for it again.
    brief->total_turns = 3;
    // The column still holds the unreadable text at this point, and the save replaces it without
    // failing on it.
    ASSERT_TRUE(sessions::save_session_brief(pool, id, vault, *brief));
    EXPECT_EQ(text("SELECT brief_json FROM think_session WHERE doc_id = ?", session),
              sessions::serialize_session_brief(*brief));
    EXPECT_TRUE(text("SELECT brief_updated_at FROM think_session WHERE doc_id = ?", session)->ends_with("+00:00"));
    auto loaded = sessions::load_session_brief(pool, id, vault);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->total_turns, 3u);

    // Another vault's session, or a deleted one: nothing changes and the save succeeds.
    auto other = server.create_account();
    brief->total_turns = 9;
    EXPECT_TRUE(sessions::save_session_brief(pool, id, VaultId(other.vault_id), *brief));
    // Only the document row is marked as deleted. The think_session row and its brief_json remain,
    // which is why the column can still be read below.
    exec("UPDATE document SET deleted_at = '2024-01-01T00:00:00+00:00' WHERE doc_id = ?", session);
    EXPECT_TRUE(sessions::save_session_brief(pool, id, vault, *brief));
    // One look covers both ignored saves: had either of them written, the stored text would hold
    // 9.
    EXPECT_NE(text("SELECT brief_json FROM think_session WHERE doc_id = ?", session)->find("\"total_turns\":3"),
              std::string::npos);
    // The brief is still in its column, yet a deleted session loads as one that has none, without
    // an error.
    auto gone = sessions::load_session_brief(pool, id, vault);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace lumeth::sessions_test
