// The session claim jobs: the key that keeps a claim from being stored twice, the full run
// with its triplet promotion, the incremental run's window and limit, and a busy provider
// that fails the job for its retry.
#include "fixture.h"
#include "lumeth/backend/services/claims/session_claims.h"

namespace lumeth::session_jobs_test {
namespace {

// Checks how session claims are normalized, parsed, deduplicated and stored by the full and
// incremental jobs. Each test writes messages into one session, sets the fake provider's claims
// answer, runs a job and counts the rows of the claim table. This builder makes the claims of
// those answers; its padded reasoning shows up trimmed in the stored rows.
Json claim(const std::string& statement, const std::string& kind = "belief", const std::string& confidence = "high",
           const std::string& snippet = "quote") {
    return Json{{"claim_kind", kind},
                {"statement", statement},
                {"reasoning", " because "},
                {"confidence", confidence},
                {"evidence_snippet", snippet}};
}

TEST(SessionClaimText, KeysConfidencesAndAnswers) {
    EXPECT_EQ(claims::normalize_claim_key("  Growth, NEEDS   a Team! "), "growth needs a team");
    // Case folding leaves non-ASCII letters as they are: the capital Ü stays a capital.
    EXPECT_EQ(claims::normalize_claim_key("Ünïcode 42 stays"), "Ünïcode 42 stays");
    // Punctuation alone leaves an empty key, which is why the claim "..." is skipped in the full
    // run below.
    EXPECT_EQ(claims::normalize_claim_key("?!..."), "");
    EXPECT_EQ(claims::normalize_confidence(" HIGH "), "high");
    EXPECT_EQ(claims::normalize_confidence("Low"), "low");
    // An unknown confidence or kind falls back to medium or belief instead of rejecting the claim.
    EXPECT_EQ(claims::normalize_confidence("sure"), "medium");
    EXPECT_EQ(claims::normalize_claim_kind(" Decision "), "decision");
    EXPECT_EQ(claims::normalize_claim_kind("opinion"), "belief");
    // Unknown fields and trailing spaces are accepted. A bare array of claims is refused, as is a
    // claim that lacks its other fields, yet an array wrapped around the array of claims is read.
    EXPECT_TRUE(claims::parse_claims_response(R"({"claims":[],"extra":1}  )"));
    EXPECT_FALSE(claims::parse_claims_response(Json::array({claim("a")}).dump()));
    EXPECT_FALSE(claims::parse_claims_response(R"({"claims":[{"statement":"a"}]})"));
    EXPECT_EQ(claims::parse_claims_response(Json::array({Json::array({claim("a")})}).dump())->size(), 1u);
}

class ClaimsJob : public SessionJobsFixture {
protected:
    // Initialized after the fixture's own constructor has run, which session() relies on for its
    // inserts. Each test gets its own ended session.
    std::string s = session();

    std::string run_full() const {
        return run_job(jobs::IngestSessionClaims{s, account.vault_id, account.user_id});
    }
    std::string run_delta() const {
        return run_job(jobs::IngestSessionClaimsDelta{s, account.vault_id, account.user_id});
    }
    std::int64_t claims_of(const std::string& where = "1") const {
        return count("SELECT COUNT(*) FROM claim WHERE " + where);
    }
    // Holds mutex_ because the provider's handler reads claims_answer under the same lock. The
    // code fence around the JSON means that the tests using this also cover its removal.
    void answer(const Json& claims) {
        std::lock_guard lock(mutex_);
        claims_answer = "```json\n" + Json{{"claims", claims}}.dump() + "\n```";
    }
};

TEST_F(ClaimsJob, TheFullRunStoresNewClaimsOnceAndPromotesTheTriplet) {
    conversation(s, 2);
    // The first claim has a padded kind and confidence and no snippet. The next three are the ones
    // skipped: the same key in other case and punctuation, an empty key, and a statement of 5001
    // characters.
    Json many = Json::array({claim("Growth needs a team", " FACT ", " Low ", ""), claim("growth NEEDS a team!"),
                             claim("..."), claim(std::string(5001, 'x'))});
    // With the four above this makes 64 claims, so the limit of 50 ends at number 45. Skipped
    // claims use up places in the limit.
    for (int i = 0; i < 60; ++i) many.push_back(claim("Claim number " + std::to_string(i)));
    answer(many);
    // Of the triplet's items only "Hiring is possible" and "Post the role" are promoted. The
    // others have a blank text, no text, or a tension whose key equals that of the first claim.
    exec("INSERT INTO session_insight_triplet (session_id, json_payload, generated_at, evidence_policy, updated_at) "
         "VALUES (?, ?, '2026-01-01T00:00:00+00:00', 'evidence_first_v1', '2026-01-01T00:00:00+00:00')",
         s,
         Json{{"assumptions", {{{"text", " Hiring is possible "}, {"confidence", 3}}, {{"text", " "}}, {{"id", "x"}}}},
              {"tensions", {{{"text", "growth needs a TEAM"}}}},
              {"next_steps", {{{"text", "Post the role"}, {"confidence", "high"}}}}}
             .dump());
    ASSERT_EQ(run_full(), "");
    // 50 considered: the first claim, 46 numbered ones (three were skipped), two promoted items.
    EXPECT_EQ(claims_of("reasoning = 'because'"), 47);
    // The first of two claims with the same key wins, so its kind and confidence are kept, not the
    // "belief" and "high" of the second.
    EXPECT_EQ(claims_of("statement = 'Growth needs a team' AND claim_kind = 'fact' AND confidence = 'low'"), 1);
    // An empty snippet still gets its evidence row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM claim_evidence WHERE snippet_text = ''"), 1);
    // An assumption becomes a hypothesis, and its numeric confidence of 3 falls back to medium.
    EXPECT_EQ(claims_of("claim_kind = 'hypothesis' AND statement = 'Hiring is possible' AND confidence = 'medium'"), 1);
    EXPECT_EQ(claims_of("reasoning LIKE 'Promoted from session insight triplet%'"), 2);
    // A second run stores nothing new.
    ASSERT_EQ(run_full(), "");
    // The 47 claims of the answer plus the two promoted ones; the same answer and triplet were
    // read again.
    EXPECT_EQ(claims_of(), 49);
}

TEST_F(ClaimsJob, TheIncrementalRunReadsSixMessagesAndStoresFive) {
    message(s, "user", "Old words", 0);
    // Messages 1 to 5 come from the assistant and 6 from the user. The latest six therefore leave
    // out "Old words" and hold a single user message, too few for a model call.
    for (int i = 1; i <= 6; ++i) message(s, i == 6 ? "user" : "assistant", "Newer " + std::to_string(i), i);
    ASSERT_EQ(run_delta(), "");
    EXPECT_EQ(llm_calls(), 0u) << "one user message in the window";
    // Moves the window on to messages 2 to 7, which now hold two user messages.
    message(s, "user", "Newest", 7);
    Json seven = Json::array();
    for (int i = 0; i < 7; ++i) seven.push_back(claim("Delta " + std::to_string(i)));
    answer(seven);
    ASSERT_EQ(run_delta(), "");
    EXPECT_EQ(claims_of(), 5);
    const auto prompt = prompts("Analyze the LATEST");
    ASSERT_EQ(prompt.size(), 1u);
    EXPECT_NE(prompt[0].find("(6 messages)"), std::string::npos) << prompt[0];
    EXPECT_EQ(prompt[0].find("Old words"), std::string::npos);
}

TEST_F(ClaimsJob, ABusyProviderFailsTheJobAndTheRetryCompletes) {
    // Two user messages are enough for the incremental run to reach the provider as well, so both
    // runs below meet the 429.
    conversation(s, 2);
    answer(Json::array({claim("Growth needs a team")}));
    claims_status = 429;
    EXPECT_NE(run_full(), "");
    EXPECT_NE(run_delta(), "");
    EXPECT_EQ(claims_of(), 0);
    claims_status = 200;
    EXPECT_EQ(run_full(), "");
    EXPECT_EQ(claims_of(), 1);
}

TEST_F(ClaimsJob, ALongSessionStillYieldsClaims) {
    // About half a million characters in all. The index is also the time in seconds, which makes
    // message 499 the newest.
    for (int i = 0; i < 500; ++i) message(s, i % 2 ? "assistant" : "user", std::string(1000, 'a') + std::to_string(i), i);
    answer(Json::array({claim("Growth needs a team")}));
    ASSERT_EQ(run_full(), "");
    EXPECT_EQ(claims_of(), 1);
    const auto prompt = prompts("Analyze this conversation");
    ASSERT_EQ(prompt.size(), 1u);
    EXPECT_LE(prompt[0].size(), 70'000u);
    EXPECT_NE(prompt[0].find(std::string(1000, 'a') + "499"), std::string::npos) << "the newest messages are sent";
}

TEST_F(ClaimsJob, AContextLengthRefusalIsRetriedOnceWithHalfTheConversation) {
    for (int i = 0; i < 500; ++i) message(s, i % 2 ? "assistant" : "user", std::string(1000, 'a') + std::to_string(i), i);
    answer(Json::array({claim("Growth needs a team")}));
    // Lies between the two prompt sizes: the first, of about 60,000 characters, is refused and the
    // halved one is accepted.
    claims_context_chars = 40'000;
    ASSERT_EQ(run_full(), "");
    EXPECT_EQ(claims_of(), 1);
    auto prompt = prompts("Analyze this conversation");
    ASSERT_EQ(prompt.size(), 2u);
    // About 60,000 characters of messages, then about 30,000.
    EXPECT_GT(prompt[0].size(), 55'000u);
    EXPECT_LE(prompt[1].size(), 31'000u);
    EXPECT_GT(prompt[1].size(), 25'000u);
    EXPECT_NE(prompt[1].find(std::string(1000, 'a') + "499"), std::string::npos) << "the newest messages are kept";
    // Refused at half the length too: no third try, no claims, and the job still completes.
    fake.clear_log();
    // Below the halved size too, so both tries are refused.
    claims_context_chars = 10'000;
    answer(Json::array({claim("Hiring comes first")}));
    ASSERT_EQ(run_full(), "");
    EXPECT_EQ(prompts("Analyze this conversation").size(), 2u);
    // Still the claim of the first run; "Hiring comes first" was never delivered.
    EXPECT_EQ(claims_of(), 1);
}

}  // namespace
}  // namespace lumeth::session_jobs_test
