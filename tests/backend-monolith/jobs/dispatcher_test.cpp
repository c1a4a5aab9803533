// The dispatcher: the arms that work today, the clear failure of arms whose handlers have
// not landed, the membership check of jobs that act for a user, and the follow-up of a
// successful relation verification.
#include <gtest/gtest.h>

#include <set>

#include "lumeth/backend/jobs/handlers/mod.h"
#include "job_test_db.h"

namespace lumeth::jobs {
namespace {

using testing::JobTestDb;

JobRecord record_of(JobType job) {
    JobRecord r;
    r.job_id = "job";
    r.payload = serialize(job);
    r.job_type = std::move(job);
    return r;
}

TEST(JobDispatcher, EveryArmAnswers) {
    JobTestDb db;
    const auto member = db.add_account();
    const auto ctx = db.worker_context();
    const std::string u = member.user_id;
    const std::string v = member.vault_id;
    // Arms whose handlers have landed may succeed or fail on this bare database; none may
    // throw, and each failure has a text to store.
    const JobType jobs[] = {
        IndexNote{"d"},          IndexDocument{"d"},        UpdateDocumentProjectPayload{"d", std::nullopt},
        ExtractEntities{"d"},    VerifyRelations{"d"},      EmbedChunks{"dv"},
        DeleteDocument{"d", v},  ParsePdf{"f", "d"},        ParseDocx{"f", "d"},
        PackageSession{"s"},     TranscribeAudio{"f", "d"}, FetchYouTubeTranscript{"y", "d"},
        ExtractImageText{"f", "d"}, GenerateMemorySuggestions{"s", v}, RunSessionCompounding{"s", v, u},
        ReindexVault{v},         IngestSessionClaims{"s", v, u}, IngestSessionClaimsDelta{"s", v, u},
        GenerateSessionSummary{"s"}, GenerateSessionBrief{"s", v}, MergeSessionGraph{"s", v},
        RefactorGraph{v, u},     IncrementalGraphRefactor{v, std::nullopt}, ScanLocalVault{"c"},
    };
    std::set<std::size_t> covered;
    for (const auto& job : jobs) {
        SCOPED_TRACE(std::string(type_name(job)));
        covered.insert(job.index());
        auto outcome = execute_job(ctx, record_of(job));
        if (!outcome) {
            EXPECT_FALSE(outcome.error().display().empty());
        }
    }
    EXPECT_EQ(covered.size(), kJobTypeCount);
    EXPECT_TRUE(execute_job(ctx, record_of(GenerateMemorySuggestions{"s", v})));
    EXPECT_EQ(handler_not_available("ParsePdf").display(), "Handler not yet available: ParsePdf");
}

TEST(JobDispatcher, JobsActingForAUserRequireMembership) {
    JobTestDb db;
    const auto owner = db.add_account();
    const auto stranger = db.add_account();
    const auto ctx = db.worker_context();
    const std::string expected =
        "Forbidden: User " + stranger.user_id + " is not a member of vault " + owner.vault_id;
    const JobType jobs[] = {
        RunSessionCompounding{"s", owner.vault_id, stranger.user_id},
        IngestSessionClaims{"s", owner.vault_id, stranger.user_id},
        IngestSessionClaimsDelta{"s", owner.vault_id, stranger.user_id},
        RefactorGraph{owner.vault_id, stranger.user_id},
    };
    for (const auto& job : jobs) {
        auto outcome = execute_job(ctx, record_of(job));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().display(), expected) << type_name(job);
    }
}

TEST(JobDispatcher, VerifiedRelationsQueueTheGraphRefactorOfTheirDocument) {
    JobTestDb db;
    const auto ctx = db.worker_context();
    // Without the document table the follow-up stays silent.
    verify_relations_follow_up(ctx, "d1");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job"), 0);

    db.add_fixture_tables();
    const auto a = db.add_account();
    db.exec("INSERT INTO document (doc_id, vault_id) VALUES ('d1', '" + a.vault_id + "'), ('gone', '" + a.vault_id +
            "'), ('no-vault', NULL)");
    db.exec("UPDATE document SET deleted_at = datetime('now') WHERE doc_id = 'gone'");
    for (const char* doc : {"gone", "no-vault", "unknown"}) verify_relations_follow_up(ctx, doc);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM job"), 0);

    verify_relations_follow_up(ctx, "d1");
    const std::string payload = serialize(IncrementalGraphRefactor{a.vault_id, "d1"});
    const std::string queued = "SELECT COUNT(*) FROM job WHERE job_type = 'IncrementalGraphRefactor' AND payload = '" +
                               payload + "' AND vault_id = '" + a.vault_id + "' AND sort_key = 0";
    EXPECT_EQ(db.count(queued + " AND status = 'pending'"), 1);
    // While that refactor waits, another verified document of the vault queues none; once
    // it has run, the next one does.
    verify_relations_follow_up(ctx, "d1");
    EXPECT_EQ(db.count(queued), 1);
    db.exec("UPDATE job SET status = 'completed'");
    verify_relations_follow_up(ctx, "d1");
    EXPECT_EQ(db.count(queued), 2);

    // When the verification handler itself fails, its arm queues nothing.
    db.exec("UPDATE job SET status = 'completed'");
    if (!execute_job(ctx, record_of(VerifyRelations{"d1"}))) {
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM job"), 2);
    }
}

}  // namespace
}  // namespace lumeth::jobs
