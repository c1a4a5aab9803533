// The output review over HTTP against a fake LLM service: cached claim and voice reviews,
// the review run with its rate limit, claim confirmation and dismissal, conflicts against
// insights and decisions, the failure answers, writes that stay on the reviewed version,
// and the viewer's refusal on the writing routes.
#include <future>
#include <set>
#include <thread>

#include "review_fixture.h"

namespace lumeth::output_review_test {
namespace {

// The answers below quote sentences of this draft word for word, so changing its wording means
// changing their quotes too.
const std::string kBody =
    "I believe remote work makes teams better. We should always write things down. Offices waste time.";

// Each entry covers one step of cleaning. "Belief" has to be lower-cased and its statement
// trimmed, the second entry has no citations, and "fact" is not an accepted kind, so three entries
// become two candidates. The code fence around the list has to be removed before parsing.
std::string claims_answer() {
    return "```json\n" +
           dump_json(Json::array({
               Json{{"kind", "Belief"},
                    {"statement", " Remote work makes teams better. "},
                    {"draft_span_quote", "I believe remote work makes teams better."},
                    {"author_ownership_rationale", "First person."},
                    {"evidence_citation_numbers", Json::array({1})}},
               Json{{"kind", "principle"},
                    {"statement", "Always write things down."},
                    {"draft_span_quote", "We should always write things down."},
                    {"author_ownership_rationale", "A rule the author states."}},
               Json{{"kind", "fact"},
                    {"statement", "Offices waste time."},
                    {"draft_span_quote", "Offices waste time."},
                    {"author_ownership_rationale", "x"}},
           })) +
           "\n```";
}

// "Warning" should come back as warning and "critical", which is not a known severity, as info.
// The first finding names a principle; the second has no label and so counts as a general signal.
// Its quote "We should." does not occur in the draft, yet the finding is kept.
std::string voice_answer() {
    return dump_json(Json{{"findings", Json::array({Json{{"severity", "Warning"},
                                                         {"finding", " Contradicts the principle. "},
                                                         {"draft_span_quote", "Offices waste time."},
                                                         {"conflicting_principle_label", "Respect every workplace"}},
                                                    Json{{"severity", "critical"},
                                                         {"finding", "Drift."},
                                                         {"draft_span_quote", "We should."}}})},
                          {"summary", "two"}});
}

// Builds a verdict that passes the acceptance checks: high confidence, a summary, and a draft
// quote of 41 characters, inside the range of 20 to 500. The caller's snippet must fall in that
// range as well. The null coaching question makes the backend supply its fallback.
std::string verdict(const std::string& kb_type, const std::string& kb_id, const std::string& kb_snippet) {
    return dump_json(Json{{"contradiction", true},
                          {"confidence", "high"},
                          {"summary", "The draft contradicts an earlier record."},
                          {"evidence_a",
                           {{"source_type", "output"},
                            {"source_id", "draft"},
                            {"snippet_text", "I believe remote work makes teams better."}}},
                          {"evidence_b", {{"source_type", kb_type}, {"source_id", kb_id}, {"snippet_text", kb_snippet}}},
                          {"coaching_question", nullptr}});
}

class OutputReview : public ReviewFixture {
protected:
    // The base constructor has already started the server and the fake, so the answers can be set
    // here and each test may replace them before its first review. By default a judgement finds no
    // contradiction, which leaves conflicts to the tests that ask for them. The principle is
    // stored before any review because adding one later makes a cached voice review stale.
    OutputReview() {
        set(Call::Claims, claims_answer());
        set(Call::Voice, voice_answer());
        set(Call::DraftClaims,
            dump_json(Json::array({Json{{"text", "Remote work makes teams better."},
                                        {"span_quote", "I believe remote work makes teams better."}}})));
        set(Call::Judgement, dump_json(Json{{"contradiction", false},
                                            {"confidence", "low"},
                                            {"summary", ""},
                                            {"evidence_a", {{"source_type", "output"}, {"source_id", "d"}, {"snippet_text", "s"}}},
                                            {"evidence_b", {{"source_type", "note"}, {"source_id", "n"}, {"snippet_text", "s"}}}}));
        add_principle("Respect every workplace.");
    }
};

TEST_F(OutputReview, ClaimAndVoiceReviewsAreCachedPerVersion) {
    const std::string id = completed_output(kBody);
    auto first = call("GET", path(id, "review/claims"));
    ASSERT_EQ(first.status, 200u) << first.body;
    // The names are compared as an ordered list, so the order of keys in the answer is checked and
    // not just their presence.
    EXPECT_EQ(members(first.json()), (std::vector<std::string>{"candidates", "review_input_hash"}));
    const Json candidates = first.json()["candidates"];
    ASSERT_EQ(candidates.size(), 2u);  // the "fact" is dropped
    EXPECT_EQ(members(candidates[0]),
              (std::vector<std::string>{"candidate_id", "kind", "statement", "draft_span_quote",
                                        "author_ownership_rationale", "evidence_citation_numbers", "signature",
                                        "already_suppressed"}));
    EXPECT_EQ(candidates[0]["kind"], "belief");
    EXPECT_EQ(candidates[0]["statement"], "Remote work makes teams better.");
    // The model gave no citations for this claim; the answer still has the field, as an empty
    // list, so a client need not handle a missing key.
    EXPECT_EQ(candidates[1]["evidence_citation_numbers"], Json::array());

    auto voice = call("GET", path(id, "review/voice"));
    ASSERT_EQ(voice.status, 200u) << voice.body;
    const Json findings = voice.json()["findings"];
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0]["severity"], "warning");
    EXPECT_EQ(findings[0]["finding"], "Contradicts the principle.");
    EXPECT_EQ(findings[0]["general_signal_only"], false);
    // An unknown severity is lowered to info and the finding is kept, unlike an unknown claim
    // kind, which drops its entry.
    EXPECT_EQ(findings[1]["severity"], "info");
    EXPECT_EQ(findings[1]["conflicting_principle_label"], nullptr);
    EXPECT_EQ(findings[1]["general_signal_only"], true);
    EXPECT_EQ(calls(Call::Claims), 1u);
    EXPECT_EQ(calls(Call::Voice), 1u);

    // Unforced repeats answer from the cache: same ids, no new call, no new run-log entry.
    const std::size_t before = all_calls();
    auto again = call("GET", path(id, "review/claims"));
    EXPECT_EQ(again.json()["candidates"], candidates);
    EXPECT_EQ(call("GET", path(id, "review/voice")).json()["findings"], findings);
    EXPECT_EQ(all_calls(), before);

    // Stored sorted at every depth, both caches kept side by side.
    const std::string stored = *metadata_of_version(latest_version_id(id));
    // The trigger time is stored although only the two reading routes were called. The principles
    // hash belongs to the voice cache alone, since the claims do not depend on the author's
    // principles.
    EXPECT_EQ(members(Json::parse(stored)),
              (std::vector<std::string>{"review_auto_triggered_at", "review_claims_cache", "review_input_hash",
                                        "review_run_log", "review_voice_cache", "review_voice_principles_hash"}));
    EXPECT_NE(stored.find(R"({"already_suppressed":false,"author_ownership_rationale":)"), std::string::npos);
    // One entry for the claims run and one for the voice run; the two repeated reads above added
    // nothing.
    EXPECT_EQ(Json::parse(stored)["review_run_log"].size(), 2u);

    // New principles recompute the voice review once (a new run, limited like any other:
    // the same user's voice_get is refused within its window).
    add_principle("Never generalise about offices.");
    auto recomputed = call("GET", path(id, "review/voice"));
    EXPECT_EQ(recomputed.status, 429u) << recomputed.body;

    EXPECT_EQ(recomputed.body, testing::error_body("TOO_MANY_REQUESTS",
                                                   "Too many requests: Review was run recently for this output. "
                                                   "Please wait before trying again."));

    // A new version has a new hash, no cache and a run log of its own: the review runs again.
    new_version(id, kBody + " More.");
    // The claims were reviewed moments ago, so on the same version a new run would meet the limit.
    // It passes because the log is kept in the metadata of each version and the new one starts
    // empty.
    auto rerun = call("GET", path(id, "review/claims"));
    EXPECT_EQ(rerun.status, 200u);
    EXPECT_NE(rerun.json()["review_input_hash"], first.json()["review_input_hash"]);
    EXPECT_EQ(calls(Call::Claims), 2u);
}

TEST_F(OutputReview, TriggerRunsOnceThenAnswersFromTheCache) {
    const std::string id = completed_output(kBody);
    auto run = call("POST", path(id, "review/trigger"), Json::object());
    ASSERT_EQ(run.status, 200u) << run.body;
    EXPECT_EQ(members(run.json()), (std::vector<std::string>{"triggered", "review_input_hash", "claims_count",
                                                             "conflicts_count", "voice_findings_count"}));
    EXPECT_EQ(run.json()["triggered"], true);
    // Counts are taken after cleaning: the model returned three claims and one was dropped for its
    // kind.
    EXPECT_EQ(run.json()["claims_count"], 2);
    EXPECT_EQ(run.json()["voice_findings_count"], 2);
    EXPECT_EQ(run.json()["conflicts_count"], 0);

    const std::size_t before = all_calls();
    // An unforced trigger on a reviewed version is answered from the cache before the rate limit
    // applies, so it gets its counts with triggered set to false and not a 429. It also leaves the
    // run log at one entry.
    auto cached = call("POST", path(id, "review/trigger"), Json::object());
    EXPECT_EQ(cached.json()["triggered"], false);
    EXPECT_EQ(cached.json()["claims_count"], 2);
    EXPECT_EQ(all_calls(), before);
    EXPECT_EQ(latest_metadata(id)["review_run_log"].size(), 1u);

    // A forced run is a kind of its own; a second one within 300 seconds is refused.
    EXPECT_EQ(call("POST", path(id, "review/trigger"), Json{{"force", true}}).json()["triggered"], true);
    // The body may also be positional, so [true] means the same as force set to true. The 429
    // shows that it was read as forced; an unforced request would have been answered from the
    // cache. The empty list below lacks that value and is refused as malformed with 422.
    EXPECT_EQ(call("POST", path(id, "review/trigger"), Json::array({true})).status, 429u);
    EXPECT_EQ(call_raw("POST", path(id, "review/trigger"), "[]").status, 422u);

    auto summary = call("GET", path(id, "review"));
    ASSERT_EQ(summary.status, 200u);
    EXPECT_EQ(members(summary.json()),
              (std::vector<std::string>{"output_id", "review_input_hash", "review_auto_triggered_at", "claims_count",
                                        "conflicts_count", "voice_findings_count"}));
    // The forced run reviewed the same version, so the hash is still the one from the first run.
    EXPECT_EQ(summary.json()["review_input_hash"], run.json()["review_input_hash"]);

    // This output has no completed status, and the trigger is refused for that reason before any
    // review starts.
    const std::string draft = new_output("Not done");
    EXPECT_EQ(call("POST", path(draft, "review/trigger"), Json::object()).body,
              testing::bad_request("Review is only available for completed outputs."));
}

TEST_F(OutputReview, ParallelTriggersPassTheLimitOnce) {
    const std::string id = completed_output(kBody);
    // Holds the claims call of the first run open for 300 ms, so that the other request arrives
    // while nothing is cached yet. Without the pause the second could simply find a finished
    // review, and the race would go untested.
    delay(Call::Claims, 300ms);
    auto one = std::async(std::launch::async, [&] { return call("POST", path(id, "review/trigger"), Json::object()); });
    auto two = std::async(std::launch::async, [&] { return call("POST", path(id, "review/trigger"), Json::object()); });
    const HttpResponse a = one.get();
    const HttpResponse b = two.get();
    // The loser may get either a 429 or an untriggered answer, so only the winners are counted.
    // The status is tested first because an error body has no triggered field to read.
    const int ran = (a.status == 200 && a.json()["triggered"] == true) + (b.status == 200 && b.json()["triggered"] == true);
    EXPECT_EQ(ran, 1) << a.body << " / " << b.body;
    EXPECT_EQ(calls(Call::Claims), 1u);
    // One entry in the log shows that checking the limit and recording the run happen as one step;
    // two separate steps would let both requests through.
    EXPECT_EQ(latest_metadata(id)["review_run_log"].size(), 1u);
}

TEST_F(OutputReview, ConfirmAndDismissClaims) {
    const std::string id = completed_output(kBody);
    // The candidate is sent back whole, as the client received it, together with the version it
    // was reviewed on; the server checks both before it makes an insight.
    const Json candidates = call("GET", path(id, "review/claims")).json()["candidates"];
    const std::string version = latest_version_id(id);

    auto confirmed = call("POST", path(id, "review/claims/confirm"),
                          Json{{"candidate", candidates[0]}, {"expected_version_id", version}});
    ASSERT_EQ(confirmed.status, 201u) << confirmed.body;
    EXPECT_EQ(members(confirmed.json()), (std::vector<std::string>{"insight_id", "title"}));
    const std::string insight_id = confirmed.json()["insight_id"];
    EXPECT_EQ(text("SELECT status FROM insight WHERE doc_id = ?", insight_id), "draft");
    EXPECT_EQ(text("SELECT origin FROM insight WHERE doc_id = ?", insight_id), "system");
    // The last tag carries the claim's signature. It ties the insight to the claim, and the test
    // of parallel confirmations finds the insight by it.
    EXPECT_EQ(Json::parse(*text("SELECT tags_json FROM insight WHERE doc_id = ?", insight_id)),
              Json::array({"principle-candidate", "output-review-auto", "candidate-kind:belief",
                           "output-review-claim:" + candidates[0]["signature"].get<std::string>()}));
    EXPECT_EQ(Json::parse(*text("SELECT source_doc_ids_json FROM insight WHERE doc_id = ?", insight_id)),
              Json::array({id}));
    // Exactly the same request again is refused, so a repeated click cannot make a second insight.
    EXPECT_EQ(call("POST", path(id, "review/claims/confirm"),
                   Json{{"candidate", candidates[0]}, {"expected_version_id", version}})
                  .body,
              testing::bad_request("This claim has already been confirmed."));

    // One "g" and 63 zeros have the right length of 64, so the refusal comes from the character
    // that is not a hexadecimal digit.
    EXPECT_EQ(call("POST", path(id, "review/claims/dismiss"), Json{{"signature", "g" + testing::chars("0", 63)}}).body,
              testing::bad_request("Invalid claim signature"));
    auto dismissed = call("POST", path(id, "review/claims/dismiss"), Json{{"signature", candidates[1]["signature"]}});
    EXPECT_EQ(dismissed.status, 204u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM suppression_rule WHERE rule_type = 'output_review_claim' AND "
                    "signature_hash = ? AND reason = 'user dismissed output review claim'",
                    candidates[1]["signature"].get<std::string>()),
              1);
    // One candidate was confirmed and the other dismissed, and both are left out when the list is
    // read again. The summary below applies the same filter, so its count falls from 2 to 0
    // without a new version.
    EXPECT_EQ(call("GET", path(id, "review/claims")).json()["candidates"], Json::array());
    EXPECT_EQ(call("GET", path(id, "review")).json()["claims_count"], 0);

    // Checks that come first: the version, then the signature.
    Json edited = candidates[1];
    // Changes the statement but keeps the old signature. The first request has a wrong version as
    // well and gets the version message, which shows the order; with the right version the
    // signature, computed again from the statement, no longer matches.
    edited["statement"] = "Never write things down.";
    EXPECT_EQ(call("POST", path(id, "review/claims/confirm"), Json{{"candidate", edited}, {"expected_version_id", "x"}}).body,
              testing::bad_request("Output version changed since review was run. Please re-run review."));
    EXPECT_EQ(
        call("POST", path(id, "review/claims/confirm"), Json{{"candidate", edited}, {"expected_version_id", version}})
            .body,
        testing::bad_request("Claim signature does not match candidate statement"));
}

TEST_F(OutputReview, ParallelConfirmationsMakeOneInsight) {
    const std::string id = completed_output(kBody);
    const Json candidate = call("GET", path(id, "review/claims")).json()["candidates"][0];
    // All four threads read this one body by reference, so it must stay unchanged until their
    // results have been collected.
    const Json body{{"candidate", candidate}, {"expected_version_id", latest_version_id(id)}};
    std::vector<std::future<HttpResponse>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return call("POST", path(id, "review/claims/confirm"), body); }));
    int created = 0;
    // The comparison binds tighter than the addition, so each 201 adds one. Collecting a result
    // also waits for that request, so the database is counted only after all four are done.
    for (auto& run : runs) created += run.get().status == 201u;
    EXPECT_EQ(created, 1);
    // The tags are stored as JSON text, so the signature's tag is searched for as a part of that
    // text. This counts rows in the database and would catch an insight made by a request that
    // answered with an error.
    EXPECT_EQ(count("SELECT COUNT(*) FROM insight WHERE tags_json LIKE ?",
                    "%output-review-claim:" + candidate["signature"].get<std::string>() + "%"),
              1);
}

TEST_F(OutputReview, ConflictsAgainstInsightsAndDecisionsAreStoredOnce) {
    // The insights come first because their ids are needed for the verdicts, which the fake
    // selects by the id it finds in the judgement prompt. The trigger must come after both steps.
    const std::string memory = insight("Offices", "Teams do their best work together in one office.", "active");
    // The decision tag is what makes this insight a decision. Its position is in the title, as the
    // body is only a heading, and so its verdict quotes the title as evidence.
    const std::string decision = insight("We return to the office on Mondays", "## Decision", "active",
                                         Json::array({"decision"}));
    set_verdict_for(memory, verdict("insight", memory, "Teams do their best work together in one office."));
    set_verdict_for(decision, verdict("decision", decision, "We return to the office on Mondays"));
    const std::string id = completed_output(kBody);

    auto run = call("POST", path(id, "review/trigger"), Json::object());
    ASSERT_EQ(run.status, 200u) << run.body;
    EXPECT_EQ(run.json()["conflicts_count"], 2);
    // The draft yields one claim and there are two records to hold it against, which makes two
    // pairs.
    EXPECT_EQ(calls(Call::Judgement), 2u);  // the decision is not judged again as a memory

    auto listed = call("GET", path(id, "review/conflicts"));
    ASSERT_EQ(listed.status, 200u) << listed.body;
    const Json conflicts = listed.json()["conflicts"];
    ASSERT_EQ(conflicts.size(), 2u);
    // Collected into a set because the order in which the two conflicts are listed is not part of
    // what is tested.
    std::set<std::string> types;
    for (const auto& c : conflicts) types.insert(c["conflict_type"]);
    EXPECT_EQ(types, (std::set<std::string>{"output_vs_memory", "output_vs_decision"}));
    EXPECT_EQ(members(conflicts[0]),
              (std::vector<std::string>{"conflict_id", "output_id", "output_version_id", "conflict_type", "source_kind",
                                        "summary", "evidence_a", "evidence_b", "coaching", "status", "resolution",
                                        "created_at", "updated_at"}));
    EXPECT_EQ(conflicts[0]["coaching"]["question"],
              "What evidence supports the claim: 'I believe remote work makes teams better.' ?");
    EXPECT_EQ(conflicts[0]["evidence_a"]["chunk_id"], nullptr);

    // A forced run judges the same pairs again and stores nothing new.
    EXPECT_EQ(call("POST", path(id, "review/trigger"), Json{{"force", true}}).json()["conflicts_count"], 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM output_conflict WHERE output_id = ?", id), 2);

    const std::string first = conflicts[0]["conflict_id"];
    const std::string second = conflicts[1]["conflict_id"];
    auto dismissed = call("POST", path(id, "review/conflicts/" + first + "/dismiss"));
    EXPECT_EQ(dismissed.json()["status"], "dismissed");
    // Leaving the pending state is final: a dismissed conflict can be neither dismissed again nor
    // resolved, and both attempts answer as a conflict with its current state.
    EXPECT_EQ(call("POST", path(id, "review/conflicts/" + first + "/dismiss")).status, 409u);
    EXPECT_EQ(call("POST", path(id, "review/conflicts/" + first + "/resolve"), Json{{"resolution", {{"reason", "manual"}}}})
                  .body,
              testing::error_body("CONFLICT", "Conflict: Conflict is no longer pending and cannot be resolved"));

    struct Case {
        Json resolution;
        const char* message;
    };
    // Each row gets past the checks that the rows above it fail: an object is needed, then a
    // string reason, then an allowed one, then a limited size. Case and outer blanks count, so
    // "Manual" and "manual " are refused. In the last row the reason is allowed, so the long note
    // alone causes the refusal.
    const Case refusals[] = {
        {nullptr, "Conflict resolution must be a JSON object"},
        {Json::array(), "Conflict resolution must be a JSON object"},
        {Json{{"reason", 3}}, "Conflict resolution requires a string reason"},
        {Json{{"reason", "Manual"}}, "Conflict resolution reason is not allowed"},
        {Json{{"reason", "manual "}}, "Conflict resolution reason is not allowed"},
        {Json{{"reason", "manual"}, {"note", testing::chars("x", 2000)}}, "Conflict resolution is too large"},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(call("POST", path(id, "review/conflicts/" + second + "/resolve"), Json{{"resolution", c.resolution}}).body,
                  testing::bad_request(c.message))
            << dump_json(c.resolution);
    // The null resolution would be refused too, but the unknown id is reported, so the conflict is
    // looked up before its resolution is checked.
    EXPECT_EQ(call("POST", path(id, "review/conflicts/nope/resolve"), Json{{"resolution", nullptr}}).body,
              testing::not_found("Conflict not found: nope"));

    // This succeeds only because the refused attempts above left the conflict pending.
    auto resolved = call("POST", path(id, "review/conflicts/" + second + "/resolve"),
                         Json{{"resolution", {{"reason", "manual"}, {"note", "kept both"}}}});
    ASSERT_EQ(resolved.status, 200u) << resolved.body;
    EXPECT_EQ(resolved.json()["status"], "resolved");
    // The request had the reason first; the stored text has its keys sorted, so equal resolutions
    // are stored as equal text.
    EXPECT_EQ(text("SELECT resolution_json FROM output_conflict WHERE conflict_id = ?", second),
              R"({"note":"kept both","reason":"manual"})");
    // One conflict is dismissed and the other resolved, so none is pending. An empty status gives
    // an empty list too, although both rows are still stored.
    EXPECT_EQ(call("GET", path(id, "review/conflicts?status=pending")).json()["conflicts"], Json::array());
    EXPECT_EQ(call("GET", path(id, "review/conflicts?status=")).json()["conflicts"], Json::array());
}

TEST_F(OutputReview, FailedReviewsAreNotCachedAsSuccess) {
    // All three calls made on the draft itself fail, so the run has no result to store and answers
    // 502. When just one of them fails, the run counts as a partial success, as the second half
    // shows.
    fail(Call::Claims);
    fail(Call::Voice);
    fail(Call::DraftClaims);
    const std::string id = completed_output(kBody);
    auto failed = call("POST", path(id, "review/trigger"), Json::object());
    EXPECT_EQ(failed.status, 502u);
    EXPECT_EQ(failed.body,
              testing::error_body("BAD_GATEWAY", "Bad gateway: Review failed: the model could not be reached"));
    const Json metadata = latest_metadata(id);
    EXPECT_EQ(metadata["review_run_log"].size(), 1u);  // the attempt counts
    // Without the input hash the version does not look reviewed, so a later trigger cannot mistake
    // the failed run for a cached review with zero findings.
    EXPECT_FALSE(metadata.contains("review_input_hash"));

    // Only the voice review fails: the claims are stored and the answer names the failure.
    set(Call::Claims, claims_answer());
    set(Call::DraftClaims, "[]");
    // The run has to be forced: the failed attempt is in the log and an unforced one would meet
    // the rate limit, while forced runs are limited separately. Setting an answer also cleared the
    // failure for claims and draft claims, so voice is the only call that still fails.
    auto partial = call("POST", path(id, "review/trigger"), Json{{"force", true}});
    ASSERT_EQ(partial.status, 200u) << partial.body;
    EXPECT_EQ(partial.json()["failed_reviews"], Json::array({"voice"}));
    EXPECT_EQ(partial.json()["claims_count"], 2);
    const Json stored = latest_metadata(id);
    EXPECT_TRUE(stored.contains("review_claims_cache"));
    // Leaving the cache out keeps a failed voice review apart from one that found nothing.
    EXPECT_FALSE(stored.contains("review_voice_cache"));
}

TEST_F(OutputReview, LateReviewOfAnOlderVersionLeavesTheNewerOneAlone) {
    const std::string id = completed_output(kBody);
    const std::string older = latest_version_id(id);
    // Keeps the review waiting for the model for 700 ms, long enough for a newer version to be
    // saved in the meantime.
    delay(Call::Claims, 700ms);
    auto review = std::async(std::launch::async, [&] { return call("GET", path(id, "review/claims")); });
    // Waits until the model call has arrived, at most 5 seconds. By then the review has read the
    // older version; saving the new version earlier could make the review start on that one, and
    // the test would pass without trying the late write.
    ASSERT_TRUE(fake.wait_for_requests(kChatPath, 1, 5s));
    const std::string newer = new_version(id, "A newer draft.");
    EXPECT_EQ(review.get().status, 200u);
    // The newer version has no metadata at all: the late result went to the version it was
    // computed from, not to whichever was the latest when it finished.
    EXPECT_EQ(metadata_of_version(newer), std::nullopt);
    EXPECT_TRUE(Json::parse(*metadata_of_version(older)).contains("review_claims_cache"));
}

TEST_F(OutputReview, ViewersReadButCannotWrite) {
    auto owner = demote_to_viewer();
    // Made with the owner's token, because the test's own account is now a viewer and could not
    // create or complete an output.
    const std::string id = completed_output(kBody, owner.token);
    const std::string refusal = testing::forbidden("Viewers cannot change this vault");
    struct Case {
        const char* route;
        Json body;
    };
    // The signature is well formed and the reason is an allowed one, so bad input cannot explain a
    // refusal. No conflict c1 was ever made, and a 403 in place of a 404 shows that the role is
    // checked before the conflict is looked up.
    const Case writes[] = {
        {"review/trigger", Json::object()},
        {"review/claims/dismiss", Json{{"signature", testing::chars("a", 64)}}},
        {"review/conflicts/c1/dismiss", nullptr},
        {"review/conflicts/c1/resolve", Json{{"resolution", {{"reason", "manual"}}}}},
    };
    for (const auto& c : writes) EXPECT_EQ(call("POST", path(id, c.route), c.body).status, 403u) << c.route;
    EXPECT_EQ(call("GET", path(id, "review")).status, 200u);
    EXPECT_EQ(call("GET", path(id, "review/conflicts")).status, 200u);
    // The trigger was refused, so no claims are cached at this point. The read still answers 200,
    // which means a viewer's request may start the claims review.
    EXPECT_EQ(call("GET", path(id, "review/claims")).status, 200u);
}

}  // namespace
}  // namespace lumeth::output_review_test
