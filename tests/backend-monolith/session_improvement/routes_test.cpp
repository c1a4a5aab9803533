// The six session-improvement routes over HTTP: conflict detection within a session and
// against earlier insights with its rate limit and judgement budget, the list and actions,
// the staged bundle with its stored copy, auto-promotion (preference, suppression,
// concurrent requests), the file-back with its 422 and 400 answers, and viewers refused.
#include <thread>
#include <vector>

#include "fixture.h"
#include "lumeth/backend/services/session_improvement/promotion.h"

namespace lumeth::session_improvement_test {
namespace {

using testing::bad_request;
using testing::not_found;

// A claim that passes the reader's filter: its confidence is exactly "high" and its text is not
// blank. The shared claim id does no harm, because conflicts are tied to the message id.
Json claim(const std::string& text, const std::string& message_id) {
    return Json{{"claim_id", "c"}, {"text", text}, {"message_id", message_id}, {"confidence", "high"}};
}

// Drives the conflict routes with a scripted model: claims_answer is what the claim extraction
// gets back, and judge answers each judgement from its prompt.
class ConflictRoutes : public SessionImprovementFixture {
protected:
    HttpResponse detect(const std::string& sid, const std::string& scope = "phase3") {
        return call("POST", path(sid, "/detect-conflicts"), Json{{"scope", scope}});
    }
    Json list(const std::string& sid) {
        auto r = call("GET", path(sid, "/conflicts"));
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function that
        // returns void.
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json()["conflicts"];
    }
};

// Two claims and one earlier insight give three pairs: each claim against the insight, then the
// claims against each other. Every pair is judged a contradiction, so three conflicts are stored.
TEST_F(ConflictRoutes, DetectsAgainstPastAndWithinTheSessionOncePerPair) {
    const std::string sid = session();
    const std::string m1 = message(sid, "user", "We will launch in March for sure", 1);
    const std::string m2 = message(sid, "user", "The launch must wait until June", 2);
    const std::string past = insight("Launch", "The launch was moved to autumn long ago.");
    // The answer is wrapped in a Markdown code fence, which must be removed before the JSON is
    // read.
    claims_answer = "```json\n" + dump_json(Json::array({claim("We will launch in March for sure", m1),
                                                         claim("The launch must wait until June", m2)})) +
                    "\n```";
    judge = [](const std::string& prompt) {
        // A valid coaching question only for the pair within the session.
        if (prompt.find("Evidence (message:") != std::string::npos)
            return verdict(true, "high",
                           Json{{"intent", "scope_clarification"}, {"question", "Which?"}, {"expected_outcome", "One"}});
        // "guess" is not an accepted intent, so this coaching is thrown away although the verdict
        // itself still counts. The fallback question is checked below.
        return verdict(true, "high", Json{{"intent", "guess"}, {"question", "Q"}, {"expected_outcome", "O"}});
    };

    auto r = detect(sid);
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json created = r.json()["conflicts"];
    ASSERT_EQ(created.size(), 3u) << r.body;
    // The order of the members is part of the check, not just their presence.
    EXPECT_EQ(testing::members(created[0]),
              (std::vector<std::string>{"id", "conflict_type", "summary", "evidence_a", "evidence_b", "coaching",
                                        "status", "resolution", "created_at", "updated_at"}));
    // Conflicts with earlier insights come first, in the order of the claims, so index 0 belongs
    // to m1, index 1 to m2, and the pair within the session is last.
    EXPECT_EQ(created[0]["conflict_type"], "session_vs_past");
    EXPECT_EQ(created[0]["summary"], "They disagree.");
    EXPECT_EQ(created[0]["evidence_a"],
              (Json{{"source_type", "message"}, {"source_id", m1}, {"chunk_id", nullptr}, {"doc_version_id", nullptr},
                    {"snippet_text", "We will launch in March for sure"}}));
    EXPECT_EQ(created[0]["evidence_b"]["source_type"], "insight");
    EXPECT_EQ(created[0]["evidence_b"]["source_id"], past);
    // The fallback question is built from the claim's own text, in place of the refused "Q".
    EXPECT_EQ(created[0]["coaching"]["question"], "What evidence supports the claim: 'We will launch in March for sure' ?");
    EXPECT_EQ(created[1]["evidence_a"]["source_id"], m2);
    EXPECT_EQ(created[2]["conflict_type"], "within_session");
    EXPECT_EQ(created[2]["evidence_b"]["source_id"], m2);
    // This pair got a valid intent, so the model's coaching is kept as it was.
    EXPECT_EQ(created[2]["coaching"]["intent"], "scope_clarification");
    EXPECT_EQ(created[2]["status"], "pending");
    EXPECT_EQ(created[2]["resolution"], nullptr);
    // One judgement per pair: 2 claims x 1 insight + 1 pair of claims = 3.
    EXPECT_EQ(judgements(), 3u);
    // The first judgement sets m1's claim against the insight, and both ids stand in the prompt so
    // that the evidence can be traced.
    const std::string prompt = user_prompts("You are an expert at detecting contradictions")[0];
    EXPECT_TRUE(prompt.starts_with("Policy: conflict_policy_v1\n\nClaim (message_id: " + m1 +
                                   "): We will launch in March for sure\n\nEvidence (insight: " + past + "): "))
        << prompt;
    EXPECT_NE(user_prompts("Extract factual claims")[0].find("[user:" + m1 + "]: We will launch"), std::string::npos);

    EXPECT_EQ(list(sid).size(), 3u);
    // The same pairs again: found by their signatures, nothing new.
    r = detect(sid);
    ASSERT_EQ(r.status, 200u) << r.body;
    // The response lists what this run created, not what the session has, so a repeat answers with
    // an empty array while the three rows stay.
    EXPECT_EQ(r.json()["conflicts"], Json::array());
    EXPECT_EQ(conflicts_of(sid), 3);
}

// One claim against two insights makes two judgements. The first is stored before the second
// fails, and the failure does not roll it back.
TEST_F(ConflictRoutes, AFailedJudgementKeepsWhatWasStored) {
    const std::string sid = session();
    const std::string m1 = message(sid, "user", "We will launch in March for sure", 1);
    insight("Second", "The launch was moved to autumn long ago.");
    insight("First", "The launch date is still open today.");
    claims_answer = dump_json(Json::array({claim("We will launch in March for sure", m1)}));
    int calls = 0;
    // The first call gets a full verdict. The second gets an object with just the contradiction
    // flag, which cannot be read as a verdict and fails the request.
    judge = [&calls](const std::string&) { return ++calls == 1 ? verdict(true) : Json{{"contradiction", true}}; };
    auto r = detect(sid);
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_EQ(r.body, testing::kInternal);
    // The request answered 500, yet the conflict from the first judgement is in the list.
    EXPECT_EQ(list(sid).size(), 1u);
}

TEST_F(ConflictRoutes, RateLimitBudgetAndScope) {
    const std::string sid = session();
    const std::string m1 = message(sid, "user", "Everyone prefers the blue design", 1);
    // This answer uses the envelope form with a "claims" member. Both claims cite the same
    // message.
    claims_answer = dump_json(Json{{"claims", Json::array({claim("Everyone prefers the blue design", m1),
                                                            claim("Nobody asked for a red design", m1)})}});
    // phase2 without any key decision: the extraction runs, nothing is judged.
    auto r = detect(sid, "phase2");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["conflicts"], Json::array());
    EXPECT_EQ(user_prompts("Extract factual claims").size(), 1u);
    EXPECT_EQ(judgements(), 0u);

    // 25 insights and 2 claims would make 50 pairs, far more than the budget of 20 judgements.
    for (int i = 0; i < 25; ++i) insight("Insight " + std::to_string(i), "Body of insight number " + std::to_string(i));
    r = detect(sid);
    ASSERT_EQ(r.status, 200u) << r.body;
    // The budget covers the whole request rather than one claim: the first claim uses up all 20,
    // and the second is not judged against anything, as the prompts below confirm.
    ASSERT_EQ(judgements(), 20u);
    for (const auto& prompt : user_prompts("You are an expert at detecting contradictions"))
        EXPECT_NE(prompt.find("Everyone prefers the blue design"), std::string::npos);

    // The scope is matched exactly. Another case is refused, and an empty string does not fall
    // back to a default.
    for (const auto& scope : {"Phase3", "phase1", ""}) {
        r = detect(sid, scope);
        EXPECT_EQ(r.status, 400u) << scope;
        EXPECT_EQ(r.body, bad_request("Invalid scope"));
    }
    r = detect(new_uuid_v4());
    EXPECT_EQ(r.status, 404u);

    // Five conflicts within the hour: no model call at all.
    for (int i = 0; i < 5; ++i)
        exec("INSERT INTO session_conflict (conflict_id, session_id, conflict_type, summary, evidence_a_json, "
             "evidence_b_json, signature, created_at, updated_at) VALUES (?, ?, 'within_session', 's', '{}', '{}', ?, "
             "?, ?)",
             new_uuid_v4(), sid, "sig" + std::to_string(i), "2999-01-01T00:00:00+00:00", "2999-01-01T00:00:00+00:00");
    // Clearing the log makes the count below cover this one request and leave out the earlier
    // extractions and judgements.
    fake.clear_log();
    r = detect(sid);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json()["conflicts"], Json::array());
    // The limit is checked before the claim extraction, so a limited request costs no model call
    // and answers with 200 and an empty list.
    EXPECT_EQ(fake.request_count(kChatPath), 0u);
}

TEST_F(ConflictRoutes, ListAndActions) {
    const std::string sid = session();
    const std::string other = session();
    // Writes the row straight to the table, so that creation time and coaching can be chosen and
    // the JSON columns can hold text no route would produce. The row's id doubles as its signature
    // to keep signatures distinct.
    auto stored = [&](const std::string& session_id, const std::string& created, const std::string& coaching) {
        const std::string id = new_uuid_v4();
        const std::string ref = R"({"source_type":"insight","source_id":"i","snippet_text":"twenty characters long"})";
        exec("INSERT INTO session_conflict (conflict_id, session_id, conflict_type, summary, evidence_a_json, "
             "evidence_b_json, coaching_json, resolution_json, signature, created_at, updated_at) VALUES (?, ?, "
             "'session_vs_past', 's', ?, ?, ?, 'not json', ?, ?, ?)",
             id, session_id, ref, ref, coaching, id, created, created);
        return id;
    };
    const std::string older = stored(sid, "2026-01-01T00:00:00+00:00", "not json");
    const std::string newer = stored(sid, "2026-01-02T00:00:00+00:00",
                                     R"({"intent":"assumption_test","question":"Q","expected_outcome":"O"})");
    // Belongs to the other session: it must be missing from this session's list and unreachable
    // through this session's path.
    const std::string foreign = stored(other, "2026-01-01T00:00:00+00:00", "{}");

    Json conflicts = list(sid);
    ASSERT_EQ(conflicts.size(), 2u);
    // The newest conflict comes first.
    EXPECT_EQ(conflicts[0]["id"], newer);
    EXPECT_EQ(conflicts[0]["coaching"]["question"], "Q");
    // Unreadable coaching or resolution text is shown as null and does not fail the list.
    // Unreadable evidence does, see the end of the test.
    EXPECT_EQ(conflicts[1]["coaching"], nullptr);
    EXPECT_EQ(conflicts[1]["resolution"], nullptr);
    // The list does not check that the session exists, so an unknown id gives an empty array and
    // not a 404.
    EXPECT_EQ(list(new_uuid_v4()), Json::array());

    struct Case {
        std::string conflict;
        Json body;
        unsigned status;
        std::string answer;
    };
    // The cases fix the order of the checks: first the action word, matched exactly, then the
    // conflict within this session, then the resolution. That is why "nope" with "bogus" gives 400
    // but "nope" with "resolve" gives 404, although its resolution is missing too. The refusals
    // for the older conflict come before its success, while it is still pending.
    const std::vector<Case> cases = {
        {older, Json{{"action", "Resolve"}}, 400, bad_request("Invalid action")},
        {older, Json{{"action", "resolved"}, {"resolution", 1}}, 400, bad_request("Invalid action")},
        {"nope", Json{{"action", "bogus"}}, 400, bad_request("Invalid action")},
        {"nope", Json{{"action", "resolve"}}, 404, not_found("Conflict not found")},
        {foreign, Json{{"action", "dismiss"}}, 404, not_found("Conflict not found")},
        {older, Json{{"action", "resolve"}, {"resolution", nullptr}}, 400,
         bad_request("Resolution required for resolve action")},
        {older, Json{{"action", "resolve"}, {"resolution", 0}}, 200, R"({"success":true})"},
        {newer, Json{{"action", "dismiss"}, {"resolution", Json{{"x", 1}}}}, 200, R"({"success":true})"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", path(sid, "/conflicts/" + c.conflict + "/action"), c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.body, c.answer) << c.body.dump();
    }
    conflicts = list(sid);
    EXPECT_EQ(conflicts[1]["status"], "resolved");
    // A null resolution is refused, but 0 is a real value and is stored as the number.
    EXPECT_EQ(conflicts[1]["resolution"], 0);
    EXPECT_EQ(conflicts[0]["status"], "dismissed");
    // Dismissing ignores the resolution sent along, so {"x":1} is not kept. The unreadable text
    // from the insert is gone or still reads as null.
    EXPECT_EQ(conflicts[0]["resolution"], nullptr);
    // The rows went in with 25-character times that carry an offset, so a length of 19 shows that
    // the action rewrote updated_at, in SQLite's own format.
    EXPECT_EQ(conflicts[0]["updated_at"].get<std::string>().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"

    // Evidence is required, so one broken row fails the whole list, and the body gives the general
    // internal error without the cause.
    exec("UPDATE session_conflict SET evidence_a_json = 'broken' WHERE conflict_id = ?", older);
    auto r = call("GET", path(sid, "/conflicts"));
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, testing::kInternal);
}

// Runs the staged bundle with triplet_answer as the model's reply for the insight stage, and
// counts the insights that promotion leaves behind.
class BundleRoutes : public SessionImprovementFixture {
protected:
    // A valid reply for the insight stage with one assumption and one principle candidate. The
    // text is a parameter because the title and the signature of the promoted insight derive from
    // it.
    static Json principle_triplet(const std::string& text) {
        return Json{{"assumptions", Json::array({Json{{"id", "a1"},
                                                      {"text", "Users want speed"},
                                                      {"confidence", "high"},
                                                      {"evidence_links", Json::array()}}})},
                    {"tensions", Json::array()},
                    {"next_steps", Json::array()},
                    {"principle_candidate",
                     Json{{"text", text},
                          {"evidence_refs", Json::array({Json{{"source_type", "message"},
                                                              {"source_id", "m1"},
                                                              {"snippet_text", "we should ship weekly"}}})}}}};
    }
    HttpResponse create(const std::string& sid) { return call("POST", path(sid, "/improvement-bundle")); }
    // Counts promoted insights by their session-auto tag and skips those whose document is marked
    // deleted. The tag is searched inside the JSON text of the column.
    std::int64_t promoted() const {
        return count("SELECT COUNT(*) FROM insight i JOIN document d ON d.doc_id = i.doc_id WHERE d.deleted_at IS NULL "
                     "AND i.tags_json LIKE '%session-auto%'");
    }
};

std::vector<std::string> stage_names(const Json& bundle) {
    std::vector<std::string> out;
    for (const auto& entry : bundle["stage_status"]) out.push_back(entry["stage"].get<std::string>());
    return out;
}

// The response has nine stage entries and the stored copy has eight. The test follows one bundle
// from the model's reply through the store to promotion, then runs it again.
TEST_F(BundleRoutes, StagedBundleStoredWithEightEntriesAndPromotedOnce) {
    const std::string sid = session();
    // card-1 is named twice, so three ids lead to two evidence references.
    message(sid, "user", "We should ship weekly to learn faster", 1, R"(["card-1","card-2","card-1"])");
    message(sid, "assistant", "Why weekly?", 2);
    // The outer spaces must not reach the promoted title, which is checked further down.
    triplet_answer = dump_json(principle_triplet("  Ship weekly  "));

    auto latest = call("GET", path(sid, "/improvement-bundle/latest"));
    EXPECT_EQ(latest.status, 404u);
    EXPECT_EQ(latest.body, not_found("Improvement bundle not found"));

    auto r = create(sid);
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json bundle = r.json();
    EXPECT_EQ(testing::members(bundle),
              (std::vector<std::string>{"bundle_id", "session_id", "generated_at", "model_context", "stage_status",
                                        "synthesis_result", "evidence_references", "insight_triplet",
                                        "conflict_findings", "memory_suggestion_candidates", "graph_delta_candidates",
                                        "principle_note_candidates", "follow_up_questions", "knowledge_gaps"}));
    // The stages are listed in the order they run, and the checks below index them by this
    // position.
    EXPECT_EQ(stage_names(bundle),
              (std::vector<std::string>{"S0_CONTEXT_BOOTSTRAP", "S1_EVIDENCE_FANOUT", "S2_REASONING_SYNTHESIS",
                                        "S3_INSIGHT_TRIPLET", "S4_CONFLICT_DISCOVERY",
                                        "S5_MEMORY_SUGGESTION_CANDIDATES", "S6_GRAPH_DELTA_CANDIDATES",
                                        "S7_PRINCIPLE_NOTE_CANDIDATES", "S8_BUNDLE_FINALIZE"}));
    EXPECT_EQ(bundle["stage_status"][1], Json::parse(R"({"stage":"S1_EVIDENCE_FANOUT","status":"ok","error":null})"));
    EXPECT_EQ(bundle["stage_status"][2]["status"], "ok") << bundle["stage_status"].dump();
    EXPECT_FALSE(bundle["synthesis_result"]["summary"].get<std::string>().empty());
    EXPECT_FALSE(bundle["synthesis_result"]["reasoning_steps"].empty());
    EXPECT_FALSE(bundle["follow_up_questions"].empty());
    EXPECT_EQ(bundle["stage_status"][3]["status"], "ok") << bundle["stage_status"].dump();
    EXPECT_EQ(bundle["stage_status"][4]["status"], "ok") << bundle["stage_status"].dump();
    // This stage is skipped even in a full run, with a fixed text as its reason.
    EXPECT_EQ(bundle["stage_status"][5],
              Json::parse(R"({"stage":"S5_MEMORY_SUGGESTION_CANDIDATES","status":"skipped",
                              "error":"Memory suggestions generation removed"})"));
    EXPECT_EQ(bundle["stage_status"][6]["status"], "ok") << bundle["stage_status"].dump();
    EXPECT_EQ(bundle["stage_status"][7]["status"], "ok");
    EXPECT_EQ(bundle["stage_status"][8]["status"], "ok");
    EXPECT_EQ(bundle["evidence_references"].size(), 2u);
    EXPECT_EQ(bundle["insight_triplet"]["assumptions"].size(), 1u);
    EXPECT_EQ(bundle["principle_note_candidates"].size(), 1u);
    EXPECT_EQ(bundle["model_context"]["prompt_versions"],
              Json::parse(R"({"conflict":"session_conflicts_v1","insight":"session_insights_v1",
                              "memory":"memory_suggestions_v1","synthesis":"session_reasoner_v1"})"));
    // Model calls: one each for S3 and S6, one claim extraction for S4, and S2's own.
    EXPECT_EQ(user_prompts("Extract factual claims").size(), 1u);

    latest = call("GET", path(sid, "/improvement-bundle/latest"));
    ASSERT_EQ(latest.status, 200u) << latest.body;
    Json expected = bundle;
    // S8's entry tells how the store went, so it is in the response but not in the stored copy.
    // Without index 8 the two must be equal.
    expected["stage_status"].erase(8);
    EXPECT_EQ(latest.json(), expected);

    // Promoted once as a draft, and not again on a second run.
    EXPECT_EQ(promoted(), 1);
    EXPECT_EQ(text("SELECT n.title FROM note n JOIN insight i ON i.doc_id = n.doc_id WHERE i.tags_json LIKE "
                   "'%session-auto%'"),
              "Ship weekly");
    EXPECT_EQ(text("SELECT status FROM insight WHERE tags_json LIKE '%session-auto%'"), "draft");
    // Another case of the same text has the same signature, so the second run finds the principle
    // already promoted.
    triplet_answer = dump_json(principle_triplet("SHIP WEEKLY"));
    ASSERT_EQ(create(sid).status, 200u);
    EXPECT_EQ(promoted(), 1);
    // Bundles are not deduplicated the way principles are: each run adds a row, and its doc_id is
    // the session's id.
    EXPECT_EQ(count("SELECT COUNT(*) FROM derived_artifact WHERE doc_id = ? AND artifact_type = "
                    "'session_improvement_bundle'",
                    sid),
              2);
}

// With no messages the stages that need the model are skipped and the request still succeeds. The
// context stage is ok and the evidence stage partial.
TEST_F(BundleRoutes, EmptySessionSkipsTheModelStages) {
    const std::string sid = session();
    auto r = create(sid);
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json statuses = r.json()["stage_status"];
    std::vector<std::string> words;
    for (const auto& entry : statuses) words.push_back(entry["status"].get<std::string>());
    EXPECT_EQ(words, (std::vector<std::string>{"ok", "partial", "skipped", "skipped", "skipped", "skipped", "skipped",
                                               "skipped", "ok"}));
    // S7 depends on the insight stage and repeats that stage's reason behind its own prefix, which
    // lets a reader find the cause from the later entry.
    EXPECT_EQ(statuses[7]["error"],
              "Insight stage skipped, principle extraction skipped: No session messages available for insight "
              "extraction");
    EXPECT_EQ(fake.request_count(kChatPath), 0u);
    // An empty session is fine, an unknown one is not.
    EXPECT_EQ(create(new_uuid_v4()).status, 404u);
}

TEST_F(BundleRoutes, AnInternalFailureIsStoredWithoutItsText) {
    const std::string sid = session();
    message(sid, "user", "Something to think about", 1);
    // The reply is not JSON, so the insight stage fails. The other stages go on and the request
    // answers 200 with the failure in its entry.
    triplet_answer = "this is not json at all";
    auto r = create(sid);
    ASSERT_EQ(r.status, 200u) << r.body;
    const Json bundle = r.json();
    EXPECT_EQ(bundle["stage_status"][3],
              Json::parse(R"({"stage":"S3_INSIGHT_TRIPLET","status":"failed",
                              "error":"Internal server error: An internal error occurred"})"));
    // The failure reaches the principle stage with another prefix than a skip has: "unavailable"
    // here, "skipped" for an empty session.
    EXPECT_EQ(bundle["stage_status"][7]["error"],
              "Insight stage unavailable for principle extraction: Internal server error: An internal error occurred");
    const std::string stored =
        *text("SELECT json_payload FROM derived_artifact WHERE doc_id = ? AND artifact_type = "
              "'session_improvement_bundle'",
              sid);
    // Neither the model's reply nor the parser's message may end up in the stored payload.
    EXPECT_EQ(stored.find("not json"), std::string::npos);
    EXPECT_EQ(stored.find("parse"), std::string::npos);
}

TEST_F(BundleRoutes, AFailedStoreIsReportedAndPromotionStillRuns) {
    const std::string sid = session();
    message(sid, "user", "We should ship weekly to learn faster", 1);
    triplet_answer = dump_json(principle_triplet("Ship weekly"));
    // The trigger aborts inserts into derived_artifact and leaves the other tables alone, so
    // storing the bundle fails while promotion can still write its insight.
    exec("CREATE TRIGGER refuse_bundles BEFORE INSERT ON derived_artifact BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto r = create(sid);
    ASSERT_EQ(r.status, 200u) << r.body;
    // The text 'disk full' is replaced by the general sentence, and the caller still receives the
    // whole bundle.
    EXPECT_EQ(r.json()["stage_status"][8],
              Json::parse(R"({"stage":"S8_BUNDLE_FINALIZE","status":"failed",
                              "error":"Internal server error: An internal error occurred"})"));
    // Promotion works from the bundle in hand and does not depend on its stored copy.
    EXPECT_EQ(promoted(), 1);
    EXPECT_EQ(call("GET", path(sid, "/improvement-bundle/latest")).status, 404u);
}

TEST_F(BundleRoutes, PromotionFollowsPreferenceAndSuppression) {
    const std::string sid = session();
    message(sid, "user", "We should ship weekly to learn faster", 1);
    triplet_answer = dump_json(principle_triplet("Ship weekly"));

    // With the preference at 0 the bundle is still built and answered, and just the promotion is
    // left out.
    exec("INSERT INTO user_preference (user_id, auto_promote_session_artifacts) VALUES (?, 0)", account.user_id);
    ASSERT_EQ(create(sid).status, 200u);
    EXPECT_EQ(promoted(), 0);
    // Switched on again so that the next zero can be explained by the suppression rule alone.
    exec("UPDATE user_preference SET auto_promote_session_artifacts = 1 WHERE user_id = ?", account.user_id);

    // The rule holds the signature of the lower-case text and still catches "Ship weekly", because
    // the signature ignores case. It is tied to the account's vault.
    const std::string signature = session_improvement::principle_signature(SessionId(sid), "ship weekly");
    exec("INSERT INTO suppression_rule (rule_id, rule_type, signature_hash, vault_id) VALUES (?, "
         "'session_auto_principle', ?, ?)",
         new_uuid_v4(), signature, account.vault_id);
    ASSERT_EQ(create(sid).status, 200u);
    EXPECT_EQ(promoted(), 0);
    exec("DELETE FROM suppression_rule");
    // With the rule gone, the same session and text are promoted, so the two blocked runs left
    // nothing behind that stands in the way.
    ASSERT_EQ(create(sid).status, 200u);
    EXPECT_EQ(promoted(), 1);
}

// Three requests for one session race to promote the same principle. A check followed by an insert
// without protection could let two of them through.
TEST_F(BundleRoutes, ConcurrentRequestsPromoteOneInsight) {
    const std::string sid = session();
    message(sid, "user", "We should ship weekly to learn faster", 1);
    triplet_answer = dump_json(principle_triplet("Ship weekly"));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and the vector does not
    // move under them. The index is captured by value because the loop goes on changing it.
    std::vector<unsigned> statuses(3);
    for (std::size_t i = 0; i < statuses.size(); ++i)
        threads.emplace_back([&, i] { statuses[i] = create(sid).status; });
    // Joining first makes the results complete and safe to read below.
    for (auto& t : threads) t.join();
    for (unsigned status : statuses) EXPECT_EQ(status, 200u);
    EXPECT_EQ(promoted(), 1);
}

// Drives the route that files a chosen part of a bundle as an insight.
class FileBackRoute : public SessionImprovementFixture {
protected:
    HttpResponse file_back(const std::string& sid, const Json& body) {
        return call("POST", path(sid, "/improvement-bundle/file-back"), body);
    }
    // A body the route accepts, with the members of extra added or put in place of the defaults,
    // so a test states just what it changes.
    static Json body(Json extra = Json::object()) {
        Json b = Json{{"title", "Weekly shipping"}, {"body", "We ship weekly."}, {"kind", "session_synthesis"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) b[it.key()] = *it;
        return b;
    }
};

TEST_F(FileBackRoute, FilesOneTaggedInsight) {
    const std::string sid = session();
    // This tag differs from the route's own tag in case alone. The comparison is exact, so both
    // end up in the list.
    auto r = file_back(sid, body(Json{{"tags", Json::array({"Session-Synthesis"})}}));
    ASSERT_EQ(r.status, 201u) << r.body;
    const Json insight = r.json();
    EXPECT_EQ(testing::members(insight),
              (std::vector<std::string>{"doc_id", "title", "body", "tags", "status", "origin", "source_session_ids",
                                        "source_doc_ids", "evidence_snippets", "created_at", "updated_at"}));
    EXPECT_EQ(insight["tags"], Json::array({"Session-Synthesis", "session-synthesis"}));
    EXPECT_EQ(insight["origin"], "session");
    // Without a status a filed insight is active, whereas a promoted principle starts as a draft.
    EXPECT_EQ(insight["status"], "active");
    EXPECT_EQ(insight["source_session_ids"], Json::array({sid}));
    // The session is itself a document, so its id is listed as a source under both headings.
    EXPECT_EQ(insight["source_doc_ids"], Json::array({sid}));
    EXPECT_EQ(insight["evidence_snippets"], Json::array());

    // The status is trimmed and lower-cased before it is checked, so "  ARCHIVED " is stored as
    // archived.
    Json alias = body(Json{{"status", "  ARCHIVED "}});
    alias.erase("kind");
    // insight_kind is accepted in place of kind, which is removed first so that the alias has to
    // work by itself.
    alias["insight_kind"] = "session_synthesis";
    r = file_back(sid, alias);
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.json()["status"], "archived");
    EXPECT_EQ(r.json()["tags"], Json::array({"session-synthesis"}));
}

// Several cases carry two faults, so the answer shows which check comes first.
TEST_F(FileBackRoute, RefusalsInTheirOrder) {
    const std::string sid = session();
    // Builds the exact body of a 422 answer, so the cases can compare the whole text and not just
    // the status.
    auto unprocessable = [](const std::string& message) {
        return dump_json(Json{{"error", Json{{"code", "UNPROCESSABLE_ENTITY"}, {"message", message}}}});
    };
    struct Case {
        std::string session;
        Json body;
        unsigned status;
        std::string answer;
    };
    const std::string unknown = new_uuid_v4();
    // The title's length is checked before the kind, and the kind before the session is looked up,
    // so an unknown session with a bad kind gives 422. The kind is not trimmed: the leading space
    // refuses it. An empty target_insight_id still counts as given. The status message shows the
    // lower-cased word, "pending" for "Pending".
    const std::vector<Case> cases = {
        {sid, body(Json{{"title", std::string(501, 'x')}, {"kind", "nope"}}), 400,
         bad_request("title exceeds maximum length of 500 characters")},
        {unknown, body(Json{{"kind", " session_synthesis"}}), 422,
         unprocessable("Invalid kind. Only 'session_synthesis' is supported for session file-back")},
        {sid, body(Json{{"suggestion_type", "graph_edge"}}), 422,
         unprocessable("Graph node and edge candidates are already saved to the knowledge graph automatically. Use "
                       "the graph view to edit or remove them.")},
        {sid, body(Json{{"target_insight_id", ""}}), 422,
         unprocessable("Updating an existing insight via session file-back is not supported yet")},
        {unknown, body(), 404, not_found("Session not found: " + unknown)},
        {sid, body(Json{{"status", "Pending"}}), 400, bad_request("Invalid insight status: pending")},
    };
    for (const auto& c : cases) {
        auto r = file_back(c.session, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.body, c.answer) << c.body.dump();
    }
    // 500 characters is the longest title accepted, one less than the refused 501. The suggestion
    // type is matched with its case, so "Graph_node" is not taken for a graph candidate.
    EXPECT_EQ(file_back(sid, body(Json{{"title", std::string(500, 'x')}, {"suggestion_type", "Graph_node"}})).status,
              201u);
    // The one row is from the request just above, so the refused ones wrote nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM insight"), 1);
}

TEST_F(FileBackRoute, ViewersCannotWrite) {
    const std::string sid = session();
    const std::string conflict = new_uuid_v4();
    auto owner = demote_to_viewer();
    // Moves the session into the owner's vault, so that the caller meets it as a viewer there. The
    // role then decides the answers below, not a missing session.
    exec("UPDATE document SET vault_id = ? WHERE doc_id = ?", owner.vault_id, sid);
    EXPECT_EQ(call("POST", path(sid, "/detect-conflicts"), Json{{"scope", "phase3"}}).status, 403u);
    // No conflict has this id, yet the answer is 403 and not 404: the role is checked before the
    // conflict is looked up.
    EXPECT_EQ(call("POST", path(sid, "/conflicts/" + conflict + "/action"), Json{{"action", "dismiss"}}).status, 403u);
    EXPECT_EQ(call("POST", path(sid, "/improvement-bundle")).status, 403u);
    EXPECT_EQ(file_back(sid, body()).status, 403u);
    // Reading stays open to viewers.
    EXPECT_EQ(call("GET", path(sid, "/conflicts")).status, 200u);
    // The refusals come before the model is called, so a viewer cannot cause model calls through
    // these routes.
    EXPECT_EQ(fake.request_count(kChatPath), 0u);
}

}  // namespace
}  // namespace lumeth::session_improvement_test
