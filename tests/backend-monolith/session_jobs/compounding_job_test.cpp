// Session compounding: when a bundle earns a synthesis note, the note's body and evidence,
// one note under two concurrent runs, and the job's early exits.
#include <thread>

#include "fixture.h"
#include "lumeth/backend/services/session_compounding/synthesis.h"

namespace lumeth::session_jobs_test {
namespace {

namespace sc = session_compounding;

// Checks the rule that decides whether a session earns a synthesis note, the text built for it,
// and that concurrent runs file it once. This bundle passes the rule; the tests copy it and spoil
// one part at a time, or file it directly against the server's database. The job itself is run
// only for its early exits.
session_improvement::ImprovementBundle good_bundle() {
    session_improvement::ImprovementBundle bundle;
    bundle.stage_status = {{"S2_REASONING_SYNTHESIS", "partial", std::nullopt}, {"S3_INSIGHT_TRIPLET", "ok", std::nullopt}};
    bundle.synthesis_result.summary = "  Grow with a small team.  ";
    session_insights::SessionTripletItem item;
    item.text = " Hiring is possible ";
    bundle.insight_triplet.assumptions = {item};
    item.text = "Post the role";
    bundle.insight_triplet.next_steps = {item};
    // Four references but two distinct sources: the blank id is dropped and the second n1 is a
    // repeat, which leaves n1 and s1 in order of first appearance.
    bundle.evidence_references = {{"note", "n1", std::nullopt, "v1", "snippet"},
                                  {"note", " ", std::nullopt, std::nullopt, "blank"},
                                  {"source", "s1", "c1", std::nullopt, "other"},
                                  {"note", "n1", std::nullopt, std::nullopt, "again"}};
    return bundle;
}

TEST(SessionSynthesisNote, RuleBodyAndEvidence) {
    auto bundle = good_bundle();
    EXPECT_TRUE(sc::synthesis_note_allowed(bundle));
    // Summary and items are trimmed, the two filled triplet lists become the two bullet sections,
    // and the text has no final newline.
    EXPECT_EQ(sc::build_synthesis_markdown(bundle),
              "## Synthesis Summary\n\nGrow with a small team.\n\n## Assumptions\n\n- Hiring is possible\n\n"
              "## Next Steps\n\n- Post the role");
    EXPECT_EQ(sc::distinct_evidence_source_ids(bundle.evidence_references), (std::vector<std::string>{"n1", "s1"}));
    // An absent chunk id is written as null rather than left out.
    EXPECT_EQ(sc::evidence_refs_to_json({bundle.evidence_references[0]}),
              R"([{"chunk_id":null,"doc_version_id":"v1","role":"evidence","snippet_text":"snippet",)"
              R"("source_id":"n1","source_type":"note"}])");
    EXPECT_EQ(sc::evidence_refs_to_json({}), "[]");
    auto failed = bundle;
    // Replaces "partial", which the rule accepts.
    failed.stage_status[0].status = "failed";
    EXPECT_FALSE(sc::synthesis_note_allowed(failed));
    auto blank = bundle;
    blank.synthesis_result.summary = " \n";
    EXPECT_FALSE(sc::synthesis_note_allowed(blank));
    auto conflicted = bundle;
    // Three conflicts refuse the note; two, tried next, still allow it.
    conflicted.conflict_findings.resize(3);
    EXPECT_FALSE(sc::synthesis_note_allowed(conflicted));
    conflicted.conflict_findings.resize(2);
    EXPECT_TRUE(sc::synthesis_note_allowed(conflicted));
}

class CompoundingJob : public SessionJobsFixture {
protected:
    // Finds the session id inside the JSON text of insight's source list, so a note counts
    // whatever else that list holds.
    std::int64_t synthesis_notes(const std::string& session_id) const {
        return count(
            "SELECT COUNT(*) FROM insight i JOIN document d ON d.doc_id = i.doc_id WHERE d.vault_id = ? AND "
            "i.origin = 'system' AND i.source_session_ids_json LIKE ?",
            account.vault_id, "%" + session_id + "%");
    }
};

TEST_F(CompoundingJob, TwoConcurrentRunsFileOneNote) {
    const auto s = session();
    const auto bundle = good_bundle();
    std::atomic<int> filed = 0;
    std::vector<std::thread> runs;
    for (int i = 0; i < 2; ++i)
        runs.emplace_back([&] {
            // A result that holds false means the call succeeded without filing, so only the run
            // that really wrote the note is counted. Both threads capture the locals by reference
            // and must be joined before these go out of scope.
            auto r = sc::file_session_synthesis(*server.state().db, VaultId(account.vault_id), SessionId(s), "Launch",
                                                bundle);
            if (r && *r) ++filed;
        });
    for (auto& t : runs) t.join();
    EXPECT_EQ(filed.load(), 1);
    EXPECT_EQ(synthesis_notes(s), 1);
    // An id that only contains the session id is not the session.
    const auto other = session();
    // Same vault and same bundle, yet a new session gets its own note: the limit of one applies
    // per session.
    EXPECT_TRUE(*sc::file_session_synthesis(*server.state().db, VaultId(account.vault_id), SessionId(other), "Other",
                                            bundle));
}

TEST_F(CompoundingJob, TheJobWaitsForItsFlagAndEnoughMessages) {
    const auto s = session();
    // Five user messages are too few. The six added later make eleven, so the second run is
    // stopped by the cleared flag and not by the count.
    conversation(s, 5);
    EXPECT_EQ(run_job(jobs::RunSessionCompounding{s, account.vault_id, account.user_id}), "");
    exec("UPDATE feature_flag SET enabled = 0 WHERE flag_id = 'session_compounding_enabled'");
    conversation(s, 6);
    EXPECT_EQ(run_job(jobs::RunSessionCompounding{s, account.vault_id, account.user_id}), "");
    // The request log is not cleared in between, so this covers both runs.
    EXPECT_EQ(llm_calls(), 0u);
    EXPECT_EQ(synthesis_notes(s), 0);
}

}  // namespace
}  // namespace lumeth::session_jobs_test
