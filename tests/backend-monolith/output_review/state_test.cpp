// The review state kept in a version's metadata, on a real database: the run log and its
// window, the caches and their stale test, the strict readers, and metadata that is not an
// object.
#include <chrono>

#include "../outputs/outputs_fixture.h"
#include "lumeth/backend/services/output_review/state.h"
#include "lumeth/backend/services/outputs.h"
#include "lumeth/base/time.h"

namespace lumeth::output_review {
namespace {

using namespace std::chrono_literals;
using testing::members;

// Each test starts with a fresh output holding one version. Metadata goes in and comes back
// through plain SQL instead of the review code, so the tests see exactly what that code read and
// left in the row.
class ReviewState_ : public outputs_test::OutputsFixture {
protected:
    ReviewState_() {
        output_id = new_output();
        version_id = add_version(output_id, Json{{"body", "A body."}})["version_id"];
    }
    // The text is bound as it stands, with no JSON encoding, so that a test can also store text
    // that does not parse.
    void store_metadata(const std::string& text) const {
        exec("UPDATE output_version SET metadata_json = ? WHERE version_id = ?", text, version_id);
    }
    Json metadata() const {
        return Json::parse(*text("SELECT metadata_json FROM output_version WHERE version_id = ?", version_id));
    }
    static Json entry(const std::string& user, const std::string& kind, const std::string& at) {
        return Json{{"user_id", user}, {"kind", kind}, {"review_input_hash", "h"}, {"attempted_at", at}};
    }
    // An allowed call is not just a check: it also appends its own entry to the run log, so a
    // second call for the same user and kind within 900 seconds would be refused. Tests that call
    // it repeatedly must store fresh metadata or vary the user.
    Result<void, AppError> limit(const std::string& user, std::string_view kind = kRunAuto) const {
        return check_review_rate_limit(*server.pool(), version_id, "hash", UserId(user), kind, 900);
    }
    std::string ago(std::chrono::seconds age) const {
        return format_rfc3339(std::chrono::system_clock::now() - age);
    }

    std::string output_id;
    std::string version_id;
};

TEST_F(ReviewState_, RunLogWindowPerUserAndKind) {
    struct Case {
        const char* name;
        Json log_entry;
        bool allowed;
    };
    // The window is 900 seconds, so 901 and 899 lie one second either side of it. In the last case
    // the clock text is moved two hours ahead and its zone suffix, which begins at position 19
    // because fractions are off, becomes +02:00. At 12:00:00Z this gives 13:59:50+02:00, which is
    // 11:59:50Z, ten seconds ago, so the offset must be applied for the entry to count.
    const Case cases[] = {
        {"older than the window", entry("u", "auto", ago(901s)), true},
        {"inside the window", entry("u", "auto", ago(899s)), false},
        {"another user", entry("v", "auto", ago(1s)), true},
        {"another kind", entry("u", "manual", ago(1s)), true},
        {"unreadable time", entry("u", "auto", "yesterday"), true},
        {"two hours east", entry("u", "auto",
                                 format_rfc3339(std::chrono::system_clock::now() + 2h - 10s, FractionDigits::None)
                                         .replace(19, 6, "+02:00")),
         false},
    };
    for (const auto& c : cases) {
        store_metadata(dump_json(Json{{"other", 1}, {"review_run_log", Json::array({c.log_entry})}}));
        auto result = limit("u");
        EXPECT_EQ(result.has_value(), c.allowed) << c.name;
        const Json stored = metadata();
        // A refused run leaves the log at one entry, so refusals do not prolong the wait. An
        // allowed run adds to it without removing the old or unreadable-time entry beside it.
        EXPECT_EQ(stored["review_run_log"].size(), c.allowed ? 2u : 1u) << c.name;
        EXPECT_EQ(stored["other"], 1) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().kind(), AppError::Kind::TooManyRequests);
        }
    }
}

TEST_F(ReviewState_, RunLogKeepsTheLastFiftyAndDropsUnreadableLogs) {
    Json log = Json::array();
    // All fifty entries are one second old but belong to other users, so they fill the log without
    // blocking user u. The fifty-first entry pushes out old-0, which leaves old-1 in front and the
    // new entry at index 49.
    for (int i = 0; i < 50; ++i) log.push_back(entry("old-" + std::to_string(i), "auto", ago(1s)));
    store_metadata(dump_json(Json{{"review_run_log", log}}));
    ASSERT_TRUE(limit("u"));
    const Json kept = metadata()["review_run_log"];
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept[0]["user_id"], "old-1");
    EXPECT_EQ(kept[49]["user_id"], "u");
    EXPECT_EQ(members(kept[49]), (std::vector<std::string>{"attempted_at", "kind", "review_input_hash", "user_id"}));

    // One bad entry makes the whole log unreadable: it is replaced by the new entry alone.
    store_metadata(R"({"review_run_log":[{"user_id":"u","kind":"auto"}]})");
    // The stored entry has the same user and kind but lacks review_input_hash and attempted_at.
    // The run is allowed because the unreadable log counts as empty.
    ASSERT_TRUE(limit("u"));
    EXPECT_EQ(metadata()["review_run_log"].size(), 1u);

    // Loading treats all four texts as having no review state rather than as an error, and the
    // next allowed run replaces them with an object that holds only the log. The text is stored
    // anew in each round, since the entry written by the round before would otherwise refuse user
    // u.
    for (const char* not_object : {"[]", "null", "5", "not json"}) {
        store_metadata(not_object);
        EXPECT_FALSE(*load_review_state(*server.pool(), DocId(output_id))) << not_object;
        ASSERT_TRUE(limit("u")) << not_object;
        EXPECT_EQ(members(metadata()), (std::vector<std::string>{"review_run_log"})) << not_object;
    }
    EXPECT_EQ(check_review_rate_limit(*server.pool(), "no-such-version", "h", UserId("u"), kRunAuto, 900).error().message(),
              "Output has no version to review");
}

TEST_F(ReviewState_, CachesReplaceWholeAndStaleOnesGo) {
    // The unknown member "extra" must not make the claim unreadable, and the finding below leaves
    // out conflicting_principle_label, which reads back as an empty optional.
    const Json claim{{"candidate_id", "c"}, {"kind", "belief"}, {"statement", "s"}, {"draft_span_quote", "q"},
                     {"author_ownership_rationale", "r"}, {"evidence_citation_numbers", Json::array({1})},
                     {"signature", "sig"}, {"already_suppressed", false}, {"extra", true}};
    const Json finding{{"finding_id", "f"}, {"severity", "info"}, {"finding", "x"}, {"draft_span_quote", "q"},
                       {"general_signal_only", true}};
    store_metadata(dump_json(Json{{"review_input_hash", "old"},
                                  {"review_claims_cache", Json::array({claim})},
                                  {"review_voice_cache", Json::array({finding})},
                                  {"review_run_log", Json::array()},
                                  {"kept", Json{{"b", 1}, {"a", 2}}}}));
    // Two layers are unwrapped here: the star takes the value out of the result of the database
    // call, and the optional inside tells whether there is a review state at all.
    auto state = *load_review_state(*server.pool(), DocId(output_id));
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->review_claims_cache);
    EXPECT_EQ(state->review_claims_cache->at(0).evidence_citation_numbers, std::vector<std::int32_t>{1});
    ASSERT_TRUE(state->review_voice_cache);
    EXPECT_FALSE(state->review_voice_cache->at(0).conflicting_principle_label);

    // Claims of the same input keep the voice cache; of another input they drop it.
    ReviewCacheUpdate same{"old", "t1", std::vector<OutputClaimCandidate>{}, std::nullopt, std::nullopt};
    ASSERT_TRUE(store_review_cache(*server.pool(), version_id, same));
    EXPECT_TRUE(metadata().contains("review_voice_cache"));
    // The hash changes from "old" to "new", so the voice findings, made for the earlier input, no
    // longer apply and must go.
    ReviewCacheUpdate other{"new", "t2", std::vector<OutputClaimCandidate>{}, std::nullopt, std::nullopt};
    ASSERT_TRUE(store_review_cache(*server.pool(), version_id, other));
    const Json stored = metadata();
    EXPECT_FALSE(stored.contains("review_voice_cache"));
    EXPECT_EQ(stored["review_claims_cache"], Json::array());
    EXPECT_EQ(stored["review_input_hash"], "new");
    EXPECT_EQ(stored["review_auto_triggered_at"], "t2");
    EXPECT_TRUE(stored.contains("review_run_log"));
    // The whole text is compared to pin the stored form: no spaces, keys sorted at each level, the
    // run log and the unrelated "kept" member still there.
    EXPECT_EQ(*text("SELECT metadata_json FROM output_version WHERE version_id = ?", version_id),
              R"({"kept":{"a":2,"b":1},"review_auto_triggered_at":"t2","review_claims_cache":[],"review_input_hash":"new","review_run_log":[]})");

    // Strict readers: a wrong word or a fraction makes the whole list absent.
    Json bad_kind = claim;
    bad_kind["kind"] = "Principle";
    Json fraction = claim;
    fraction["evidence_citation_numbers"] = Json::array({1.5});
    // The good claim comes first in each list, which shows that one bad entry is not merely
    // skipped. The state itself is still returned, because the input hash is readable.
    for (const Json& bad : {bad_kind, fraction}) {
        store_metadata(dump_json(Json{{"review_input_hash", "h"}, {"review_claims_cache", Json::array({claim, bad})}}));
        auto read = *load_review_state(*server.pool(), DocId(output_id));
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->review_claims_cache) << dump_json(bad);
    }
    // Without review_input_hash there is no state at all, even though the claims are readable: a
    // cache that cannot be tied to an input is of no use.
    store_metadata(dump_json(Json{{"review_claims_cache", Json::array({claim})}}));
    EXPECT_FALSE(*load_review_state(*server.pool(), DocId(output_id)));
}

TEST_F(ReviewState_, InputHashCoversVersionBodyAndCitations) {
    auto output = *outputs::load_output(*server.pool(), DocId(output_id));
    ASSERT_TRUE(output);
    const auto hash = compute_review_input_hash(*output);
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->size(), 64u);
    // An absent body and an empty one must give the same hash, and the title must not affect it.
    // With no version there is nothing to hash, so the result is empty.
    output->latest_version->body.reset();
    const auto without = compute_review_input_hash(*output);
    output->latest_version->body = "";
    EXPECT_EQ(compute_review_input_hash(*output), without);
    output->title = "Another title";
    EXPECT_EQ(compute_review_input_hash(*output), without);
    output->latest_version.reset();
    EXPECT_FALSE(compute_review_input_hash(*output));
    // The character takes three bytes in UTF-8, so 12001 of them are 36003 bytes. The cut leaves
    // 36000 bytes, which is 12000 whole characters: the limit counts characters, not bytes.
    EXPECT_EQ(truncate_review_body(testing::chars("\xED\x95\x9C", 12001)).size(), 36000u);
}

}  // namespace
}  // namespace lumeth::output_review
