// The queue store on a real database file: enqueue (on the pool and inside a caller's
// transaction), the reader of one row, and the document-vault lookup.
#include <gtest/gtest.h>

#include <regex>

#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/documents.h"
#include "job_test_db.h"

namespace lumeth::jobs {
namespace {

using testing::JobTestDb;

// Exercises the job table through both ways in and both ways out. Jobs are inserted by the test
// database's enqueue or, inside a transaction the caller holds, by enqueue_job_in_tx. They are
// read back raw with db.row, which shows the stored columns, or with get_job_row, which decodes
// the payload and then the status and can fail on either. A last test covers the lookup from a
// document to its vault.
TEST(JobQueue, EnqueueWritesAPendingRowWithDefaults) {
    JobTestDb db;
    const auto account = db.add_account();
    const std::string id = db.enqueue(IndexNote{"doc-1"}, account.vault_id);
    // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and
    // the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    const auto row = db.row(id);
    EXPECT_EQ(row.job_type, "IndexNote");
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.payload, R"({"type":"IndexNote","data":{"doc_id":"doc-1"}})");
    EXPECT_EQ(row.retry_count, 0);
    EXPECT_EQ(row.max_retries, 3);
    EXPECT_EQ(row.sort_key, "0");
    EXPECT_FALSE(row.not_before_ts);
    EXPECT_FALSE(row.result || row.error_message || row.started_at || row.completed_at);
    EXPECT_TRUE(std::regex_match(row.created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_EQ(row.vault_id, account.vault_id);
}

TEST(JobQueue, NeverDeduplicatesAndAllowsNoVault) {
    JobTestDb db;
    const std::string a = db.enqueue(ReindexVault{"v"}, std::nullopt);
    // The insert takes an identical job a second time and gives it its own id. Whoever wants one
    // job at a time must look for an open one first, and that search by payload text works because
    // serialize gives the same bytes for equal values.
    const std::string b = db.enqueue(ReindexVault{"v"}, std::nullopt);
    EXPECT_NE(a, b);
    EXPECT_EQ(db.row(a).payload, db.row(b).payload);
    EXPECT_FALSE(db.row(a).vault_id);
    // The duplicate check callers run finds the stored text byte for byte.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job WHERE job_type = 'ReindexVault' AND payload = '" +
                       serialize(ReindexVault{"v"}) + "' AND status IN ('pending', 'running')"),
              2);
}

TEST(JobQueue, JobTypeColumnMatchesThePayloadTagForEveryVariant) {
    JobTestDb db;
    for (std::size_t i = 0; i < kJobTypeCount; ++i) {
        // The index is known only at run time, but in_place_index needs it at compile time. The
        // fold therefore names each index and assigns just where it equals i; the trailing 0 gives
        // both branches of the conditional the same type. With i = 2, one term builds the third
        // variant with default fields and the others do nothing.
        JobType job = [&]<std::size_t... I>(std::index_sequence<I...>) {
            JobType out;
            ((i == I ? (out = JobType(std::in_place_index<I>), 0) : 0), ...);
            return out;
        }(std::make_index_sequence<kJobTypeCount>{});
        const auto row = db.row(db.enqueue(job, std::nullopt));
        EXPECT_EQ(row.job_type, job_type_names()[i]);
        // The rows of earlier rounds are still in the table, so a count of 1 also shows that no
        // two variants share a tag.
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM job WHERE json_extract(payload, '$.type') = '" + row.job_type + "'"), 1);
    }
}

TEST(JobQueue, EnqueueInTransactionCommitsAndRollsBackWithTheCaller) {
    JobTestDb db;
    const auto account = db.add_account();
    std::string kept;
    std::string dropped;
    {
        auto conn = db.pool().acquire();
        ASSERT_TRUE(conn);
        {
            // The inner scope ends this transaction before the next one begins on the same
            // connection; SQLite does not nest BEGIN.
            auto tx = (*conn)->begin_immediate();
            ASSERT_TRUE(tx);
            auto id = enqueue_job_in_tx(*tx, IndexDocument{"d"}, account.vault_id);
            ASSERT_TRUE(id);
            kept = *id;
            ASSERT_TRUE(tx->commit());
        }
        {
            auto tx = (*conn)->begin_immediate();
            ASSERT_TRUE(tx);
            auto id = enqueue_job_in_tx(*tx, IndexDocument{"d"}, account.vault_id);
            ASSERT_TRUE(id);
            // The id is handed out before the outcome of the transaction is known. Here it names a
            // row that will not exist after the rollback.
            dropped = *id;
            // A failing insert leaves the caller's transaction open.
            auto bad = enqueue_job_in_tx(*tx, IndexDocument{"d"}, std::string("no-such-vault"));
            ASSERT_FALSE(bad);
            // Searching backwards from position 0 can match at the very start only, so this is a
            // prefix test that leaves the database's own wording open.
            EXPECT_EQ(bad.error().message().rfind("Failed to enqueue job: ", 0), 0u);
            EXPECT_TRUE((*conn)->in_transaction());
        }  // rolled back
    }
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job WHERE job_id = '" + kept + "'"), 1);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job WHERE job_id = '" + dropped + "'"), 0);
}

TEST(JobQueue, ReadingOneRow) {
    JobTestDb db;
    const auto account = db.add_account();
    const std::string id = db.enqueue(UpdateDocumentProjectPayload{"d", std::nullopt}, account.vault_id);

    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // there is a row. An unknown id is a successful read of nothing.
    auto missing = get_job_row(db.pool(), "nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    auto found = get_job_row(db.pool(), id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->job_id, id);
    EXPECT_EQ((*found)->status, JobStatus::Pending);
    EXPECT_FALSE(std::get<UpdateDocumentProjectPayload>((*found)->job_type).project_id);
    EXPECT_EQ((*found)->vault_id, account.vault_id);

    // Status text in another letter case, and outside the five words (written around the
    // table's check).
    db.exec("PRAGMA ignore_check_constraints = ON; UPDATE job SET status = 'RuNNing' WHERE job_id = '" + id + "';");
    EXPECT_EQ((*get_job_row(db.pool(), id))->status, JobStatus::Running);
    db.exec("PRAGMA ignore_check_constraints = ON; UPDATE job SET status = 'Done' WHERE job_id = '" + id + "';");
    auto unknown = get_job_row(db.pool(), id);
    // A status outside the known words is an error, not an empty result, so a damaged row cannot
    // be taken for a missing one.
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), AppError::Kind::Internal);
    EXPECT_EQ(unknown.error().message(), "Unknown job status: Done");

    // The payload is decoded before the status is looked at.
    db.exec("UPDATE job SET payload = '{\"type\":\"Nope\",\"data\":{}}' WHERE job_id = '" + id + "'");
    // The status is still 'Done' from the step above, so the row now has two faults, and the
    // message shows which one is met first.
    auto broken = get_job_row(db.pool(), id);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("Failed to parse job payload: unknown variant `Nope`", 0), 0u);
}

TEST(JobQueue, StatusWords) {
    struct Case {
        std::string text;
        std::optional<JobStatus> status;
    };
    // Letter case is ignored, but the rest must match exactly: a leading blank, the spelling with
    // one l and the empty text give no status.
    const Case cases[] = {{"pending", JobStatus::Pending},   {"RUNNING", JobStatus::Running},
                          {"Completed", JobStatus::Completed}, {"failed", JobStatus::Failed},
                          {"cancelled", JobStatus::Cancelled}, {"canceled", std::nullopt},
                          {"", std::nullopt},                 {" pending", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_job_status(c.text), c.status) << c.text;
}

TEST(JobQueue, DocumentVaultLookup) {
    JobTestDb db;
    db.add_fixture_tables();
    const auto account = db.add_account();
    db.exec("INSERT INTO document (doc_id, vault_id) VALUES ('live', '" + account.vault_id + "'), ('gone', '" +
            account.vault_id + "'), ('orphan', NULL)");
    db.exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = 'gone'");
    // The lookup itself succeeds in all four cases. A soft-deleted document, one without a vault
    // and an id without a row all give the same empty answer, so a caller cannot tell them apart.
    EXPECT_EQ(*documents::live_document_vault(db.pool(), "live"), account.vault_id);
    EXPECT_FALSE(*documents::live_document_vault(db.pool(), "gone"));
    EXPECT_FALSE(*documents::live_document_vault(db.pool(), "orphan"));
    EXPECT_FALSE(*documents::live_document_vault(db.pool(), "unknown"));
}

}  // namespace
}  // namespace lumeth::jobs
