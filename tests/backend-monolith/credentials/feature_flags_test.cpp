// Feature flags over a real database: the seeded flag and the evaluation rules.
#include <gtest/gtest.h>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/services/feature_flags.h"
#include "support/temp_dir.h"

namespace lumeth::feature_flags {
namespace {

// Checks how feature flags are loaded and evaluated against a freshly migrated database, which
// supplies both the table and one seeded flag. A test writes a flag row with put, or uses the
// seeded one, and then asks flag_is_enabled about a user and a vault. The answer is settled in
// steps: a disabled flag is off, a listed user or vault is on, and otherwise a bucket number from
// 0 to 99 is compared with the rollout percentage. The pool is shared by the calls within a test,
// while each test has its own file.
class FeatureFlagTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = db::open_pool_with_retry(dir_.file("lumeth.db"));
        ASSERT_TRUE(pool) << pool.error().chain();
        pool_ = *pool;
    }
    // Replaces the row with the same id, so a loop can rewrite one flag again and again. The two
    // lists are stored as raw column text without a check, which lets cases store malformed JSON;
    // an empty optional becomes NULL.
    void put(const std::string& id, int enabled, int percentage, std::optional<std::string> users,
             std::optional<std::string> vaults) {
        ASSERT_TRUE((*pool_->acquire())
                        ->execute("INSERT OR REPLACE INTO feature_flag (flag_id, name, enabled, rollout_percentage, "
                                  "allowed_users, allowed_vaults, created_at, updated_at) "
                                  "VALUES (?, 'Test', ?, ?, ?, ?, datetime('now'), datetime('now'))",
                                  id, enabled, percentage, users, vaults));
    }
    testing::TempDir dir_;
    // Declared after the directory, so the pool handle is released first.
    db::PoolHandle pool_;
};

TEST_F(FeatureFlagTest, SessionCompoundingIsOnForEveryoneAfterTheMigrations) {
    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // the row exists.
    auto flag = load_feature_flag(*pool_, kSessionCompounding);
    ASSERT_TRUE(flag && *flag);
    EXPECT_EQ((*flag)->name, "Session Compounding");
    EXPECT_EQ((*flag)->description,
              "Auto-create session_synthesis compiled knowledge on session end and surface prior session memories.");
    EXPECT_TRUE((*flag)->enabled);
    EXPECT_EQ((*flag)->rollout_percentage, 100);
    EXPECT_TRUE((*flag)->allowed_users.empty());
    // Covers user and vault, user alone, vault alone, and neither; at 100 % none of them may
    // matter.
    for (auto [user, vault] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"u1", "v1"}, {"u2", std::nullopt}, {std::nullopt, "v9"}, {std::nullopt, std::nullopt}})
        EXPECT_EQ(flag_is_enabled(*pool_, kSessionCompounding, user, vault), true);
    // An unknown flag is a successful read that finds nothing, and it evaluates to off instead of
    // an error.
    auto missing = load_feature_flag(*pool_, "no_such_flag");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_EQ(flag_is_enabled(*pool_, "no_such_flag", "u1", "v1"), false);
}

TEST_F(FeatureFlagTest, EvaluationFollowsTheRules) {
    struct Case {
        const char* name;
        int enabled;
        int percentage;
        std::optional<std::string> users;
        std::optional<std::string> vaults;
        std::optional<std::string> user;
        std::optional<std::string> vault;
        bool on;
    };
    // The percentage test is bucket < percentage: bucket 54 is off at 54 and on at 55. That also
    // makes values outside 0 to 100 harmless, since each bucket is below 150 and none is below -5.
    // With neither user nor vault the text "default" is hashed. A user id that is given but empty
    // still counts as the user, so the vault does not decide. A list that cannot be read as an
    // array of strings matches nobody, and evaluation goes on to the percentage.
    const Case cases[] = {
        {"off beats the list", 0, 100, R"(["u1"])", std::nullopt, "u1", std::nullopt, false},
        {"listed user at 0 %", 1, 0, R"(["u1"])", std::nullopt, "u1", std::nullopt, true},
        {"listed vault at 0 %", 1, 0, std::nullopt, R"(["v1"])", "u9", "v1", true},
        {"100 % for everyone", 1, 100, std::nullopt, std::nullopt, "u9", std::nullopt, true},
        {"150 % for everyone", 1, 150, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
        {"0 % for nobody", 1, 0, std::nullopt, std::nullopt, "u9", "v9", false},
        {"-5 % for nobody", 1, -5, std::nullopt, std::nullopt, "u9", "v9", false},
        {"default key is bucket 54: off at 54", 1, 54, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"default key is bucket 54: on at 55", 1, 55, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
        {"empty user id is bucket 81: off at 81", 1, 81, std::nullopt, std::nullopt, "", "v1", false},
        {"empty user id is bucket 81: on at 82", 1, 82, std::nullopt, std::nullopt, "", "v1", true},
        {"a bare string is no list", 1, 0, R"("u1")", std::nullopt, "u1", std::nullopt, false},
        {"a list of non-strings is no list", 1, 0, "[1, 2]", std::nullopt, "1", std::nullopt, false},
        {"not JSON is no list", 1, 0, "u1", std::nullopt, "u1", std::nullopt, false},
        {"ids match exactly", 1, 0, R"(["U1"])", std::nullopt, "u1", std::nullopt, false},
    };
    for (const auto& k : cases) {
        put("test_flag", k.enabled, k.percentage, k.users, k.vaults);
        EXPECT_EQ(flag_is_enabled(*pool_, "test_flag", k.user, k.vault), k.on) << k.name;
    }
}

TEST_F(FeatureFlagTest, BucketsAreStableDjb2) {
    // The full hash is far larger than 32 bits can hold, so arithmetic in a narrower type would
    // give a different remainder. Changing the hash would move users in and out of running
    // rollouts.
    EXPECT_EQ(rollout_bucket("default"), 229463065711754ull % 100);
    EXPECT_EQ(rollout_bucket("default"), 54u);
    EXPECT_EQ(rollout_bucket(""), 81u);
    // The user id decides when both are given: same answer as the user alone.
    put("split", 1, 50, std::nullopt, std::nullopt);
    for (int i = 0; i < 20; ++i) {
        const std::string user = "user-" + std::to_string(i);
        // If the vault had a say in the bucket, the two answers would differ for some of the
        // users.
        EXPECT_EQ(*flag_is_enabled(*pool_, "split", user, "some-vault"), *flag_is_enabled(*pool_, "split", user, std::nullopt));
        // Ties the stored flag's answer to the bucket function: at 50 %, buckets 0 to 49 are on.
        EXPECT_EQ(*flag_is_enabled(*pool_, "split", user, std::nullopt), rollout_bucket(user) < 50);
    }
}

TEST_F(FeatureFlagTest, AFailedReadIsADatabaseError) {
    ASSERT_TRUE((*pool_->acquire())->exec("DROP TABLE feature_flag"));
    auto result = flag_is_enabled(*pool_, kSessionCompounding, std::nullopt, std::nullopt);
    // A read that fails must not look like a flag that is off, which is what a missing row gives.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(result.error().message(), "Database error: error returned from database: (code: 1) no such table: feature_flag");
}

}  // namespace
}  // namespace lumeth::feature_flags
