// POST /api/v1/sources/:source_id/reprocess over real HTTP: URL sources fetched again in
// place from the fake web server whatever their state, and stored files whose extraction
// jobs are queued again by the kind of source, with the refusals of each.
#include <gtest/gtest.h>

#include "lumeth/backend/services/sources_ingest.h"
#include "web_fixture.h"

namespace lumeth::sources_test {
namespace {

// Drives the reprocess endpoint through HTTP and then reads the job, source, document and
// document_version tables, so both the answer and what it left behind are checked. The tests seed
// a source row directly, post its id, and compare the queued job types in row order, which works
// because the queued jobs stay in the table as the request left them. Table-driven cases cover
// stored files and refusals, while web and YouTube sources first need a route on a fake server.
// The last test calls the job planner directly, with no server or database.
class Reprocess : public WebFixture {
protected:
    // Sends no JSON body, since the id in the path is all the request carries. The tests pass a
    // token only where the caller's role matters.
    HttpResponse reprocess(const std::string& id, const std::string& token = {}) const {
        return call("POST", "/api/v1/sources/" + id + "/reprocess", nullptr, token);
    }
};

// The cases run through one loop against the same server, and each seeds its own source, so the
// job rows of one case cannot be counted in another.
TEST_F(Reprocess, StoredFilesQueueTheirJobs) {
    // Both files must exist before fs::canonical below, which throws on a missing path. Their
    // contents are token bytes: a.bin stands in for the docx, audio, video and image cases, so the
    // job must follow from the stored types and not from the bytes.
    write_file(vault_store() / "doc.pdf", "%PDF");
    write_file(vault_store() / "a.bin", "x");
    // Relative to the server's data directory, as store_root() builds it; the job payload is
    // expected to carry the resolved absolute path instead.
    const std::string stored_pdf = "data/files/" + account.vault_id + "/doc.pdf";
    const std::string stored_bin = "data/files/" + account.vault_id + "/a.bin";
    const std::string absolute_pdf = fs::canonical(vault_store() / "doc.pdf").string();
    const std::string absolute_bin = fs::canonical(vault_store() / "a.bin").string();
    struct Case {
        std::string name;
        SeedSource source;
        std::vector<std::string> jobs;
        // Absent when the payload has no file_path, where json_extract gives NULL. The text file
        // case shows this: it has a stored path, yet its first job, IndexDocument, carries none.
        std::optional<std::string> file_path;  // of the first job
    };
    const Case cases[] = {
        {"pdf by its relative stored path", {.source_type = "file", .mime_type = "application/pdf", .file_path = stored_pdf},
         {"ParsePdf"}, absolute_pdf},
        {"pdf type with a parameter", {.source_type = "file", .mime_type = "application/pdf; charset=binary", .file_path = stored_pdf},
         {"ParsePdf"}, absolute_pdf},
        {"pdf type in capitals", {.source_type = "file", .mime_type = "Application/PDF", .file_path = stored_pdf},
         {"ParsePdf"}, absolute_pdf},
        {"docx", {.source_type = "file", .mime_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                  .file_path = stored_bin}, {"ParseDocx"}, absolute_bin},
        {"text file", {.source_type = "file", .mime_type = "text/plain", .file_path = stored_bin},
         {"IndexDocument", "ExtractEntities"}, std::nullopt},
        {"audio", {.source_type = "audio", .mime_type = "audio/mpeg", .file_path = stored_bin}, {"TranscribeAudio"}, absolute_bin},
        {"uploaded video", {.source_type = "video", .mime_type = "video/mp4", .file_path = stored_bin}, {"TranscribeAudio"}, absolute_bin},
        {"video without file or address", {.source_type = "video"}, {"IndexDocument", "ExtractEntities"}, std::nullopt},
        {"image with its file", {.source_type = "image", .mime_type = "image/png", .file_path = stored_bin},
         {"ExtractImageText"}, absolute_bin},
        {"image without a file", {.source_type = "image"}, {"IndexDocument", "ExtractEntities"}, std::nullopt},
        {"a blank stored path is no path", {.source_type = "image", .file_path = "  "}, {"IndexDocument", "ExtractEntities"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        // The case is const, so the earlier failure is written into a copy.
        SeedSource source = c.source;
        // Seeding a failed state with a message makes the later checks meaningful: the status must
        // change to queued and the message must be cleared by the request itself.
        source.extraction_status = "extraction_failed";
        source.extraction_error = "Earlier failure";
        const std::string id = seed(source);
        auto r = reprocess(id);
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
        const Json body = parse_json(r.body).value();
        // Comparing the complete list of member names makes an added or missing member fail, not
        // only a wrong value.
        EXPECT_EQ(members(body), (std::vector<std::string>{"source_id", "job_id", "queued_jobs"})) << c.name;
        EXPECT_EQ(body["source_id"], id);
        EXPECT_EQ(body["queued_jobs"].get<std::vector<std::string>>(), c.jobs) << c.name;
        EXPECT_EQ(job_types_for(id), c.jobs) << c.name;
        // With several jobs queued, job_id names the first. For a text file that is IndexDocument,
        // not ExtractEntities.
        EXPECT_EQ(text("SELECT job_type FROM job WHERE job_id = ?", body["job_id"].get<std::string>()), c.jobs.front());
        EXPECT_EQ(text("SELECT json_extract(payload, '$.data.file_path') FROM job WHERE job_id = ?",
                       body["job_id"].get<std::string>()),
                  c.file_path)
            << c.name;
        EXPECT_EQ(text("SELECT extraction_status FROM source WHERE doc_id = ?", id), "queued") << c.name;
        // The message becomes an empty string, not NULL; a NULL would read back as an absent value
        // and fail this comparison.
        EXPECT_EQ(text("SELECT extraction_error FROM source WHERE doc_id = ?", id), "") << c.name;
        // The seeded timestamp is fixed in 2024, so any fresh time differs from it. It lives on
        // the document row, not the source row.
        EXPECT_NE(text("SELECT updated_at FROM document WHERE doc_id = ?", id), source.updated_at) << c.name;
    }

    // Twice in a row queues twice.
    const std::string again = seed({.source_type = "file", .mime_type = "application/pdf", .file_path = stored_pdf});
    // Nothing removes the first job between the two calls, so the second shows that an existing
    // job for the same source does not suppress a new one.
    reprocess(again);
    reprocess(again);
    EXPECT_EQ(job_types_for(again), (std::vector<std::string>{"ParsePdf", "ParsePdf"}));
}

// A refusal must leave no trace: besides status and message, each case checks that the extraction
// status is unchanged and that no job was queued.
TEST_F(Reprocess, Refusals) {
    const std::string other_vault = server.create_account().vault_id;
    // This file is never written, so the path is well formed and inside the store but leads
    // nowhere, which gives 404 rather than 400.
    const std::string stored_gone = "data/files/" + account.vault_id + "/gone.pdf";
    // Lands beside the files directory, exactly where data/files/../outside.pdf points. Because
    // the file exists, that case can only be refused for leaving the store, not for being missing.
    write_file(store_root() / ".." / "outside.pdf", "x");
    struct Case {
        std::string name;
        SeedSource source;
        int status;
        std::string body;  // empty: the not-found answer of the source itself
    };
    // The .doc case also has no file path, yet expects the message about the format, so the type
    // is judged before the path. A source in another vault and a deleted one get the same answer
    // as an unknown id.
    const Case cases[] = {
        {"legacy .doc", {.source_type = "file", .mime_type = "application/msword", .file_path = std::nullopt}, 400,
         error_body(AppError::bad_request(
             "Legacy .doc files are not supported yet. Please convert the file to .docx and retry."))},
        {"docx without file", {.source_type = "file", .mime_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
         400, error_body(AppError::bad_request("DOCX source has no file path to retry"))},
        {"pdf without file", {.source_type = "file", .mime_type = "application/pdf"}, 400,
         error_body(AppError::bad_request("PDF source has no file path to retry"))},
        {"audio without file", {.source_type = "audio"}, 400,
         error_body(AppError::bad_request("Audio source has no file path to retry"))},
        {"stored file removed", {.source_type = "file", .mime_type = "application/pdf", .file_path = stored_gone}, 404,
         error_body(AppError::not_found("File not found"))},
        {"stored path outside the store", {.source_type = "file", .mime_type = "application/pdf", .file_path = "data/files/../outside.pdf"},
         400, error_body(AppError::bad_request("Stored file path escapes storage root"))},
        {"web source without address", {.source_type = "web"}, 400,
         error_body(AppError::bad_request("URL-backed source has no URL to retry"))},
        {"another vault's source", {.source_type = "file", .vault_id = other_vault}, 404, ""},
        {"a deleted source", {.source_type = "file", .deleted = true}, 404, ""},
    };
    for (const auto& c : cases) {
        SeedSource source = c.source;
        source.extraction_status = "failed";
        const std::string id = seed(source);
        auto r = reprocess(id);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // The id is generated by seed, so the not-found body cannot stand in the table and is
        // built here.
        EXPECT_EQ(r.body, c.body.empty() ? error_body(AppError::not_found("Source not found: " + id)) : c.body) << c.name;
        EXPECT_EQ(text("SELECT extraction_status FROM source WHERE doc_id = ?", id), "failed") << c.name;
        EXPECT_TRUE(job_types_for(id).empty()) << c.name;
    }
    EXPECT_EQ(reprocess("no-such-id").body, error_body(AppError::not_found("Source not found: no-such-id")));
    // A plain file source with no type or path can be reprocessed, as the editor's 200 shows, so
    // the viewer's 403 comes from the role alone.
    const std::string id = seed({.source_type = "file"});
    EXPECT_EQ(reprocess(id, member_token("viewer")).status, 403);
    EXPECT_EQ(reprocess(id, member_token("editor")).status, 200);
}

TEST_F(Reprocess, WebSourcesAreFetchedAgainInPlace) {
    page("/story", article_page("Floods Reach the Lower Valley Towns", "Updated summary."));
    // A completed source with an older version of its text, and a duplicate of the same
    // address that was touched later.
    const std::string id = seed({.source_type = "web", .title = "Old title", .url = "http://news.fake.test/story",
                                 .description = "Old text", .extraction_status = "completed",
                                 .versions = {"Old text"}});
    // Dated 2030, so a lookup by address that preferred the latest source would pick this one. The
    // job checks below prove that the requested id is the one updated.
    const std::string twin = seed({.source_type = "web", .url = "http://news.fake.test/story",
                                   .extraction_status = "completed", .updated_at = "2030-01-01T00:00:00+00:00"});
    auto r = reprocess(id);
    ASSERT_EQ(r.status, 200) << r.body;
    Json body = parse_json(r.body).value();
    EXPECT_EQ(body["source_id"], id);
    EXPECT_EQ(body["queued_jobs"].get<std::vector<std::string>>(), (std::vector<std::string>{"IndexDocument", "ExtractEntities"}));
    EXPECT_EQ(job_types_for(id), (std::vector<std::string>{"IndexDocument", "ExtractEntities"}));
    EXPECT_TRUE(job_types_for(twin).empty());
    // A page fetched during the request leaves the source at processing, whereas stored files are
    // left at queued.
    EXPECT_EQ(text("SELECT extraction_status FROM source WHERE doc_id = ?", id), "processing");
    EXPECT_EQ(text("SELECT title FROM source WHERE doc_id = ?", id), "Floods Reach the Lower Valley Towns");
    // The fresh text is the newest version, which the indexing job reads.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", id), 2);
    // Ordering by version number picks the added version 2 over the seeded version 1.
    const auto newest =
        text("SELECT normalized_text_ref FROM document_version WHERE doc_id = ? ORDER BY version_number DESC LIMIT 1", id);
    ASSERT_TRUE(newest);
    EXPECT_TRUE(newest->starts_with("Updated summary.\n\nThe river rose slowly")) << *newest;

    // The page cannot be read now: marked failed, its title and text kept, nothing queued.
    web.route("GET", "/story", [](const fakes::RecordedRequest&) { return fakes::Reply::text(503, "", "text/html"); });
    r = reprocess(id);
    // A failed fetch is still answered with 200; the failure shows in the source row and in the
    // empty job list.
    ASSERT_EQ(r.status, 200) << r.body;
    body = parse_json(r.body).value();
    EXPECT_TRUE(body["job_id"].is_null());
    EXPECT_TRUE(body["queued_jobs"].empty());
    EXPECT_EQ(text("SELECT extraction_status FROM source WHERE doc_id = ?", id), "failed");
    EXPECT_EQ(text("SELECT extraction_error FROM source WHERE doc_id = ?", id), "Unable to extract readable content from URL");
    EXPECT_EQ(text("SELECT title FROM source WHERE doc_id = ?", id), "Floods Reach the Lower Valley Towns");
    // Still the seeded version and the one from the first call, so the failed fetch added no empty
    // version.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", id), 2);

    // An address that no longer passes the host check.
    const std::string moved = seed({.source_type = "web", .url = "http://private.fake.test/story"});
    // Unlike an unreadable page, a refused address comes back as an error answer.
    EXPECT_EQ(reprocess(moved).body, error_body(AppError::bad_request("URL resolves to private/internal IP address")));
}

TEST_F(Reprocess, YouTubeVideosQueueTheirTranscript) {
    tls.route("GET", "/watch", [](const fakes::RecordedRequest&) {
        return fakes::Reply::text(200, "<html><head><meta name=\"description\" content=\"A talk.\"></head></html>", "text/html");
    });
    // Starting from no_captions shows that an earlier attempt without a transcript does not block
    // another.
    const std::string id = seed({.source_type = "video", .url = "https://www.youtube.com/watch?v=abc123",
                                 .extraction_status = "no_captions"});
    auto r = reprocess(id);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json body = parse_json(r.body).value();
    EXPECT_EQ(body["queued_jobs"].get<std::vector<std::string>>(), std::vector<std::string>{"FetchYouTubeTranscript"});
    EXPECT_EQ(job_types_for(id), std::vector<std::string>{"FetchYouTubeTranscript"});
    // Joins the page's meta description with the id taken from the v parameter: "A talk." and
    // abc123 give the text expected here.
    EXPECT_EQ(text("SELECT description FROM source WHERE doc_id = ?", id), "A talk. [YouTube Video ID: abc123]");
    // The description alone creates no document version; at this point only the transcript job is
    // queued.
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", id), 0);
}

// The plan normalises the stored type, which the table's CHECK keeps exact in practice.
TEST(ReprocessPlan, TypeInOtherLetterCase) {
    // The padded, capitalised type must still count as video. The short address carries the id in
    // its path, not in a v parameter, and must yield the same abc123.
    auto plan = sources::plan_reprocess_jobs(" Video ", "https://youtu.be/abc123", std::nullopt, std::nullopt, "s1");
    ASSERT_TRUE(plan);
    // Stops the test before front() is called, which is undefined on an empty list.
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ(jobs::type_name(plan->front()), "FetchYouTubeTranscript");
    EXPECT_EQ(std::get<jobs::FetchYouTubeTranscript>(plan->front()).video_id, "abc123");
}

}  // namespace
}  // namespace lumeth::sources_test
