// The processing pipeline on its own (a table of job sets and the summary each gives),
// and GET /api/v1/sources/:source_id over real HTTP with job rows written into the table:
// the newest job per type, the vault's averages, other vaults' and other sources' jobs,
// the whole text, and the sources that are not found.
#include "backend-monolith/sources/sources_fixture.h"
#include "lumeth/backend/services/source_pipeline.h"

namespace lumeth::sources_test {
namespace {

using sources::PipelineStep;
using sources::SourceJobs;

// Tests how a source's progress is summed up from its jobs, first by calling the builder with
// chosen values, then by seeding rows and reading the route. In the first part the time is passed
// in, and this fixed moment in milliseconds stands for now, so waits and estimates come out to an
// exact figure. In the second part the server itself picks the newest job per type and averages
// the finished ones, so the rows must be seeded before the source is fetched.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Builds a job with no error and 0 of 3 retries used. The optional time is on the same millisecond
// clock as kNow and is left empty when the job has no start time to wait for.
PipelineStep step(const std::string& type, const std::string& status, std::optional<std::int64_t> not_before = {}) {
    return {"job-" + type, type, status, std::nullopt, 0, 3, not_before};
}

TEST(SourcePipeline, SummarisesTheNewestJobOfEachStep) {
    struct Case {
        const char* label;
        std::optional<std::string> status, error;
        std::vector<PipelineStep> jobs;
        sources::JobDurationAverages averages;
        // expected
        std::string state;
        // Empty when no step has failed, is running or is pending.
        std::optional<std::string> stage;
        std::int32_t completed, total;
        // Empty, not 0, when no step is running or pending.
        std::optional<std::int64_t> eta;
    };
    // A failed step is the stage before a running one, and a running one before a pending one. The
    // estimate adds up running and pending steps: IndexDocument's default of 18,000 ms and
    // ExtractEntities' 70,000 give the 88,000. A start time 10,000 ms ahead is added to 18,000 for
    // 28,000. With ParseDocx averaging 1,000, the sum is 1,000 + 18,000 = 19,000. A failed step
    // adds nothing, so the 45,000 is VerifyRelations alone.
    const Case cases[] = {
        {"nothing at all", std::nullopt, std::nullopt, {}, {}, "ready", std::nullopt, 0, 0, std::nullopt},
        {"failed in capitals with blanks", " FAILED ", std::nullopt, {}, {}, "attention", std::nullopt, 0, 0, std::nullopt},
        {"queued", "queued", std::nullopt, {}, {}, "processing", std::nullopt, 0, 0, std::nullopt},
        {"INDEXING", "INDEXING", std::nullopt, {}, {}, "processing", std::nullopt, 0, 0, std::nullopt},
        {"completed", "completed", std::nullopt, {}, {}, "ready", std::nullopt, 0, 0, std::nullopt},
        {"no_captions", "no_captions", std::nullopt, {}, {}, "ready", std::nullopt, 0, 0, std::nullopt},
        {"a blank error does not force attention", "completed", "   ", {}, {}, "ready", std::nullopt, 0, 0, std::nullopt},
        {"an error does", "completed", "boom", {}, {}, "attention", std::nullopt, 0, 0, std::nullopt},
        {"with jobs the status is not read", "extraction_failed", " ",
         {step("ParsePdf", "completed"), step("IndexDocument", "completed")}, {}, "ready", std::nullopt, 2, 2,
         std::nullopt},
        {"with jobs an error still draws attention", "completed", "bad",
         {step("IndexDocument", "completed")}, {}, "attention", std::nullopt, 1, 1, std::nullopt},
        {"running and pending add their defaults", std::nullopt, std::nullopt,
         {step("ExtractEntities", "pending"), step("IndexDocument", "running")}, {}, "processing", "IndexDocument", 0, 2,
         88'000},
        {"a pending step waits for its not-before time", std::nullopt, std::nullopt,
         {step("IndexDocument", "pending", kNow + 10'000)}, {}, "processing", "IndexDocument", 0, 1, 28'000},
        {"a not-before time in the past adds nothing", std::nullopt, std::nullopt,
         {step("IndexDocument", "pending", kNow - 10'000)}, {}, "processing", "IndexDocument", 0, 1, 18'000},
        {"a failure beside a running step", std::nullopt, std::nullopt,
         {step("VerifyRelations", "running"), step("ExtractEntities", "failed")}, {}, "attention", "ExtractEntities", 0,
         2, 45'000},
        {"statuses are trimmed and folded; running wins over pending as the stage", std::nullopt, std::nullopt,
         {step("ParseDocx", " Pending "), step("IndexDocument", "RUNNING")}, {{"ParseDocx", 1'000}}, "processing",
         "IndexDocument", 0, 2, 19'000},
        {"the vault's average replaces the default", std::nullopt, std::nullopt, {step("ParsePdf", "running")},
         {{"ParsePdf", 3'500}}, "processing", "ParsePdf", 0, 1, 3'500},
        {"steps come in pipeline order", std::nullopt, std::nullopt,
         {step("VerifyRelations", "cancelled"), step("ParsePdf", "failed")}, {}, "attention", "ParsePdf", 0, 2,
         std::nullopt},
        {"an unknown status changes nothing", std::nullopt, std::nullopt, {step("IndexDocument", "paused")}, {},
         "ready", std::nullopt, 0, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SourceJobs jobs;
        // The map is keyed by job type, so emplace would drop a second job of the same type. No
        // row has two, and the step count checked below relies on that.
        for (const auto& j : c.jobs) jobs.emplace(j.job_type, j);
        // A row without jobs passes a null pointer rather than an empty map, and those are the
        // rows in which the source's status decides.
        const auto p = sources::build_source_pipeline(c.status, c.error, c.jobs.empty() ? nullptr : &jobs, c.averages, kNow);
        EXPECT_EQ(p.state, c.state);
        EXPECT_EQ(p.stage, c.stage);
        EXPECT_EQ(p.completed_steps, c.completed);
        EXPECT_EQ(p.total_steps, c.total);
        EXPECT_EQ(p.eta_ms, c.eta);
        ASSERT_EQ(p.steps.size(), c.jobs.size());
        // Starts at 1 because each step is compared with the one before it; a list of none or one
        // passes without a comparison.
        for (std::size_t i = 1; i < p.steps.size(); ++i) {
            // Turns a type into its place in the pipeline table. An unknown type gets the table's
            // size and so sorts after the known ones.
            auto order = [](const std::string& type) {
                for (std::size_t k = 0; k < sources::kPipelineJobTypes.size(); ++k)
                    if (sources::kPipelineJobTypes[k].name == type) return k;
                return sources::kPipelineJobTypes.size();
            };
            // Strictly less, so a type that appears twice fails as well as a wrong order.
            EXPECT_LT(order(p.steps[i - 1].job_type), order(p.steps[i].job_type));
        }
    }
}

TEST(SourcePipeline, OnlyRunningAndPendingStepsNeedAverages) {
    sources::PipelineJobs jobs;
    jobs["a"].emplace("IndexDocument", step("IndexDocument", "completed"));
    jobs["a"].emplace("ExtractEntities", step("ExtractEntities", "failed"));
    // Completed and failed steps add nothing to an estimate, so source a alone asks for no
    // average.
    EXPECT_TRUE(sources::estimated_job_types(jobs).empty());
    jobs["b"].emplace("IndexDocument", step("IndexDocument", " Pending "));
    jobs["c"].emplace("ParsePdf", step("ParsePdf", "RUNNING"));
    // The types of several sources are merged in pipeline order, not in the order of the sources:
    // ParsePdf from c comes before IndexDocument from b. Statuses are trimmed and folded here too.
    EXPECT_EQ(sources::estimated_job_types(jobs), (std::vector<std::string_view>{"ParsePdf", "IndexDocument"}));
}

class Detail : public SourcesFixture {
protected:
    // The status is checked without stopping, since a fatal ASSERT can't be used in a function
    // that returns a value.
    Json detail(const std::string& id) const {
        auto r = call("GET", "/api/v1/sources/" + id);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
};

TEST_F(Detail, AnswersTheSourceWithItsNewestJobs) {
    // The source has two versions, and the preview must be the later one in full, all 20,000
    // characters.
    const std::string id = seed({.title = "Paper", .mime_type = "application/pdf", .extraction_status = "queued",
                                 .versions = {"first", std::string(20'000, 'x')}});
    // An older failed attempt and the newer pending one: only the newer is a step.
    seed_job(id, {.type = "ParsePdf", .status = "failed", .created_at = "2024-01-01 10:00:00", .error_message = "no"});
    // Both attempts carry the same created_at, so the time alone can't pick the newer; the row
    // seeded second has to win. If the failed one won, the state would be attention instead of
    // processing.
    const std::string newer = seed_job(id, {.type = "ParsePdf", .status = "pending", .created_at = "2024-01-01 10:00:00"});
    // Never steps: another vault's job, another source's, and an image job.
    const auto other = server.create_account();
    // This row names the same source but another vault. Were it counted, IndexDocument would be a
    // second step and, as the running one, would take the stage from ParsePdf.
    seed_job(id, {.type = "IndexDocument", .status = "running", .vault_id = other.vault_id});
    seed_job(seed({.title = "other"}), {.type = "IndexDocument", .status = "running"});
    seed_job(id, {.type = "ExtractImageText", .status = "running"});

    const Json item = detail(id);
    EXPECT_EQ(item["content_preview"].get<std::string>().size(), 20'000u);
    const Json& p = item["pipeline"];
    EXPECT_EQ(members(p), (std::vector<std::string>{"state", "stage", "completed_steps", "total_steps", "eta_ms", "steps"}));
    EXPECT_EQ(p["state"], "processing");
    EXPECT_EQ(p["stage"], "ParsePdf");
    ASSERT_EQ(p["steps"].size(), 1u);
    EXPECT_EQ(p["steps"][0]["job_id"], newer);
    EXPECT_EQ(members(p["steps"][0]), (std::vector<std::string>{"job_id", "job_type", "status", "error_message",
                                                               "retry_count", "max_retries", "not_before_ts"}));
    // No ParsePdf job has completed in this vault, so the pending step takes its default of 25,000
    // ms.
    EXPECT_EQ(p["eta_ms"], 25'000);
}

TEST_F(Detail, EstimatesFromTheVaultsCompletedJobs) {
    const std::string id = seed({.title = "Paper"});
    seed_job(id, {.type = "ParsePdf", .status = "running"});
    // Whole-second durations of 3 s and 4 s average to 3500 ms.
    seed_job(seed({}), {.type = "ParsePdf", .status = "completed", .started_at = "2024-01-01 10:00:00",
                        .completed_at = "2024-01-01 10:00:03"});
    seed_job(seed({}), {.type = "ParsePdf", .status = "completed", .started_at = "2024-01-01 11:00:00",
                        .completed_at = "2024-01-01 11:00:04"});
    EXPECT_EQ(detail(id)["pipeline"]["eta_ms"], 3'500);

    // Jobs that started and finished within one second average 0: the default applies.
    const std::string docx = seed({.title = "Essay"});
    seed_job(docx, {.type = "ParseDocx", .status = "running"});
    seed_job(seed({}), {.type = "ParseDocx", .status = "completed", .started_at = "2024-01-01 10:00:00",
                        .completed_at = "2024-01-01 10:00:00"});
    // Taken as it is, an average of 0 would say that the running step needs no time at all; 18,000
    // is the default for ParseDocx.
    EXPECT_EQ(detail(docx)["pipeline"]["eta_ms"], 18'000);
}

TEST_F(Detail, SourcesOfOtherVaultsAndDeletedOnesAreNotFound) {
    const auto other = server.create_account();
    // A deleted source, one in another vault and an id that was never seeded get the same status
    // and body, so the answer doesn't tell which it was.
    for (const auto& id : {seed({.deleted = true}), seed({.vault_id = other.vault_id}), std::string("nope")}) {
        auto r = call("GET", "/api/v1/sources/" + id);
        EXPECT_EQ(r.status, 404u);
        EXPECT_EQ(r.body, error_body(AppError::not_found("Source not found")));
    }
    // Seeded with a description and no versions named, so the preview falls back to the
    // description.
    const std::string plain = seed({.description = "only a description"});
    const Json item = detail(plain);
    EXPECT_EQ(item["content_preview"], "only a description");
    // Having no jobs counts as ready, with an empty list of steps rather than a missing pipeline.
    EXPECT_EQ(item["pipeline"]["state"], "ready");
    EXPECT_TRUE(item["pipeline"]["steps"].empty());
    // The viewer role is enough to read a source.
    EXPECT_EQ(call("GET", "/api/v1/sources/" + plain, nullptr, member_token("viewer")).status, 200u);
}

}  // namespace
}  // namespace lumeth::sources_test
