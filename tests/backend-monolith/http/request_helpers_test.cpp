/*
 * Checks helpers that handlers call on request data: plain string functions, called directly, and
 * the lookup of the vault a user works in. The lookup tests write user, vault and membership rows
 * as SQL through the pool of a test server, then pass that same pool to the resolver, so no HTTP
 * request is involved. Every test gets a new fixture, and with it a new server.
 */
#include <gtest/gtest.h>

#include "lumeth/backend/lib/request_helpers.h"
#include "lumeth/backend/services/notes.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "support/test_server.h"

namespace lumeth {
namespace {

TEST(RequestHelpers, TrimLengthAndCommaLists) {
    EXPECT_EQ(trim_optional(std::nullopt), std::nullopt);
    EXPECT_EQ(trim_optional(std::string("")), std::nullopt);
    EXPECT_EQ(trim_optional(std::string(" \t  ")), std::nullopt);
    // The no-break space at the end is trimmed too, while the space between the letters stays.
    EXPECT_EQ(trim_optional(std::string("  a b \u00a0")), "a b");

    // The limit counts characters: five "é" take 10 bytes in UTF-8 and still pass a limit of 5.
    EXPECT_TRUE(max_length_error("title", "ééééé", 5));
    auto over = max_length_error("title", "éééééé", 5);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "Bad request: title exceeds maximum length of 5 characters");

    // Blank pieces are dropped, but order and duplicates are kept. A list of bare commas gives an
    // empty vector, which differs from an absent value.
    EXPECT_EQ(split_comma_list(std::string(" a , ,b, \t,a ")), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(split_comma_list(std::string(",,")), std::vector<std::string>{});
    EXPECT_EQ(split_comma_list(std::nullopt), std::nullopt);
}

class VaultResolution : public ::testing::Test {
protected:
    testing::TestServer server;

    // A failed ASSERT leaves only this function; the calling test runs on.
    void exec(const std::string& sql) {
        auto conn = server.pool()->acquire();
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->exec(sql)) << sql;
    }
    std::string user(const std::string& id) {
        exec("INSERT INTO user (user_id, email, password_hash) VALUES ('" + id + "', '" + id + "@x.test', 'h')");
        return id;
    }
    void vault(const std::string& id, bool deleted = false) {
        exec("INSERT INTO vault (vault_id, name, deleted_at) VALUES ('" + id + "', 'V', " +
             (deleted ? "'2024-01-01'" : "NULL") + ")");
    }
    void member(const std::string& u, const std::string& v, const std::string& role) {
        exec("INSERT INTO user_vault (user_id, vault_id, role) VALUES ('" + u + "', '" + v + "', '" + role + "')");
    }
};

TEST_F(VaultResolution, PicksByRoleThenInsertionOrder) {
    user("u1");
    vault("viewed");
    vault("owned");
    member("u1", "viewed", "viewer");
    member("u1", "owned", "owner");
    EXPECT_EQ(resolve_user_vault(*server.pool(), "u1"), "owned");

    user("u2");
    vault("deleted-own", true);
    vault("edited");
    member("u2", "deleted-own", "owner");
    member("u2", "edited", "editor");
    // Owner outranks editor, but the owned vault is deleted and so does not count.
    EXPECT_EQ(resolve_user_vault(*server.pool(), "u2"), "edited");

    user("u3");
    vault("first");
    vault("second");
    member("u3", "second", "editor");
    member("u3", "first", "editor");
    // With equal roles the earlier membership row wins, not the earlier vault or the lower id.
    EXPECT_EQ(resolve_user_vault(*server.pool(), "u3"), "second");

    user("u4");
    auto none = resolve_user_vault(*server.pool(), "u4");
    ASSERT_FALSE(none);
    EXPECT_EQ(http::into_response(none.error()).body,
              R"({"error":{"code":"NOT_FOUND","message":"Resource not found: User has no vault"}})");
    // A user without a vault gets NOT_FOUND, an unknown user 401.
    auto unknown = resolve_user_vault(*server.pool(), "nobody");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(http::status_of(unknown.error()), 401u);
    EXPECT_EQ(unknown.error().display(), "Unauthorized: User not found");
}

TEST_F(VaultResolution, ViewersAreRefusedWrites) {
    user("reader");
    vault("shared");
    member("reader", "shared", "viewer");
    auto access = resolve_user_vault_access(*server.pool(), "reader");
    ASSERT_TRUE(access);
    EXPECT_EQ(access->role, "viewer");
    auto write = resolve_writable_vault(*server.pool(), "reader");
    ASSERT_FALSE(write);
    EXPECT_EQ(http::status_of(write.error()), 403u);
    user("writer");
    member("writer", "shared", "editor");
    // Same vault as the refused reader; only the role differs.
    EXPECT_EQ(resolve_writable_vault(*server.pool(), "writer"), "shared");
}

}  // namespace
}  // namespace lumeth
