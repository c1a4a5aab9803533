// The trust library other areas call: the opinion digest (loaded from a real database and
// rendered), and the suppression rules.
#include <gtest/gtest.h>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/services/trust/opinion_digest.h"
#include "lumeth/backend/services/trust/suppression.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/time.h"
#include "support/sql_rows.h"
#include "support/temp_dir.h"

namespace lumeth::trust {
namespace {

// Exercises three parts of the trust library: rendering a digest as text, loading one from stored
// claims, and creating and looking up suppression rules. The rendering test works on values alone,
// while the others share a fixture that opens a new database for each test with two users, each in
// a vault of their own. Rows are written through SQL or the library and then read back through the
// other, so both the stored form and the behaviour are checked. The last test turns to the
// schema's own constraints.
std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(FormatOpinionDigest, RendersEveryBlock) {
    // An empty digest still prints all three headings, each with a "(none)" line.
    EXPECT_EQ(format_opinion_digest({}), "Principles:\n- (none)\n\nBeliefs:\n- (none)\n\nPreferences:\n- (none)");
    OpinionDigest digest;
    // The line break turns into a blank, which keeps each statement on its own line. Quotes and
    // square brackets are dropped, so the second statement renders as: Say no often.
    digest.principles = {"Ship small\nand often", "Say \"no\" [often]"};
    // The first statement loses every character but keeps its bullet, because "(none)" is only for
    // an empty list. The second is cut from 450 characters to 400.
    digest.preferences = {"\"[]\"", repeat("z", 450)};
    EXPECT_EQ(format_opinion_digest(digest),
              "Principles:\n- Ship small and often\n- Say no often\n\nBeliefs:\n- (none)"
              "\n\nPreferences:\n- \n- " +
                  repeat("z", 400));
}

class TrustStore : public ::testing::Test {
protected:
    // The inserts need no separate schema step, so the tables are in place once the pool is open.
    // A failed ASSERT leaves SetUp before the missing pool is used.
    void SetUp() override {
        auto opened = db::open_pool_with_retry(dir.file("lumeth.db"));
        ASSERT_TRUE(opened) << opened.error().chain();
        pool = *opened;
        rows.pool = pool;
        // Pairs each user with one vault. The user and vault rows go in before the user_vault row
        // that refers to both.
        for (const auto& [user, vault] : {std::pair{user_a, vault_a}, std::pair{user_b, vault_b}}) {
            rows.exec("INSERT INTO user (user_id, email, password_hash) VALUES (?, ?, 'x')", user.str(),
                      user.str() + "@example.test");
            rows.exec("INSERT INTO vault (vault_id, name) VALUES (?, 'v')", vault.str());
            rows.exec("INSERT INTO user_vault (user_id, vault_id) VALUES (?, ?)", user.str(), vault.str());
        }
    }
    // A claim of vault A asserted `minute` minutes into 2024.
    std::string claim(const std::string& kind, const std::string& statement, int minute,
                      const UserId& owner = UserId("user-a")) const {
        // Returns the id so that a test can alter the row afterwards. Columns not named in the
        // insert take their schema defaults.
        const std::string id = new_uuid_v4();
        rows.exec(
            "INSERT INTO claim (claim_id, vault_id, claim_kind, statement, owner_user_id, asserted_at) VALUES "
            "(?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%S+00:00', '2024-01-01', ?))",
            id, vault_a.str(), kind, statement, owner.str(), "+" + std::to_string(minute) + " minutes");
        return id;
    }

    // Declared first so that it is destroyed last, after the pool and the row helper that work on
    // the database inside it.
    testing::TempDir dir;
    db::PoolHandle pool;
    testing::SqlRows rows;
    UserId user_a{"user-a"};
    UserId user_b{"user-b"};
    VaultId vault_a{"vault-a"};
    VaultId vault_b{"vault-b"};
};

TEST_F(TrustStore, DigestHoldsTheNewestLiveStatements) {
    // 25 statements against a cap of 20, each padded with blanks. The newest, 24 down to 5, must
    // remain and come back trimmed.
    for (int i = 0; i < 25; ++i) claim("principle", " principle " + std::to_string(i) + " ", i);
    for (int i = 0; i < 3; ++i) claim("belief", "belief " + std::to_string(i), 100 + i);
    claim("belief", " \t ", 200);  // dropped, takes no place
    // None of these kinds belongs in the digest, though they are newer than the principles and
    // beliefs.
    for (const char* kind : {"fact", "constraint", "hypothesis", "decision"}) claim(kind, kind, 300);
    // Same vault but another owner, so the vault filter alone would let it through.
    claim("preference", "someone else's", 300, user_b);
    // These three are newer than the "kept" preference at minute 10, so any one wrongly let in
    // would stand before it in the list.
    const std::string by_state = claim("preference", "superseded", 301);
    const std::string by_time = claim("preference", "superseded at", 302);
    const std::string gone = claim("preference", "deleted", 303);
    claim("preference", "kept", 10);
    rows.exec("UPDATE claim SET verification_state = 'superseded' WHERE claim_id = ?", by_state);
    rows.exec("UPDATE claim SET superseded_at = '2024-02-01' WHERE claim_id = ?", by_time);
    rows.exec("UPDATE claim SET deleted_at = '2024-02-01' WHERE claim_id = ?", gone);

    auto digest = load_opinion_digest(*pool, vault_a, user_a);
    ASSERT_TRUE(digest) << digest.error().message();
    ASSERT_EQ(digest->principles.size(), 20u);
    EXPECT_EQ(digest->principles.front(), "principle 24");
    EXPECT_EQ(digest->principles.back(), "principle 5");
    EXPECT_EQ(digest->beliefs, (std::vector<std::string>{"belief 2", "belief 1", "belief 0"}));
    EXPECT_EQ(digest->preferences, std::vector<std::string>{"kept"});
    // The same user has no claims in vault B, so an empty digest shows that the vault is part of
    // the lookup.
    auto other_vault = load_opinion_digest(*pool, vault_b, user_a);
    ASSERT_TRUE(other_vault);
    EXPECT_TRUE(other_vault->principles.empty() && other_vault->beliefs.empty() && other_vault->preferences.empty());
}

// The loader first takes a window of the newest claims and only then applies the cap for each
// kind. The 180 beliefs at minutes 10 to 189 fill the window, so the preference at minute 0 is
// lost even though only 20 beliefs are kept.
TEST_F(TrustStore, DigestWindowComesBeforeTheCaps) {
    claim("preference", "old preference", 0);
    for (int i = 0; i < 180; ++i) claim("belief", "b" + std::to_string(i), 10 + i);
    auto digest = load_opinion_digest(*pool, vault_a, user_a);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->beliefs.size(), 20u);
    EXPECT_TRUE(digest->preferences.empty());
}

TEST_F(TrustStore, SuppressionIsPerVaultAndUntilExpiry) {
    const std::string sig = std::string(64, 'a');
    // Writes a rule directly, since a rule for every vault or one that has already expired can't
    // be made with the arguments the tests pass to create_vault_scoped_rule.
    auto rule = [&](const std::optional<std::string>& vault, const std::string& signature,
                    const std::optional<std::string>& expires) {
        rows.exec(
            "INSERT INTO suppression_rule (rule_id, rule_type, signature_hash, vault_id, expires_at) VALUES "
            "(?, 'session_graph_node', ?, ?, ?)",
            new_uuid_v4(), signature, vault, expires);
    };
    // An hour either way leaves plenty of room, so the time the test takes can't change which
    // rules have expired.
    const std::string past = format_sqlite_datetime(std::chrono::system_clock::now() - std::chrono::hours(1));
    const std::string future = format_sqlite_datetime(std::chrono::system_clock::now() + std::chrono::hours(1));
    rule(vault_a.str(), "in-a", std::nullopt);
    // A null vault makes the rule count in both vaults.
    rule(std::nullopt, "everywhere", std::nullopt);
    rule(vault_a.str(), "expired", past);
    rule(vault_a.str(), "until-later", future);
    rule(vault_a.str(), std::string(64, 'A'), std::nullopt);
    struct Case {
        const VaultId* vault;
        std::string type;
        std::string signature;
        bool suppressed;
    };
    // A rule applies only if its type, signature and vault fit and it hasn't expired. "in-a" fails
    // once for the wrong vault and once for the wrong type, while "everywhere" holds in both
    // vaults. A rule without an expiry stays in force.
    const Case cases[] = {
        {&vault_a, "session_graph_node", "in-a", true},
        {&vault_b, "session_graph_node", "in-a", false},
        {&vault_a, "session_graph_edge", "in-a", false},
        {&vault_a, "session_graph_node", "everywhere", true},
        {&vault_b, "session_graph_node", "everywhere", true},
        {&vault_a, "session_graph_node", "expired", false},
        {&vault_a, "session_graph_node", "until-later", true},
        {&vault_a, "session_graph_node", sig, false},  // signatures compare case-sensitively
        {&vault_a, "session_graph_node", std::string(64, 'A'), true},
    };
    for (const auto& c : cases) {
        auto found = is_suppressed(*pool, *c.vault, c.type, c.signature);
        ASSERT_TRUE(found) << found.error().message();
        EXPECT_EQ(*found, c.suppressed) << c.vault->str() << " " << c.type << " " << c.signature;
    }
}

TEST_F(TrustStore, CreatedRulesAreStoredAsWritten) {
    const std::string sig = std::string(64, 'f');
    Json payload = Json::object();
    payload["session_id"] = "s1";
    payload["node_id"] = "n1";
    // The keys are put in out of order at each level, to show that the stored text is sorted all
    // the way down, including inside arrays: z and a become a and z, y and b become b and y.
    payload["nested"] = Json{{"z", 1}, {"a", Json::array({Json{{"y", 2}, {"b", 3}}})}};
    auto first = create_vault_scoped_rule(*pool, vault_a, user_a, "session_graph_node", sig, payload,
                                          std::string("Excluded from session improvement workspace"));
    ASSERT_TRUE(first) << first.error().message();
    // Leaves out user, payload and reason, which must then be stored as SQL nulls and not as empty
    // strings or the text "null".
    auto second =
        create_vault_scoped_rule(*pool, vault_a, std::nullopt, "output_review_claim", sig, std::nullopt, std::nullopt);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(is_uuid_text(*first));

    EXPECT_EQ(rows.text("SELECT payload FROM suppression_rule WHERE rule_id = ?", *first),
              R"({"nested":{"a":[{"b":3,"y":2}],"z":1},"node_id":"n1","session_id":"s1"})");
    // In SQL, joining with a null gives null, so this one comparison also fails if any of the
    // three columns was left unset.
    EXPECT_EQ(
        rows.text("SELECT user_id || ' ' || vault_id || ' ' || reason FROM suppression_rule WHERE rule_id = ?", *first),
        "user-a vault-a Excluded from session improvement workspace");
    EXPECT_EQ(rows.count("SELECT COUNT(*) FROM suppression_rule WHERE rule_id = ? AND payload IS NULL AND reason IS "
                         "NULL AND user_id IS NULL AND expires_at IS NULL",
                         *second),
              1);
    // Read from the rule made without optional values. The time must parse as RFC 3339 and carry a
    // UTC offset.
    const auto created_at = rows.text("SELECT created_at FROM suppression_rule WHERE rule_id = ?", *second);
    ASSERT_TRUE(created_at);
    EXPECT_TRUE(parse_rfc3339(*created_at)) << *created_at;
    EXPECT_NE(created_at->find("+00:00"), std::string::npos);

    // The same rule twice is two rows; either suppresses.
    ASSERT_TRUE(
        create_vault_scoped_rule(*pool, vault_a, user_a, "output_review_claim", sig, std::nullopt, std::nullopt));
    EXPECT_EQ(rows.count("SELECT COUNT(*) FROM suppression_rule WHERE rule_type = 'output_review_claim'"), 2);
    EXPECT_TRUE(*is_suppressed(*pool, vault_a, "output_review_claim", sig));
    EXPECT_FALSE(*is_suppressed(*pool, vault_b, "output_review_claim", sig));

    // Rule types are compared exactly: a capital letter, a blank in place of the underscore, or
    // empty text is refused, and the message repeats the type as given.
    for (const char* type : {"Output_review_claim", "entity merge", ""}) {
        auto refused = create_vault_scoped_rule(*pool, vault_a, user_a, type, sig, std::nullopt, std::nullopt);
        ASSERT_FALSE(refused) << type;
        EXPECT_EQ(refused.error().kind(), AppError::Kind::BadRequest);
        EXPECT_EQ(refused.error().message(), std::string("Invalid rule_type: ") + type);
    }
    // The first rule, the second and its repeat make three, so the refused types left no rows
    // behind.
    EXPECT_EQ(rows.count("SELECT COUNT(*) FROM suppression_rule"), 3);

    // A rule of an unknown vault fails on its reference.
    auto orphan = create_vault_scoped_rule(*pool, VaultId("no-vault"), std::nullopt, "entity_merge", sig, std::nullopt,
                                           std::nullopt);
    ASSERT_FALSE(orphan);
    // The type is valid, so the call gets as far as the insert. A failed reference is reported as
    // Internal, unlike the BadRequest for a bad type.
    EXPECT_EQ(orphan.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(orphan.error().message().rfind("Failed to create vault-scoped rule: ", 0), 0u);
}

// Both library calls also accept a connection in place of the pool, which lets a caller write a
// rule together with its own changes.
TEST_F(TrustStore, RulesWrittenInACallersTransactionGoWithIt) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    {
        // The inner block limits the transaction's life: leaving it without a commit undoes the
        // insert, while the connection stays open for the last check.
        auto tx = (*conn)->begin_immediate();
        ASSERT_TRUE(tx);
        ASSERT_FALSE(*is_suppressed(**conn, vault_a, "session_graph_edge", "e"));
        ASSERT_TRUE(
            create_vault_scoped_rule(**conn, vault_a, user_a, "session_graph_edge", "e", std::nullopt, std::nullopt));
        // Must use the same connection, because other connections can't see the row before a
        // commit.
        EXPECT_TRUE(*is_suppressed(**conn, vault_a, "session_graph_edge", "e"));
    }  // rolled back
    EXPECT_FALSE(*is_suppressed(**conn, vault_a, "session_graph_edge", "e"));
}

TEST_F(TrustStore, TheSchemaHoldsTogether) {
    // Gives the check below a claim with references to follow, since empty tables could not break
    // any.
    claim("belief", "b", 0);
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    auto stmt = (*conn)->prepare("PRAGMA foreign_key_check");
    ASSERT_TRUE(stmt);
    auto row = stmt->step();
    // The outer value tells whether the step worked, and the inner one whether it found a row. On
    // a failure, column 0 names the table with the broken reference.
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row) << stmt->text(0);
    // The unique indexes and the references of the claim tables.
    const std::string id = claim("fact", "f", 1);
    struct Case {
        std::string sql;
        bool ok;
    };
    // The order matters, because later statements rely on rows from earlier ones. 'e2' repeats
    // 'e1' in everything but its id and must fail. 'n1' has to exist before 'l1' can link to it.
    // 'l1' gives no role and 'l2' then clashes with it as 'related', so that is the default role.
    // The rest fail on an unknown entity, an unknown project and a kind outside the permitted set.
    const Case cases[] = {
        {"INSERT INTO claim_evidence (evidence_id, claim_id, source_type, source_id, snippet_text, ordinal) VALUES "
         "('e1', '" +
             id + "', 'web', 'x', 'q', 0)",
         true},
        {"INSERT INTO claim_evidence (evidence_id, claim_id, source_type, source_id, snippet_text, ordinal) VALUES "
         "('e2', '" +
             id + "', 'web', 'x', 'q', 0)",
         false},
        {"INSERT INTO entity (entity_id, canonical_name, entity_type, vault_id) VALUES ('n1', 'N', 'concept', "
         "'vault-a')",
         true},
        {"INSERT INTO claim_entity_link (link_id, claim_id, entity_id) VALUES ('l1', '" + id + "', 'n1')", true},
        {"INSERT INTO claim_entity_link (link_id, claim_id, entity_id, role) VALUES ('l2', '" + id +
             "', 'n1', 'related')",
         false},
        {"INSERT INTO claim_entity_link (link_id, claim_id, entity_id) VALUES ('l3', '" + id + "', 'no-entity')",
         false},
        {"INSERT INTO claim (claim_id, vault_id, claim_kind, statement, owner_user_id, project_id) VALUES "
         "('c9', 'vault-a', 'fact', 's', 'user-a', 'no-project')",
         false},
        {"INSERT INTO claim (claim_id, vault_id, claim_kind, statement, owner_user_id) VALUES "
         "('c8', 'vault-a', 'opinion', 's', 'user-a')",
         false},
    };
    // Each statement runs on its own, so one that is refused leaves the rows before it in place.
    for (const auto& c : cases) EXPECT_EQ((*conn)->exec(c.sql).has_value(), c.ok) << c.sql;
}

}  // namespace
}  // namespace lumeth::trust
