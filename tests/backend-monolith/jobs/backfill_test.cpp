// The start-up backfill over fixture tables standing in for sessions, insights, chunks
// and mentions: what it queues, its limits, and what it leaves alone.
#include <gtest/gtest.h>

#include "lumeth/backend/jobs/backfill.h"
#include "job_test_db.h"

namespace lumeth::jobs {
namespace {

using testing::JobTestDb;

// The tests write rows straight into the fixture tables, run the backfill, then check both its
// report and the job table. The constructor adds the tables before the account, and that account's
// vault is the default place for the rows.
class Backfill : public ::testing::Test {
protected:
    Backfill() {
        db.add_fixture_tables();
        account = db.add_account();
    }

    // The ids are pasted into the SQL text and serve as keys, so they must be unique within a test
    // and contain no quote.
    void session(const std::string& id, int user_messages, const std::string& vault, const std::string& status = "ended") {
        db.exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES ('" + id + "', '" + vault +
                "', 'think_session')");
        db.exec("INSERT INTO think_session (doc_id, status) VALUES ('" + id + "', '" + status + "')");
        for (int i = 0; i < user_messages; ++i)
            db.exec("INSERT INTO think_session_message VALUES ('" + id + "-u" + std::to_string(i) + "', '" + id +
                    "', 'user')");
        // One assistant message is always added. The session "five" therefore has six messages in
        // total but five from the user, which would expose a count that ignores the role.
        db.exec("INSERT INTO think_session_message VALUES ('" + id + "-a', '" + id + "', 'assistant')");
    }

    // The defaults describe an insight the backfill takes up: origin system, status draft, no
    // chunks and no mentions. Tests change one of these to make it ineligible.
    void insight(const std::string& id, const std::string& origin = "system", const std::string& status = "draft",
                 const std::string& sessions = "[]") {
        db.exec("INSERT INTO document (doc_id, vault_id) VALUES ('" + id + "', '" + account.vault_id + "')");
        db.exec("INSERT INTO note (doc_id, note_type) VALUES ('" + id + "', 'insight')");
        db.exec("INSERT INTO insight (doc_id, origin, status, source_session_ids_json) VALUES ('" + id + "', '" +
                origin + "', '" + status + "', '" + sessions + "')");
    }

    // A chunk belongs to a version and not directly to the document, so a version row has to link
    // the two.
    void chunk_for(const std::string& doc) {
        db.exec("INSERT INTO document_version VALUES ('" + doc + "-v1', '" + doc + "')");
        db.exec("INSERT INTO chunk VALUES ('" + doc + "-c1', '" + doc + "-v1')");
    }

    // The id is looked up under "data" in the job's payload, and the job must also be filed under
    // the test account's vault to be counted.
    std::int64_t jobs_of(const std::string& type, const std::string& doc_field, const std::string& id) {
        return db.count("SELECT COUNT(*) FROM job WHERE job_type = '" + type + "' AND json_extract(payload, '$.data." +
                        doc_field + "') = '" + id + "' AND vault_id = '" + account.vault_id + "'");
    }

    JobTestDb db;
    JobTestDb::Account account;
};

TEST_F(Backfill, NothingRunsWithoutTheFlag) {
    session("s", 6, account.vault_id);
    insight("i");
    db.exec("UPDATE feature_flag SET enabled = 0");
    EXPECT_FALSE(run_startup_backfill(db.pool()).flag_on);
    // A missing flag row counts as off, the same as a row with enabled = 0. The session and
    // insight above would otherwise both qualify.
    db.exec("DELETE FROM feature_flag");
    EXPECT_FALSE(run_startup_backfill(db.pool()).flag_on);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job"), 0);
}

TEST_F(Backfill, SessionsNeedSixUserMessagesAMemberAndNoCoverage) {
    const auto lonely = db.add_account();
    // Without a member there is no user to put into the session's job, so this vault's session has
    // to be passed over despite its nine messages.
    db.exec("DELETE FROM user_vault WHERE vault_id = '" + lonely.vault_id + "'");
    session("five", 5, account.vault_id);
    session("six", 6, account.vault_id);
    session("open", 9, account.vault_id, "active");
    session("memberless", 9, lonely.vault_id);
    session("covered", 9, account.vault_id);
    // The session counts as covered because this insight names it among its source sessions. Being
    // active, the insight gets no jobs of its own.
    insight("cover", "session", "active", "[\"covered\"]");
    session("queued", 9, account.vault_id);
    db.enqueue(RunSessionCompounding{"queued", account.vault_id, account.user_id}, account.vault_id);
    session("deleted", 9, account.vault_id);
    // A session whose document is marked as deleted is skipped, although its rows are still there.
    db.exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = 'deleted'");

    const auto report = run_startup_backfill(db.pool());
    EXPECT_EQ(report.sessions_queued, 1u);
    EXPECT_EQ(jobs_of("RunSessionCompounding", "session_id", "six"), 1);
    // The payload is compared with the serialized job as a whole, which also checks the vault and
    // the user the backfill filled in.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job WHERE payload = '" +
                       serialize(RunSessionCompounding{"six", account.vault_id, account.user_id}) + "'"),
              1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job WHERE job_type = 'RunSessionCompounding'"), 2);  // six + queued
    // A second start does not queue the pending one again.
    EXPECT_EQ(run_startup_backfill(db.pool()).sessions_queued, 0u);
}

TEST_F(Backfill, AtMostTwentyFiveSessionsPerStart) {
    for (int i = 0; i < 30; ++i) session("s" + std::to_string(i), 6, account.vault_id);
    EXPECT_EQ(run_startup_backfill(db.pool()).sessions_queued, 25u);
    // The 25 sessions queued at the first start are now skipped before the limit applies, so the
    // remaining 5 get their turn and do not wait behind them.
    EXPECT_EQ(run_startup_backfill(db.pool()).sessions_queued, 5u);
}

// The two kinds of work are judged separately: no chunk means IndexNote is missing, and no mention
// means ExtractEntities is missing. "bare" needs both, "chunked" only the second, and "complete"
// neither.
TEST_F(Backfill, DraftSystemInsightsGetTheirMissingWork) {
    insight("bare");
    insight("chunked");
    chunk_for("chunked");
    insight("complete");
    chunk_for("complete");
    db.exec("INSERT INTO entity_mention VALUES ('m1', 'e1', 'complete')");
    insight("manual", "manual");
    insight("active", "system", "active");

    const auto report = run_startup_backfill(db.pool());
    // The report counts insights and not jobs: two insights here lead to three jobs.
    EXPECT_EQ(report.insights_handled, 2u);
    EXPECT_EQ(jobs_of("IndexNote", "doc_id", "bare"), 1);
    EXPECT_EQ(jobs_of("ExtractEntities", "doc_id", "bare"), 1);
    EXPECT_EQ(jobs_of("IndexNote", "doc_id", "chunked"), 0);
    EXPECT_EQ(jobs_of("ExtractEntities", "doc_id", "chunked"), 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job"), 3);
    // IndexNote is queued before ExtractEntities for the same insight.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job a JOIN job b ON a.rowid < b.rowid WHERE a.job_type = 'IndexNote' AND "
                       "b.job_type = 'ExtractEntities' AND json_extract(a.payload, '$.data.doc_id') = 'bare' AND "
                       "json_extract(b.payload, '$.data.doc_id') = 'bare'"),
              1);
}

TEST_F(Backfill, AnInsightIsNotQueuedAgainWhileItsJobIsPendingRunningOrDone) {
    insight("i");
    EXPECT_EQ(run_startup_backfill(db.pool()).insights_handled, 1u);
    EXPECT_EQ(run_startup_backfill(db.pool()).insights_handled, 0u);  // pending
    // There is no WHERE clause, so both jobs of the insight change status together.
    db.exec("UPDATE job SET status = 'running'");
    EXPECT_EQ(run_startup_backfill(db.pool()).insights_handled, 0u);
    db.exec("UPDATE job SET status = 'completed'");  // it found nothing to index or extract
    EXPECT_EQ(run_startup_backfill(db.pool()).insights_handled, 0u);
    // Of the four statuses tried, only failed lets a job be queued again. The IndexNote job stays
    // completed, so this run must queue one ExtractEntities job and no second IndexNote.
    db.exec("UPDATE job SET status = 'failed' WHERE job_type = 'ExtractEntities'");
    const auto report = run_startup_backfill(db.pool());
    EXPECT_EQ(report.insights_handled, 1u);
    EXPECT_EQ(report.index_jobs, 0u);
    EXPECT_EQ(report.extract_jobs, 1u);
}

TEST_F(Backfill, AtMostFiftyInsightsPerStart) {
    for (int i = 0; i < 60; ++i) insight("i" + std::to_string(i));
    const auto report = run_startup_backfill(db.pool());
    EXPECT_EQ(report.insights_handled, 50u);
    // The limit applies to insights, not jobs: 50 insights lacking both kinds of work give 100
    // jobs.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job"), 100);
}

TEST_F(Backfill, MissingTablesEndItQuietly) {
    // Removing this table makes the session step fail. The run must still return a report, and the
    // insight added next would have been queued if the backfill had gone on.
    db.exec("DROP TABLE think_session");
    insight("i");
    const auto report = run_startup_backfill(db.pool());
    EXPECT_TRUE(report.flag_on);
    EXPECT_EQ(report.insights_handled, 0u);  // the session step failed, so the insight step never ran
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job"), 0);
}

}  // namespace
}  // namespace lumeth::jobs
