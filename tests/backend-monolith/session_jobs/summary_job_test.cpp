// The session summary job: which sessions it leaves alone, skips or summarises, the two
// status columns it moves, the triplet and the synthesis insight that follow, and the
// status a failed generation leaves for the retry.
#include "fixture.h"

namespace lumeth::session_jobs_test {
namespace {

class SummaryJob : public SessionJobsFixture {
protected:
    std::string run(const std::string& session_id) const { return run_job(jobs::GenerateSessionSummary{session_id}); }
    std::int64_t synthesis_insights() const {
        return count(
            "SELECT COUNT(*) FROM insight i JOIN document d ON d.doc_id = i.doc_id WHERE d.vault_id = ? AND "
            "d.deleted_at IS NULL",
            account.vault_id);
    }
};

TEST_F(SummaryJob, SessionsThatNeedNoModelCall) {
    EXPECT_EQ(run("missing"), "Session not found: missing");
    // Not ended: nothing changes.
    for (const char* status : {"active", "paused"}) {
        const auto s = session(status);
        conversation(s, 3);
        EXPECT_EQ(run(s), "");
        EXPECT_EQ(statuses(s), "null/null") << status;
    }
    // A stored summary that reads: done, insight cleared, even without messages.
    const auto stored = session();
    exec("UPDATE think_session SET output_summary = 'Done.', summary_json = ?, summary_status = 'pending', "
         "insight_status = 'pending' WHERE doc_id = ?",
         kSummaryAnswer, stored);
    EXPECT_EQ(run(stored), "");
    EXPECT_EQ(statuses(stored), "done/null");
    // Two user messages and only white space as summary text: skipped.
    const auto short_one = session();
    conversation(short_one, 2);
    exec("UPDATE think_session SET output_summary = ' \n ' WHERE doc_id = ?", short_one);
    EXPECT_EQ(run(short_one), "");
    EXPECT_EQ(statuses(short_one), "skipped/skipped");
    EXPECT_EQ(llm_calls(), 0u);
}

TEST_F(SummaryJob, AnEndedSessionIsSummarisedAndItsSynthesisFiled) {
    const auto s = session();
    conversation(s, 3);
    ASSERT_EQ(run(s), "");
    EXPECT_EQ(statuses(s), "done/done");
    EXPECT_NE(session_column(s, "output_summary").value_or("").find("Growth needs a team"), std::string::npos);
    auto json = parse_json(session_column(s, "summary_json").value_or(""));
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["decisions"], Json::array({"Hire"}));
    EXPECT_TRUE(session_column(s, "summary_provider").has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_insight_triplet WHERE session_id = ?", s), 1);
    EXPECT_EQ(synthesis_insights(), 1);
    // A retry finds the summary stored and makes no model call.
    const auto calls = llm_calls();
    ASSERT_EQ(run(s), "");
    EXPECT_EQ(statuses(s), "done/null");
    EXPECT_EQ(llm_calls(), calls);
}

TEST_F(SummaryJob, SummaryTextWithoutJsonIsSummarisedAgainAndTheSwitchKeepsTheInsight) {
    exec("INSERT INTO user_preference (user_id, auto_promote_session_artifacts) VALUES (?, 0)", account.user_id);
    const auto s = session();
    conversation(s, 1);
    exec("UPDATE think_session SET output_summary = 'Typed at the end' WHERE doc_id = ?", s);
    ASSERT_EQ(run(s), "");
    EXPECT_EQ(statuses(s), "done/done");
    EXPECT_EQ(synthesis_insights(), 0);
}

TEST_F(SummaryJob, FailuresLeaveTheirStatuses) {
    const auto s = session();
    conversation(s, 3);
    // The triplet fails: the summary stands and the job completes.
    triplet_status = 400;
    ASSERT_EQ(run(s), "");
    EXPECT_EQ(statuses(s), "done/failed");
    // The summariser fails: the status goes back to pending for the retry.
    const auto t = session();
    conversation(t, 3);
    summary_status = 503;
    EXPECT_NE(run(t), "");
    EXPECT_EQ(session_column(t, "summary_status"), "pending");
    EXPECT_FALSE(session_column(t, "output_summary"));
}

}  // namespace
}  // namespace lumeth::session_jobs_test
