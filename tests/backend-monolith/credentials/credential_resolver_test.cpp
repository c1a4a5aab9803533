// Provider key resolution over a real database: user connection, shared connection,
// environment, and the document's credential user.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lumeth/backend/credential_resolver/credential_resolver.h"
#include "lumeth/backend/db/database.h"
#include "lumeth/base/cipher.h"
#include "lumeth/base/settings.h"
#include "support/temp_dir.h"

namespace lumeth::credentials {
namespace {

// These tests run provider key lookup and the choice of a document's credential user against a
// migrated SQLite file in a temporary directory. The fixture opens the database, adds three users
// and sets the encryption key; store then replaces the connection rows, encrypting their keys
// under that same setting. The main test walks a table of cases, each giving rows, environment
// values and the expected key or error. Rows have to be stored while the key from SetUp is in
// force, or they would not decrypt. This constant becomes the JWT secret in the shared state.
constexpr const char* kJwtSecret = "jwt-secret-for-resolver-tests";

// Holds borrowed pointers, so text that is not a literal must outlive the row.
struct Row {
    const char* user_id;
    const char* provider_id;
    const char* scope;
    const char* status;
    // The key to store encrypted; or, starting with '{' or "null", the raw JSON column.
    const char* secret;
    // Both times default to one fixed moment, so only the cases about ordering need to give them.
    const char* created_at = "2024-01-01T00:00:00+00:00";
    const char* updated_at = "2024-01-01T00:00:00+00:00";
};

class ResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Removes real keys from the developer's shell, which could otherwise answer a case that
        // expects none.
        for (const char* v : {"LUMETH_SECRET_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "API_PROVIDER_API_KEY",
                              "OPENROUTER_API_KEY"})
            unsetenv(v);
        // Must come before any call to store, because encrypt_secret fails without this setting.
        set_setting("LUMETH_SECRET_KEY", "resolver key");
        // Opening also runs the migrations, so the tables exist when the inserts below run.
        auto pool = db::open_pool_with_retry(dir_.file("lumeth.db"));
        ASSERT_TRUE(pool) << pool.error().chain();
        state_.db = *pool;
        state_.jwt_secret = kJwtSecret;
        auto conn = state_.db->acquire();
        // Membership rows added later refer to these users through a foreign key.
        for (const char* user : {"alice", "bob", "carol"})
            ASSERT_TRUE((*conn)->execute("INSERT INTO user (user_id, email, password_hash) VALUES (?, ?, 'h')", user,
                                         std::string(user) + "@x"));
    }
    void TearDown() override {
        for (const char* v : {"LUMETH_SECRET_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY"}) clear_setting(v);
    }

    // Empties the table first, so each case sees its own rows and nothing from the case before.
    void store(const std::vector<Row>& rows) {
        auto conn = state_.db->acquire();
        ASSERT_TRUE((*conn)->exec("DELETE FROM provider_connection"));
        // Numbers the connection ids c0, c1 and so on in row order, which keeps them unique within
        // a call.
        int n = 0;
        for (const auto& r : rows) {
            // Stays empty for the text "null", which binds SQL NULL rather than a JSON null.
            std::optional<std::string> secret;
            std::string text = r.secret;
            // Text that starts with a brace goes into the column as it is, so a case can store
            // JSON without an api_key or with a broken one. Other text is encrypted and wrapped;
            // base64 needs no JSON escaping.
            if (text.starts_with("{"))
                secret = text;
            else if (text != "null")
                secret = "{\"api_key\":\"" + *encrypt_secret(text) + "\"}";
            ASSERT_TRUE((*conn)->execute(
                "INSERT INTO provider_connection (connection_id, user_id, provider_id, auth_method, scope, status, "
                "secret_encrypted_json, created_at, updated_at) VALUES (?, ?, ?, 'api_key', ?, ?, ?, ?, ?)",
                "c" + std::to_string(n++), r.user_id, r.provider_id, r.scope, r.status, secret, r.created_at,
                r.updated_at));
        }
    }

    // Declared before the state, so it is destroyed after it and the directory object outlives the
    // state's pool handle.
    testing::TempDir dir_;
    AppState state_;
};

TEST_F(ResolverTest, SourcesAreTriedInOrder) {
    // 40 base64 characters decode to 30 bytes. That is enough for the 12-byte nonce and 16-byte
    // tag, so the failure comes from the authentication and not from the length check. The rows
    // borrow this string's buffer, so it must live as long as the cases.
    const std::string undecryptable = "{\"api_key\":\"" + std::string(40, 'A') + "\"}";
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::optional<std::string> user;
        const char* provider;
        // Applied through set_setting, not by changing the process environment.
        std::vector<std::pair<const char*, const char*>> env;
        // Each case fills either this or the error and leaves the other null; the loop picks its
        // checks by that.
        const char* key;    // expected key, or nullptr
        const char* error;  // expected message prefix when no key
    };
    // The order is the user's own active connection, then an active shared one, then the
    // environment. Rows in another status or without an api_key are passed over, but an active own
    // key that fails to decrypt ends the search. Among shared rows the latest update wins, so
    // March beats February; when both were updated in March, the row created in February beats the
    // one from January.
    const Case cases[] = {
        {"own connection", {{"alice", "openai", "user", "active", "sk-alice"}, {"bob", "openai", "shared", "active", "sk-shared"}},
         "alice", "openai", {}, "sk-alice", nullptr},
        {"disabled own falls to shared", {{"alice", "openai", "user", "disabled", "sk-alice"}, {"bob", "openai", "shared", "active", "sk-shared"}},
         "alice", "openai", {}, "sk-shared", nullptr},
        {"needs_reauth own falls to shared", {{"alice", "openai", "user", "needs_reauth", "sk-alice"}, {"bob", "openai", "shared", "active", "sk-shared"}},
         "alice", "openai", {}, "sk-shared", nullptr},
        {"broken own falls to shared", {{"alice", "openai", "user", "broken", "sk-alice"}, {"bob", "openai", "shared", "active", "sk-shared"}},
         "alice", "openai", {}, "sk-shared", nullptr},
        {"newest shared wins",
         {{"bob", "openai", "shared", "active", "sk-bob", "2024-01-01T00:00:00+00:00", "2024-03-01T00:00:00+00:00"},
          {"carol", "openai", "shared", "active", "sk-carol", "2024-01-01T00:00:00+00:00", "2024-02-01T00:00:00+00:00"}},
         "alice", "openai", {}, "sk-bob", nullptr},
        {"equal updates: newest created wins",
         {{"bob", "openai", "shared", "active", "sk-bob", "2024-01-01T00:00:00+00:00", "2024-03-01T00:00:00+00:00"},
          {"carol", "openai", "shared", "active", "sk-carol", "2024-02-01T00:00:00+00:00", "2024-03-01T00:00:00+00:00"}},
         "alice", "openai", {}, "sk-carol", nullptr},
        {"no user: own connections are not read", {{"alice", "openai", "user", "active", "sk-alice"}},
         std::nullopt, "openai", {{"OPENAI_API_KEY", "sk-env"}}, "sk-env", nullptr},
        {"own key that does not decrypt stops there",
         {{"alice", "openai", "user", "active", undecryptable.c_str()}, {"bob", "openai", "shared", "active", "sk-shared"}},
         "alice", "openai", {{"OPENAI_API_KEY", "sk-env"}}, nullptr, "decryption failed: Decryption failed: "},
        {"own row without api_key goes on to shared",
         {{"alice", "openai", "user", "active", "{\"access_token\":\"x\"}"}, {"bob", "openai", "shared", "active", "sk-shared"}},
         "alice", "openai", {}, "sk-shared", nullptr},
        {"rows without a secret go on to the environment",
         {{"alice", "anthropic", "user", "active", "null"}, {"bob", "anthropic", "shared", "active", "{}"}},
         "alice", "anthropic", {{"ANTHROPIC_API_KEY", "sk-ant"}}, "sk-ant", nullptr},
        {"environment value is trimmed", {}, "alice", "openai", {{"OPENAI_API_KEY", "  sk-env \n"}}, "sk-env", nullptr},
        {"blank environment value is no key", {}, "alice", "openai", {{"OPENAI_API_KEY", "   "}}, nullptr,
         "no key found for provider 'openai'"},
        {"api reads API_PROVIDER_API_KEY", {}, std::nullopt, "api", {{"API_PROVIDER_API_KEY", "sk-api"}}, "sk-api", nullptr},
        {"openrouter has no environment fallback", {}, "alice", "openrouter", {{"OPENROUTER_API_KEY", "sk-or"}}, nullptr,
         "no key found for provider 'openrouter'"},
        {"provider ids compare exactly", {{"alice", "openai", "user", "active", "sk-alice"}}, "alice", "OpenAI", {}, nullptr,
         "no key found for provider 'OpenAI'"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        store(k.rows);
        for (const auto& [var, value] : k.env) set_setting(var, value);
        auto key = resolve_provider_api_key(state_, k.user, k.provider);
        // Cleared before the checks, because a failing ASSERT leaves the test at once and would
        // keep the value set.
        for (const auto& [var, value] : k.env) clear_setting(var);
        if (k.key) {
            ASSERT_TRUE(key) << key.error().message();
            EXPECT_EQ(*key, k.key);
        } else {
            // The streamed text is evaluated only when the assertion fails, so the key is read
            // only when there is one.
            ASSERT_FALSE(key) << *key;
            EXPECT_TRUE(key.error().message().starts_with(k.error)) << key.error().message();
        }
    }
}

TEST_F(ResolverTest, ErrorKindsCarryTheirTexts) {
    store({});
    // No user, no rows and no environment value: every source comes up empty, which is a different
    // error kind from a failed query.
    auto none = resolve_provider_api_key(state_, std::nullopt, "openai");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), CredentialError::Kind::NoKey);
    // The detail is just the provider id; message() builds the sentence around it.
    EXPECT_EQ(none.error().detail(), "openai");

    // Makes the next lookup fail inside SQLite. The file belongs to this test alone, so no other
    // test loses the table.
    ASSERT_TRUE((*state_.db->acquire())->exec("DROP TABLE provider_connection"));
    auto broken = resolve_provider_api_key(state_, "alice", "openai");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), CredentialError::Kind::Database);
    // The lookup must report the failed query and not treat it as a missing key. The prefix comes
    // from the error kind and the rest is the database layer's own text.
    EXPECT_EQ(broken.error().message(),
              "database error: error returned from database: (code: 1) no such table: provider_connection");
}

TEST_F(ResolverTest, DocumentCredentialUserPrefersTheOwner) {
    auto conn = state_.db->acquire();
    // One exec call runs several statements. Vault v1 has a viewer, an owner and an editor, v2 has
    // a single viewer, and v3 has no members.
    ASSERT_TRUE((*conn)->exec(
        "INSERT INTO vault (vault_id, name) VALUES ('v1', 'Shared'), ('v2', 'Viewers'), ('v3', 'Empty');"
        "INSERT INTO user_vault (user_id, vault_id, role) VALUES ('alice', 'v1', 'viewer'), ('bob', 'v1', 'owner'),"
        "  ('carol', 'v1', 'editor'), ('carol', 'v2', 'viewer');"
        "INSERT INTO document (doc_id, vault_id, doc_type, deleted_at) VALUES ('d1', 'v1', 'note', NULL),"
        "  ('d2', 'v2', 'note', NULL), ('d3', 'v1', 'note', '2024-01-01T00:00:00+00:00'), ('d4', 'v3', 'note', NULL);"));
    struct Case {
        const char* doc;
        std::optional<std::string> user;
    };
    // In d1 the owner bob wins although alice's row was inserted first; in d2 the only member will
    // do, even as a viewer. A deleted document, a vault without members and an unknown id all give
    // no user.
    const Case cases[] = {{"d1", "bob"}, {"d2", "carol"}, {"d3", std::nullopt}, {"d4", std::nullopt}, {"nope", std::nullopt}};
    for (const auto& k : cases) EXPECT_EQ(credential_user_for_document(*state_.db, k.doc), k.user) << k.doc;
}

}  // namespace
}  // namespace lumeth::credentials
