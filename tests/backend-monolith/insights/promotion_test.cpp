// Promotion and dismissal over real HTTP: the status each ends with, the suppression rule
// a dismissed automatically promoted insight leaves (in the archive's transaction), and
// the insights that carry the marks of automatic promotion but no signature.
#include "insights_fixture.h"

namespace lumeth::insights_test {
namespace {

using Promotion = InsightsFixture;

// Promotion is not skipped for an insight that is already active: that case must also gain a
// version and two jobs, like the draft and the archived one.
TEST_F(Promotion, PromotionMakesAnyInsightActiveAndIndexesIt) {
    for (const char* status : {"draft", "active", "archived"}) {
        const std::string id = new_insight(Json{{"title", "t"}, {"status", status}, {"tags", {"k"}}});
        // Creating an insight may queue jobs of its own, so the test compares the count before and
        // after the promotion instead of expecting a fixed number.
        const std::size_t jobs_before = jobs_of(id).size();
        auto r = call("POST", "/api/v1/insights/" + id + "/promote");
        ASSERT_EQ(r.status, 200u) << status << ": " << r.body;
        EXPECT_EQ(r.json()["status"], "active") << status;
        EXPECT_EQ(r.json()["tags"], Json{"k"}) << status;
        EXPECT_EQ(r.json(), call("GET", "/api/v1/insights/" + id).json()) << status;
        EXPECT_EQ(jobs_of(id).size(), jobs_before + 2) << status;
        // Creation wrote version 1, so one promotion must bring the highest number to 2.
        EXPECT_EQ(count("SELECT MAX(version_number) FROM document_version WHERE doc_id = ?", id), 2) << status;
    }
    // The id belongs to an existing document that is a plain note, and the route answers as if
    // there were nothing to promote.
    EXPECT_EQ(call("POST", "/api/v1/insights/" + new_note() + "/promote").status, 404u);
}

TEST_F(Promotion, DismissalArchivesAndWritesTheRuleOfTheSignatureFound) {
    // A null reason is left out of the request and a null rule_type means no rule is expected. The
    // signature is what follows the prefix in the tag.
    struct Case {
        const char* name;
        Json tags;
        Json reason;  // null: absent
        const char* rule_type;  // nullptr: no rule
        const char* signature;
    };
    // The signature is taken exactly as written after the prefix: "auto-principle-sig:p 1 " gives
    // "p 1 " with its trailing space. A signature tag is enough without the other marks.
    // "Auto-memory-sig:x" is neither a signature nor a mark, because the prefix is matched by
    // case, so that insight is archived without a rule.
    const Case cases[] = {
        {"no marks", {"plain"}, "ignored", nullptr, nullptr},
        {"memory candidate", {"session-auto", "memory-candidate", "auto-memory-sig:abc"}, nullptr,
         "session_auto_memory", "abc"},
        {"principle candidate", {"principle-candidate", "session-auto", "auto-principle-sig:p 1 "}, "   ",
         "session_auto_principle", "p 1 "},
        {"memory signature first", {"auto-memory-sig:m", "auto-principle-sig:p"}, "", "session_auto_memory", "m"},
        {"signature alone", {"auto-principle-sig:solo"}, nullptr, "session_auto_principle", "solo"},
        {"prefix in another case", {"Auto-memory-sig:x"}, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const std::string id = new_insight(
            Json{{"title", c.name}, {"tags", c.tags}, {"origin", "session"}, {"source_session_ids", {"s1", "s2"}}});
        const std::size_t jobs_before = jobs_of(id).size();
        Json body = Json::object();
        // An absent reason must end as NULL in the rule, while "" and "   " are stored as sent, so
        // the field is added only when the case has one.
        if (!c.reason.is_null()) body["reason"] = c.reason;
        auto r = call("POST", "/api/v1/insights/" + id + "/dismiss", body);
        ASSERT_EQ(r.status, 200u) << c.name << ": " << r.body;
        EXPECT_EQ(r.json()["status"], "archived") << c.name;
        EXPECT_EQ(r.json(), call("GET", "/api/v1/insights/" + id).json()) << c.name;
        EXPECT_EQ(jobs_of(id).size(), jobs_before) << c.name;  // archiving queues nothing
        // The rule is found through the doc_id inside its JSON payload, and this clause serves
        // both the count and the full comparison.
        const std::string where = "FROM suppression_rule WHERE json_extract(payload, '$.doc_id') = ?";
        if (!c.rule_type) {
            EXPECT_EQ(count("SELECT COUNT(*) " + where, id), 0) << c.name;
            continue;
        }
        // Joining the columns compares the whole rule in one check. In SQLite, || with a NULL
        // operand gives NULL, so the nullable reason and expires_at need IFNULL or the whole text
        // would be lost. The payload is compared as text, which also fixes the order of its keys.
        EXPECT_EQ(text("SELECT rule_type || '|' || signature_hash || '|' || payload || '|' || IFNULL(reason, 'NULL') || "
                       "'|' || vault_id || '|' || user_id || '|' || IFNULL(expires_at, 'never') " + where,
                       id),
                  std::string(c.rule_type) + "|" + c.signature + "|{\"doc_id\":\"" + id +
                      "\",\"session_ids\":[\"s1\",\"s2\"]}|" +
                      (c.reason.is_null() ? std::string("NULL") : c.reason.get<std::string>()) + "|" +
                      account.vault_id + "|" + account.user_id + "|never")
            << c.name;
    }
}

TEST_F(Promotion, MarksWithoutASignatureAreRefusedAndChangeNothing) {
    // A candidate mark with no signature tag is refused, and so is a prefix with nothing after it,
    // since an empty signature counts as missing.
    for (const Json& tags : {Json{"principle-candidate"}, Json{"auto-principle-sig:", "session-auto"},
                             Json{"memory-candidate", "auto-memory-sig:"}}) {
        const std::string id = new_insight(Json{{"title", "t"}, {"tags", tags}});
        auto r = call("POST", "/api/v1/insights/" + id + "/dismiss", Json{{"reason", "no"}});
        EXPECT_EQ(r.status, 400u) << tags;
        EXPECT_EQ(r.body, bad_request("Insight tagged as auto-promoted but missing signature; archive directly instead"))
            << tags;
        EXPECT_EQ(text("SELECT status FROM insight WHERE doc_id = ?", id), "active") << tags;
        // Still one version: the refusal comes without a new version or a change of status.
        EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", id), 1) << tags;
        // The edit route archives it without a rule.
        auto archived = call("PATCH", "/api/v1/insights/" + id, Json{{"status", "archived"}});
        EXPECT_EQ(archived.json()["status"], "archived") << tags;
    }
    // Counted over the whole table after the loop, so it covers the refused dismissals and the
    // archiving by PATCH alike.
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppression_rule"), 0);
}

TEST_F(Promotion, EachDismissalWritesItsRuleAndPromotionKeepsThem) {
    const std::string id = new_insight(Json{{"title", "t"}, {"tags", {"session-auto", "auto-memory-sig:same"}}});
    // The second dismissal meets an insight that is already archived. It is still accepted and
    // writes another rule with the same signature, so signature_hash cannot be treated as unique.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(call("POST", "/api/v1/insights/" + id + "/dismiss", Json::object()).status, 200u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppression_rule WHERE signature_hash = 'same'"), 2);
    EXPECT_EQ(call("POST", "/api/v1/insights/" + id + "/promote").json()["status"], "active");
    // Promotion makes the insight active again but removes neither rule.
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppression_rule WHERE signature_hash = 'same'"), 2);
}

TEST_F(Promotion, ARuleThatCannotBeWrittenLeavesTheInsightAsItWas) {
    const std::string id = new_insight(Json{{"title", "t"}, {"tags", {"session-auto", "auto-principle-sig:x"}}});
    // The trigger makes the insert of the rule fail inside the dismissal. If archiving were
    // committed separately, the insight would stay archived with no rule to show for it.
    exec("CREATE TRIGGER refuse_rule BEFORE INSERT ON suppression_rule BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto r = call("POST", "/api/v1/insights/" + id + "/dismiss", Json{{"reason", "no"}});
    EXPECT_EQ(r.status, 500u) << r.body;
    // The trigger's own text, "disk full", must not reach the client, who gets the general
    // internal error.
    EXPECT_EQ(r.body, error_body("INTERNAL_ERROR", "An internal error occurred"));
    EXPECT_EQ(text("SELECT status FROM insight WHERE doc_id = ?", id), "active");
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppression_rule"), 0);

    exec("DROP TRIGGER refuse_rule");
    // The same request succeeds once the trigger is gone, so the failed attempt left nothing
    // behind that blocks a later one.
    EXPECT_EQ(call("POST", "/api/v1/insights/" + id + "/dismiss", Json{{"reason", "no"}}).status, 200u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppression_rule"), 1);
}

TEST_F(Promotion, DismissalNeedsAJsonBodyAndALiveInsight) {
    const std::string id = new_insight(Json{{"title", "t"}, {"tags", {"auto-memory-sig:z"}}});
    // This goes to the server directly with no headers and no body. Any 4xx status is accepted,
    // but the insight must remain active.
    auto bare = server.request("POST", "/api/v1/insights/" + id + "/dismiss", {}, {}, account.token);
    EXPECT_GE(bare.status, 400u);
    EXPECT_LT(bare.status, 500u);
    EXPECT_EQ(text("SELECT status FROM insight WHERE doc_id = ?", id), "active");

    ASSERT_EQ(call("DELETE", "/api/v1/insights/" + id).status, 200u);
    // The insight carries a usable signature, so without the check for deletion this call would
    // have written a rule.
    auto gone = call("POST", "/api/v1/insights/" + id + "/dismiss", Json::object());
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppression_rule"), 0);
}

}  // namespace
}  // namespace lumeth::insights_test
