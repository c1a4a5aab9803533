// Accounts below the HTTP layer: e-mail normalisation, sign-up validation, the password
// hash form, tokens, and the rows a sign-up leaves.
#include <gtest/gtest.h>

#include <thread>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/middleware/auth.h"
#include "lumeth/backend/services/accounts.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/ids.h"
#include "support/temp_dir.h"

namespace lumeth::accounts {
namespace {


// Signs the tokens in these tests. A token decodes only with the secret it was minted with, which
// the token test checks by trying another one.
constexpr const char* kSecret = "accounts-test-secret";

// Gives each test an empty database, so counts over whole tables are exact and accounts exist only
// if the test signs them up. Tests that need no database use the plain Accounts suite.
class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = db::open_pool_with_retry(dir_.file("lumeth.db"));
        ASSERT_TRUE(pool) << pool.error().chain();
        pool_ = *pool;
    }
    // A query that yields no value becomes -1, which no COUNT can equal, so it fails the
    // comparison instead of passing as zero.
    std::int64_t count(std::string_view sql) { return (*pool_->acquire())->query_int(sql)->value_or(-1); }

    testing::TempDir dir_;
    db::PoolHandle pool_;
};

TEST(Accounts, EmailsAreTrimmedAndFullyLowerCased) {
    struct Case {
        const char* given;
        const char* stored;
    };
    // Lower-casing can change the length: U+0130 becomes two code points, i and a combining dot,
    // while U+1E9E becomes the single letter U+00DF and not "ss". Input made only of blanks ends
    // up empty, which sign-up then refuses for its format.
    const Case cases[] = {
        {"  Alice@Example.COM \n", "alice@example.com"},
        {"\u00a0\u2003Bob@X\u3000", "bob@x"},  // Unicode white space at both ends
        {"\u0130stanbul@X", "i\u0307stanbul@x"},  // full mapping, root locale (not Turkish)
        {"STRASSE@\u1E9E.de", "strasse@\u00DF.de"},
        {"   ", ""},
    };
    for (const auto& k : cases) EXPECT_EQ(normalize_email(k.given), k.stored) << k.given;
}

TEST_F(AccountsTest, SignUpValidatesInOrder) {
    auto request = [](std::string email, std::string password, std::optional<std::string> name = std::nullopt) {
        return SignupRequest{std::move(email), std::move(password), std::move(name)};
    };
    // Seven of these and a digit satisfy the length and number rules, so the case isolates the
    // letter rule.
    std::string multibyte_letters;
    for (int i = 0; i < 7; ++i) multibyte_letters += "\u00e9";  // é: two bytes, not an ASCII letter
    struct Case {
        SignupRequest req;
        const char* error;  // nullptr: accepted
    };
    // The limits are tested on both sides: 7 and 8, 512 and 513, 200 and 201 characters. Replacing
    // the first of 512 letters with "1" keeps the length at 512 while supplying the digit, so only
    // the length decides. A password with several faults would depend on the order of the checks.
    const Case cases[] = {
        {request("   ", "password1"), "Invalid email format"},
        {request("no-at-sign", "password1"), "Invalid email format"},
        {request("", "x"), "Invalid email format"},  // the e-mail is checked first
        {request("@", "abcdefg1"), nullptr},         // an at sign alone passes; exactly 8 characters
        {request("a@b", "abcdef1"), "Password must be at least 8 characters"},
        {request("a@b", multibyte_letters + "1"), "Password must contain at least one letter"},  // 8 characters, 15 bytes
        {request("a@b", std::string(512, 'a').replace(0, 1, "1")), nullptr},
        {request("a@b", std::string(513, 'a').replace(0, 1, "1")), "Password must be at most 512 characters"},
        {request("a@b", "abcdefgh"), "Password must contain at least one number"},
        {request("a@b", "12345678"), "Password must contain at least one letter"},
        {request("a@b", "password1", std::string(200, 'n')), nullptr},
        {request("a@b", "password1", std::string(201, 'n')), "Display name must be at most 200 characters"},
    };
    int n = 0;
    for (const auto& k : cases) {
        SignupRequest req = k.req;
        // Accepted cases would otherwise collide, as two of them use "a@b". With the counter in
        // front, "@" is sent as "user0@" and the other two as "user1a@b" and "user2a@b", leaving n
        // at 3.
        if (!k.error) req.email = "user" + std::to_string(n++) + req.email;  // distinct accounts
        auto result = sign_up(*pool_, kSecret, req);
        if (k.error) {
            ASSERT_FALSE(result) << k.error;
            EXPECT_EQ(result.error().kind(), AppError::Kind::BadRequest);
            EXPECT_EQ(result.error().message(), k.error);
        } else {
            EXPECT_TRUE(result) << result.error().message();
        }
    }
    // Only the accepted requests may have left rows, one user and one vault each.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user"), n);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault"), n);
}

TEST_F(AccountsTest, SignUpWritesTheAccountItsVaultAndMembership) {
    auto made = sign_up(*pool_, kSecret, {" New@Example.com ", " pass word 1 ", std::nullopt});
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->email, "new@example.com");
    EXPECT_TRUE(is_uuid_text(made->user_id));

    auto conn = pool_->acquire();
    // The inner joins return a row only if the user, the membership and the vault all exist and
    // refer to each other. The checks below read columns by position, so changing the select list
    // shifts them: 2 is the IS NULL flag, 9 the vault's creation time and 10 the role.
    auto row = (*conn)->prepare(
        "SELECT u.email, u.password_hash, u.display_name IS NULL, u.preferred_language, u.onboarding_completed, "
        "u.created_at, u.updated_at, v.vault_id, v.name, v.created_at, uv.role FROM user u "
        "JOIN user_vault uv ON uv.user_id = u.user_id JOIN vault v ON v.vault_id = uv.vault_id WHERE u.user_id = ?");
    row->bind_all(made->user_id);
    ASSERT_TRUE(*row->step());
    EXPECT_EQ(row->text(0), "new@example.com");
    const std::string hash = row->text(1);
    EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
    // After the parameters come the salt and the hash in unpadded base64: 16 bytes make 22
    // characters, 32 bytes make 43, and with the '$' between them that is 66.
    const auto salt_and_hash = hash.substr(std::string("$argon2id$v=19$m=19456,t=2,p=1$").size());
    EXPECT_EQ(salt_and_hash.find('$'), 22u);
    EXPECT_EQ(salt_and_hash.size(), 22u + 1 + 43);
    EXPECT_EQ(row->int64(2), 1);
    EXPECT_EQ(row->text(3), "en");
    EXPECT_EQ(row->int64(4), 0);
    // User and vault share one reading of the clock; separate readings could differ and break
    // these equalities.
    EXPECT_EQ(row->text(5), row->text(6));
    EXPECT_EQ(row->text(5), row->text(9));
    // The explicit offset tells this value from SQLite's CURRENT_TIMESTAMP, which carries none.
    EXPECT_TRUE(row->text(5).ends_with("+00:00")) << row->text(5);
    EXPECT_TRUE(is_uuid_text(row->text(7)));
    EXPECT_NE(row->text(7), made->user_id);
    EXPECT_EQ(row->text(8), "Personal");
    EXPECT_EQ(row->text(10), "owner");

    // The password is used as given: the blanks belong to it.
    EXPECT_TRUE(sign_in(*pool_, kSecret, {"NEW@example.com", " pass word 1 "}));
    EXPECT_FALSE(sign_in(*pool_, kSecret, {"new@example.com", "pass word 1"}));
}

TEST_F(AccountsTest, ASecondSignUpOfTheSameEmailConflictsAndLeavesNothing) {
    ASSERT_TRUE(sign_up(*pool_, kSecret, {"dup@x.org", "password1", "First"}));
    // The address differs in case only, so the conflict depends on normalising before the lookup.
    auto again = sign_up(*pool_, kSecret, {"DUP@x.org", "password2", std::nullopt});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppError::Kind::Conflict);
    EXPECT_EQ(again.error().message(), "Email already registered");
    EXPECT_EQ(count("SELECT COUNT(*) FROM user"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_vault"), 1);
    // The first password still works, so the refused sign-up did not overwrite the stored hash.
    EXPECT_TRUE(sign_in(*pool_, kSecret, {"dup@x.org", "password1"}));
}

TEST_F(AccountsTest, ConcurrentSignUpsOfOneEmailMakeOneAccount) {
    std::vector<std::thread> threads;
    // A failure of another kind, such as a locked database, is counted in neither number, so 1 and
    // 3 together also show that none of the four calls failed that way.
    std::atomic<int> created{0}, conflicts{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            auto r = sign_up(*pool_, kSecret, {"race@x", "password1", std::nullopt});
            if (r) ++created;
            else if (r.error().kind() == AppError::Kind::Conflict) ++conflicts;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(conflicts, 3);
    // A sign-up that loses the race must not leave its vault behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault"), 1);
}

TEST(Accounts, PasswordVerification) {
    auto hash = hash_password("correct horse 1");
    ASSERT_TRUE(hash);
    auto other = hash_password("correct horse 1");
    EXPECT_NE(*hash, *other);  // fresh salt
    struct Case {
        std::string password;
        std::string stored;
        bool ok;
    };
    // Stored text that cannot be parsed gives false, not an error. "$argon2id$" is 10 characters
    // long, so replacing 4 characters at index 10 turns "v=19" into "v=16": the rest is intact and
    // the changed version alone must make it fail.
    const Case cases[] = {
        {"correct horse 1", *hash, true},
        {"correct horse 1", *other, true},
        {"correct horse 2", *hash, false},
        {"correct horse 1", "not a phc string", false},
        {"correct horse 1", "invalid_dummy_password_hash", false},
        {"correct horse 1", hash->substr(0, hash->size() - 2), false},
        {"correct horse 1", std::string(*hash).replace(10, 4, "v=16"), false},
        {"", "", false},
    };
    for (const auto& k : cases) EXPECT_EQ(verify_password(k.password, k.stored), k.ok) << k.stored;
    // With the same parameters as a real hash, checking a password against the dummy costs the
    // same work. The equal addresses show that it is one kept object and is not hashed anew on
    // each call.
    EXPECT_TRUE(timing_dummy_hash().starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_EQ(&timing_dummy_hash(), &timing_dummy_hash());
}

TEST(Accounts, TokensCarryTheHeaderAndClaimsInOrder) {
    auto token = mint_token("user-1", "a@b", kSecret);
    ASSERT_TRUE(token);
    const auto first = token->find('.');
    const auto second = token->find('.', first + 1);
    // Header and payload are compared as text, so the order of their members is part of what is
    // checked.
    EXPECT_EQ(*base64url_decode(token->substr(0, first)), R"({"typ":"JWT","alg":"HS256"})");
    const std::string payload = *base64url_decode(token->substr(first + 1, second - first - 1));
    EXPECT_TRUE(payload.starts_with(R"({"sub":"user-1","email":"a@b","exp":)")) << payload;
    auto claims = auth::decode_claims(*token, kSecret);
    ASSERT_TRUE(claims);
    // 604,800 seconds are 7 × 24 × 3600, a lifetime of seven days.
    EXPECT_EQ(claims->exp - claims->iat, 604'800u);
    // The expected text is rebuilt from the decoded times, so an extra or reordered claim would
    // show.
    EXPECT_EQ(payload, R"({"sub":"user-1","email":"a@b","exp":)" + std::to_string(claims->exp) +
                           R"(,"iat":)" + std::to_string(claims->iat) + "}");
    EXPECT_FALSE(auth::decode_claims(*token, "another secret"));
    // Adding the largest 64-bit lifetime to the current time cannot be represented; it has to fail
    // instead of wrapping round to a date in the past.
    EXPECT_FALSE(claims_for("u", "e", std::chrono::seconds(std::numeric_limits<std::int64_t>::max())));
}

TEST_F(AccountsTest, OnboardingAndTheCurrentUser) {
    auto made = sign_up(*pool_, kSecret, {"o@x", "password1", ""});
    ASSERT_TRUE(made);
    auto me = current_user(*pool_, made->user_id);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->display_name, "");  // empty, not absent
    EXPECT_FALSE(me->onboarding_completed);
    EXPECT_EQ(me->preferred_language, "en");
    // Setting true twice shows that a change to the value already stored still succeeds, and the
    // final false that the flag can be taken back.
    for (bool completed : {true, true, false}) {
        ASSERT_TRUE(set_onboarding_completed(*pool_, made->user_id, completed));
        EXPECT_EQ(current_user(*pool_, made->user_id)->onboarding_completed, completed);
    }
    // An update that matches no user must be reported as an error, not pass as a success that
    // changed nothing.
    for (auto result : {set_onboarding_completed(*pool_, "ghost", true)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), AppError::Kind::Unauthorized);
        EXPECT_EQ(result.error().message(), "User not found");
    }
    auto ghost = current_user(*pool_, "ghost");
    ASSERT_FALSE(ghost);
    EXPECT_EQ(ghost.error().message(), "User not found");
}

}  // namespace
}  // namespace lumeth::accounts
