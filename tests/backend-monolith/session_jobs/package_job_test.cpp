// The session packaging job: the markdown export, kept once per session, and the
// follow-up jobs it queues with it (compounding only behind its flag).
#include "fixture.h"

namespace lumeth::session_jobs_test {
namespace {

// The tests run the job directly and then look at two results: the export rows of the session and
// the jobs waiting in the `job` table. Queued jobs are only counted here, not run.
class PackageJob : public SessionJobsFixture {
protected:
    std::string run(const std::string& session_id) const { return run_job(jobs::PackageSession{session_id}); }
    // Some job payloads name the session as `doc_id` and others as `session_id`, so either match
    // counts. Jobs of any status are included.
    std::int64_t queued(const std::string& type, const std::string& session_id) const {
        return count(
            "SELECT COUNT(*) FROM job WHERE job_type = ? AND (json_extract(payload, '$.data.doc_id') = ? OR "
            "json_extract(payload, '$.data.session_id') = ?)",
            type, session_id, session_id);
    }
    // Reads one row per query, oldest first, raising the offset until no text comes back. A
    // session without exports gives an empty list.
    std::vector<std::string> exports(const std::string& session_id) const {
        std::vector<std::string> out;
        for (std::int64_t i = 0;; ++i) {
            auto payload = text(
                "SELECT json_payload FROM derived_artifact WHERE doc_id = ? AND artifact_type = 'session_export' "
                "ORDER BY created_at LIMIT 1 OFFSET ?",
                session_id, i);
            if (!payload) break;
            out.push_back(*payload);
        }
        return out;
    }
};

TEST_F(PackageJob, TheSessionIsExportedOnceAndItsFollowUpsQueued) {
    const auto s = session();
    // Without a purpose the export must print "Not specified" rather than an empty field.
    exec("UPDATE think_session SET purpose = NULL WHERE doc_id = ?", s);
    message(s, "user", "Growth needs a team", 0);
    // A system message has no heading of its own: the transcript below shows it under "Assistant".
    // The last argument sets the message's second, so 1 becomes 00:00:01.
    message(s, "system", "Be brief", 1);
    ASSERT_EQ(run(s), "");
    ASSERT_EQ(run(s), "") << "a retry replaces the export";
    const auto rows = exports(s);
    ASSERT_EQ(rows.size(), 1u);
    auto payload = parse_json(rows[0]);
    ASSERT_TRUE(payload);
    // The raw text is checked as well as the parsed value, because parsing would hide the order of
    // the keys.
    EXPECT_TRUE(rows[0].starts_with(R"({"content":)")) << "members in ascending key order";
    EXPECT_EQ((*payload)["format"], "markdown");
    const std::string content = (*payload)["content"];
    // The compared prefix stops at "Started", as that time differs from run to run.
    EXPECT_TRUE(content.starts_with("# Launch\n\n**Purpose**: Not specified\n**Status**: ended\n**Started**: "))
        << content;
    EXPECT_NE(content.find("---\n\n## Transcript\n\n### You (2026-01-01T00:00:00+00:00)\n\nGrowth needs a team\n\n"
                           "### Assistant (2026-01-01T00:00:01+00:00)\n\nBe brief\n\n"),
              std::string::npos)
        << content;
    // The job ran twice, and each run queued its own follow-ups: two of each type, although only
    // one export remains.
    for (const char* type : {"IndexDocument", "ExtractEntities", "IngestSessionClaims", "RunSessionCompounding"})
        EXPECT_EQ(queued(type, s), 2) << type;
}

TEST_F(PackageJob, CompoundingWaitsForItsFlagAndADeletedSessionIsLeftAlone) {
    // Only compounding depends on this flag; the claims job is still queued once below.
    exec("UPDATE feature_flag SET enabled = 0 WHERE flag_id = 'session_compounding_enabled'");
    const auto s = session();
    ASSERT_EQ(run(s), "");
    EXPECT_EQ(queued("IngestSessionClaims", s), 1);
    EXPECT_EQ(queued("RunSessionCompounding", s), 0);
    const auto gone = session();
    // Deletion is a timestamp on the document row, which stays in place. The job must end without
    // an error, so it is not retried, and write no export and queue no indexing.
    exec("UPDATE document SET deleted_at = '2026-01-02T00:00:00+00:00' WHERE doc_id = ?", gone);
    ASSERT_EQ(run(gone), "");
    EXPECT_TRUE(exports(gone).empty());
    EXPECT_EQ(queued("IndexDocument", gone), 0);
}

}  // namespace
}  // namespace lumeth::session_jobs_test
