// The preferences service over a real database file: the switches other areas read (no
// row or NULL is on, a failed read is the caller's), the graph switches' upserts, and the
// whole record read and changed in one transaction with the user's language.
#include <gtest/gtest.h>

#include <thread>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/services/preferences.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"

namespace lumeth::preferences {
namespace {

// Each test starts from a fresh database file holding one user, u1, and no user_preference row, so
// a default can be told apart from a stored value. pool_ and rows_ are declared after dir_ and so
// are destroyed before it, which releases the fixture's hold on the database while the directory
// object still exists.
class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::open_pool_with_retry(dir_.file("lumeth.db"));
        // A fatal failure in SetUp keeps the test body from running, so no test dereferences an
        // empty pool_.
        ASSERT_TRUE(opened) << opened.error().chain();
        pool_ = *opened;
        rows_ = testing::SqlRows(pool_);
        // The user row is a precondition, not decoration: get_preferences and update_preferences
        // refuse an id without one, and the language of the record is read from it. The password
        // hash is never checked here, so any text will do.
        rows_.exec("INSERT INTO user (user_id, email, password_hash) VALUES (?, ?, 'x')", user_.str(), "a@example.com");
    }
    // A trigger that makes every write of the preference row fail.
    void break_writes() const {
        // An upsert may make the row or change an existing one, so both paths get a trigger.
        // RAISE(ABORT) undoes the failing statement only and leaves an open transaction open, so
        // undoing earlier writes is up to the code under test. Reads keep working, which lets a
        // test look at the state after the refusal.
        rows_.sql(
            "CREATE TRIGGER refuse_insert BEFORE INSERT ON user_preference BEGIN SELECT RAISE(ABORT, 'refused'); END;"
            "CREATE TRIGGER refuse_update BEFORE UPDATE ON user_preference BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    std::int64_t preference_rows() const { return rows_.count("SELECT COUNT(*) FROM user_preference"); }

    testing::TempDir dir_;
    db::PoolHandle pool_;
    testing::SqlRows rows_;
    UserId user_{"u1"};
};

// A new Switch value is covered by the default check only once it is added here by hand.
constexpr Switch kSwitches[] = {Switch::IncludeCitations, Switch::AutoDetectLanguage, Switch::AutoGraphRefactor,
                                Switch::AutoPromoteSessionArtifacts, Switch::AutoCombineSessionGraph};

TEST_F(PreferencesTest, SwitchesAreOnWithoutARowOrWithNullAndOffOnlyForAStoredZero) {
    // The result is compared with true instead of being handed to EXPECT_TRUE, which would ask
    // only whether the read succeeded and so would also pass for a switch that is off.
    for (Switch s : kSwitches) EXPECT_EQ(switch_on(*pool_, user_, s), true) << column_name(s);
    EXPECT_EQ(preference_rows(), 0);

    // In column order the row holds 0, NULL, 1, 0 and 2, which read as off, on, on, off and on.
    // The 2 shows that the test is "not zero" rather than "equal to 1".
    rows_.exec("INSERT INTO user_preference (user_id, include_citations, auto_detect_language, auto_graph_refactor, "
               "auto_promote_session_artifacts, auto_combine_session_graph) VALUES (?, 0, NULL, 1, 0, 2)",
               user_.str());
    const std::pair<Switch, bool> expected[] = {
        {Switch::IncludeCitations, false}, {Switch::AutoDetectLanguage, true}, {Switch::AutoGraphRefactor, true},
        {Switch::AutoPromoteSessionArtifacts, false}, {Switch::AutoCombineSessionGraph, true}};
    for (auto [s, on] : expected) EXPECT_EQ(switch_on(*pool_, user_, s), on) << column_name(s);
    // Another user's row says nothing about this one.
    EXPECT_EQ(switch_on(*pool_, UserId("u2"), Switch::IncludeCitations), true);
}

TEST_F(PreferencesTest, AFailedSwitchReadIsTheCallersToJudge) {
    // Without the table the query itself fails, which must stay distinct from the missing row that
    // reads as on.
    rows_.sql("DROP TABLE user_preference");
    auto read = switch_on(*pool_, user_, Switch::IncludeCitations);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find("no such table"), std::string::npos) << read.error().message;
    // The getter turns the database error into an Internal AppError and puts its own operation in
    // front of the database's text.
    auto got = get_auto_graph_refactor(*pool_, user_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(got.error().message(), "get auto_graph_refactor: no such table: user_preference");
}

TEST_F(PreferencesTest, GraphSwitchesUpsertTheirOwnColumn) {
    EXPECT_EQ(get_auto_graph_refactor(*pool_, user_), true);
    EXPECT_EQ(get_auto_combine_session_graph(*pool_, user_), true);
    EXPECT_EQ(preference_rows(), 0);  // a read writes nothing

    // The setter answers with the value now stored, so a successful switch-off compares equal to
    // false.
    EXPECT_EQ(set_auto_graph_refactor(*pool_, user_, false), false);
    EXPECT_EQ(get_auto_graph_refactor(*pool_, user_), false);
    EXPECT_EQ(get_auto_combine_session_graph(*pool_, user_), true);
    // The upsert that made the row has left the four other switches at 1 each, 1 + 1 + 1 + 1 = 4.
    // A NULL in one of them would make the whole sum NULL.
    EXPECT_EQ(rows_.count("SELECT include_citations + auto_detect_language + auto_promote_session_artifacts + "
                          "auto_combine_session_graph FROM user_preference"),
              4);
    // An old creation date and a use case are planted so that an upsert which replaced the row,
    // instead of updating it in place, would show up as a new date or a lost value.
    rows_.exec("UPDATE user_preference SET created_at = '2020-01-01 00:00:00', primary_use_case = 'writing'");

    EXPECT_EQ(set_auto_combine_session_graph(*pool_, user_, false), false);
    EXPECT_EQ(set_auto_graph_refactor(*pool_, user_, true), true);
    EXPECT_EQ(get_auto_graph_refactor(*pool_, user_), true);
    EXPECT_EQ(get_auto_combine_session_graph(*pool_, user_), false);
    EXPECT_EQ(rows_.text("SELECT created_at || '|' || primary_use_case FROM user_preference"),
              "2020-01-01 00:00:00|writing");
    EXPECT_NE(rows_.text("SELECT updated_at FROM user_preference"), "2020-01-01 00:00:00");

    // The row exists by now, so this refusal hits a change to a stored value: the switch must
    // still read false afterwards, not the true that was asked for.
    break_writes();
    auto refused = set_auto_combine_session_graph(*pool_, user_, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "set auto_combine_session_graph: refused");
    EXPECT_EQ(get_auto_combine_session_graph(*pool_, user_), false);
}

TEST_F(PreferencesTest, ARecordReadsItsDefaultsAndTheLanguage) {
    auto read = get_preferences(*pool_, user_);
    ASSERT_TRUE(read) << read.error().debug();
    // The two graph switches are not part of the record, and an unset use case appears as null
    // instead of being left out.
    EXPECT_EQ(encode_json(*read), Json::parse(R"({"include_citations":true,"preferred_language":"en",
        "primary_use_case":null,"auto_detect_language":true,"auto_promote_session_artifacts":true})"));
    EXPECT_EQ(preference_rows(), 0);

    auto unknown = get_preferences(*pool_, UserId("gone"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().debug(), R"(Unauthorized("User not found"))");
    // The missing user must be noticed without leaving a preference row behind, which the count
    // below confirms.
    auto unknown_update = update_preferences(*pool_, UserId("gone"), {.include_citations = false});
    ASSERT_FALSE(unknown_update);
    EXPECT_EQ(unknown_update.error().debug(), R"(Unauthorized("User not found"))");
    EXPECT_EQ(preference_rows(), 0);
}

TEST_F(PreferencesTest, AnUpdateChangesOnlyTheMembersItNames) {
    struct Case {
        const char* what;
        PreferenceChanges changes;
        const char* answer;  // the record afterwards, as JSON
    };
    // The cases run in order against one row and build on each other, so they cannot be reordered.
    // The third names only the language and the use case, yet its answer still has
    // auto_detect_language false from the second.
    const Case cases[] = {
        {"nothing: the row with its defaults", {},
         R"({"include_citations":true,"preferred_language":"en","primary_use_case":null,
             "auto_detect_language":true,"auto_promote_session_artifacts":true})"},
        {"one switch", {.auto_detect_language = false},
         R"({"include_citations":true,"preferred_language":"en","primary_use_case":null,
             "auto_detect_language":false,"auto_promote_session_artifacts":true})"},
        {"the use case and the language", {.preferred_language = "ko", .primary_use_case = "research"},
         R"({"include_citations":true,"preferred_language":"ko","primary_use_case":"research",
             "auto_detect_language":false,"auto_promote_session_artifacts":true})"},
        {"an empty use case replaces it", {.primary_use_case = ""},
         R"({"include_citations":true,"preferred_language":"ko","primary_use_case":"",
             "auto_detect_language":false,"auto_promote_session_artifacts":true})"},
        {"two switches", {.include_citations = false, .auto_promote_session_artifacts = false},
         R"({"include_citations":false,"preferred_language":"ko","primary_use_case":"",
             "auto_detect_language":false,"auto_promote_session_artifacts":false})"},
    };
    for (const auto& c : cases) {
        auto answer = update_preferences(*pool_, user_, c.changes);
        ASSERT_TRUE(answer) << c.what << ": " << answer.error().debug();
        EXPECT_EQ(encode_json(*answer), Json::parse(c.answer)) << c.what;
        // A separate read must agree with the update's own answer, which shows that the answer is
        // what was stored and not just the request echoed back.
        EXPECT_EQ(encode_json(*get_preferences(*pool_, user_)), Json::parse(c.answer)) << c.what;
    }
    // The language lives in the user table, so one update spans two tables.
    EXPECT_EQ(rows_.text("SELECT preferred_language FROM user"), "ko");
    // The other areas' switches were never touched by the record's upserts.
    EXPECT_EQ(switch_on(*pool_, user_, Switch::AutoGraphRefactor), true);
    EXPECT_EQ(switch_on(*pool_, user_, Switch::AutoCombineSessionGraph), true);
}

TEST_F(PreferencesTest, ConcurrentUpdatesOfDifferentMembersAreAllKept) {
    // Eight changes touch five members, and the three repeats carry the same value as the first
    // mention. That makes the final record the same for every order of the threads; a repeat with
    // a different value would make the test random.
    const PreferenceChanges changes[] = {
        {.include_citations = false}, {.preferred_language = "ja"},       {.primary_use_case = "study"},
        {.auto_detect_language = false}, {.auto_promote_session_artifacts = false}, {.include_citations = false},
        {.primary_use_case = "study"},  {.auto_detect_language = false},
    };
    for (int round = 0; round < 5; ++round) {
        // Removing the row makes the writers race to create it as well as to change it.
        rows_.exec("DELETE FROM user_preference");
        rows_.exec("UPDATE user SET preferred_language = 'en'");
        std::vector<std::jthread> writers;
        for (const auto& change : changes)
            writers.emplace_back([&] { EXPECT_TRUE(update_preferences(*pool_, user_, change)); });
        // Destroying a jthread joins it, so clearing the vector waits for every writer before the
        // record is read.
        writers.clear();
        EXPECT_EQ(encode_json(*get_preferences(*pool_, user_)),
                  Json::parse(R"({"include_citations":false,"preferred_language":"ja","primary_use_case":"study",
                      "auto_detect_language":false,"auto_promote_session_artifacts":false})"))
            << "round " << round;
    }
}

TEST_F(PreferencesTest, AFailedUpdateLeavesTheLanguageAsItWas) {
    break_writes();
    // The change spans both tables and only the preference write is refused. Were the language
    // committed on its own, "fr" would remain in the user row.
    auto refused = update_preferences(*pool_, user_, {.include_citations = false, .preferred_language = "fr"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug(), R"(Internal("Database error: refused"))");
    EXPECT_EQ(rows_.text("SELECT preferred_language FROM user"), "en");
    EXPECT_EQ(preference_rows(), 0);
}

}  // namespace
}  // namespace lumeth::preferences
