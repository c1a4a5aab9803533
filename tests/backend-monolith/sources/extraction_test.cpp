// The PDF, DOCX and image text jobs over real uploads: every outcome row (a failure of the
// extraction recorded on the source, a job that fails itself), the helper process that
// crashes or hangs, stored paths outside the file store, deleted documents, retried runs
// that store one version, the vision requests and the final failure of an image job; and
// the pure pieces (text normalisation, the DOCX scanner, media signatures).
#include <gtest/gtest.h>

#include "extraction_fixture.h"
#include "lumeth/backend/document_text/docx_text.h"
#include "lumeth/backend/jobs/runner.h"
#include "lumeth/backend/services/image_text.h"
#include "lumeth/backend/services/media_signatures.h"
#include "lumeth/backend/services/sources_extraction.h"
#include "lumeth/base/crypto.h"

namespace lumeth::sources_test {
namespace {

using Extraction = ExtractionFixture;

TEST_F(Extraction, PdfAndDocxOutcomesAreRecordedOnTheSource) {
    struct Case {
        std::string fixture;  // a committed file, or "text:" and the content
        std::string name;
        std::string type;
        std::string status;
        std::string error_prefix;                // of extraction_error; empty: NULL
        std::vector<std::string> text_contains;  // of the stored version
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf", "application/pdf", "completed", "",
         {"# Quarterly River Report", "## Measurements", "- Gauge readings were taken every hour.",
          "| Station | Level | Trend |\n| --- | --- | --- |\n| Mill | 4.2 | rising |", "\n\n---\n\n## Outlook"}},
        {"encrypted.pdf", "locked.pdf", "application/pdf", "extraction_failed",
         "PDF parsing error: the document is password-protected", {}},
        {"corrupt.pdf", "corrupt.pdf", "application/pdf", "extraction_failed", "PDF parsing error: ", {}},
        {"text:just some words", "notes.pdf", "application/pdf", "extraction_failed", "PDF parsing error: ", {}},
        {"report.docx", "report.docx", kDocxType, "completed", "",
         {"Quarterly River Report\nHello\n", "\nAB\nFish &amp; Chips &lt;fresh&gt;\n", "Station\nLevel\nTrend"}},
        {"encrypted.docx", "locked.docx", kDocxType, "extraction_failed", "No document.xml found in DOCX", {}},
        {"spreadsheet.docx", "sheet.docx", kDocxType, "extraction_failed", "No document.xml found in DOCX", {}},
        {"deflate64.docx", "old.docx", kDocxType, "extraction_failed", "No document.xml found in DOCX", {}},
        {"bomb.docx", "bomb.docx", kDocxType, "extraction_failed",
         "Failed to read document.xml: the part is larger than 67108864 bytes uncompressed", {}},
        {"text:plain text", "plain.docx", kDocxType, "extraction_failed", "Failed to read DOCX as ZIP: ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string content = c.fixture.starts_with("text:") ? c.fixture.substr(5) : fixture_bytes(c.fixture);
        const auto [doc_id, job_id] = upload_source(c.name, c.type, content);
        ASSERT_TRUE(run_job(job_id));
        const auto o = outcome(doc_id);
        EXPECT_EQ(o.status, c.status);
        if (c.error_prefix.empty()) {
            EXPECT_EQ(o.error, std::nullopt);
        } else {
            ASSERT_TRUE(o.error);
            EXPECT_TRUE(o.error->starts_with(c.error_prefix)) << *o.error;
        }
        if (c.status == "completed") {
            const std::string stored = latest_text(doc_id);
            for (const auto& piece : c.text_contains) EXPECT_NE(stored.find(piece), std::string::npos) << piece << "\n" << stored;
            EXPECT_EQ(version_count(doc_id), 1);
            EXPECT_EQ(job_types_for(doc_id), (std::vector<std::string>{c.name.ends_with(".pdf") ? "ParsePdf" : "ParseDocx",
                                                                       "IndexDocument", "ExtractEntities"}));
            // The run's result is the new version, which keeps only the extracted text.
            EXPECT_EQ(text("SELECT result FROM job WHERE job_id = ?", job_id),
                      text("SELECT doc_version_id FROM document_version WHERE doc_id = ?", doc_id));
            EXPECT_EQ(count("SELECT COUNT(*) FROM document_version WHERE doc_id = ? AND content_ref IS NULL AND "
                            "language_code = 'en' AND created_at LIKE '%+00:00'",
                            doc_id),
                      1);
            EXPECT_EQ(text("SELECT description FROM source WHERE doc_id = ?", doc_id), stored);
        } else {
            EXPECT_EQ(version_count(doc_id), 0);
            EXPECT_EQ(job_types_for(doc_id).size(), 1u);
        }
    }
}

TEST_F(Extraction, PdfSizeLimitHoldsAtItsByte) {
    struct Case {
        std::uint64_t size;
        std::string error_prefix;
    };
    const Case cases[] = {
        {20'971'520, "PDF parsing error: "},  // at the limit it reaches the parser
        {20'971'521, "PDF exceeds extraction size limit (20971521 bytes > 20971520 bytes)"},
    };
    for (const auto& c : cases) {
        const fs::path stored = vault_store() / (new_uuid_v4() + ".pdf");
        write_file(stored, std::string(c.size, 'x'));
        const auto [doc_id, job_id] = seeded_job("ParsePdf", stored.string());
        ASSERT_TRUE(run_job(job_id));
        EXPECT_EQ(outcome(doc_id).status, "extraction_failed");
        EXPECT_TRUE(outcome(doc_id).error->starts_with(c.error_prefix)) << *outcome(doc_id).error;
    }
}

TEST_F(Extraction, StoredPathsOutsideTheStoreAndMissingFilesFailTheJob) {
    write_file(store_root() / "kept.pdf", fixture_bytes("report.pdf"));
    fs::create_directories(vault_store());
    fs::create_symlink("/etc/passwd", vault_store() / "link.pdf");
    struct Case {
        std::string type;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"ParsePdf", (vault_store() / "gone.pdf").string(), "File path not found for source document"},
        {"ParseDocx", "data/files/missing.docx", "File path not found for source document"},
        {"ExtractImageText", (vault_store() / "gone.png").string(), "File path not found for source document"},
        {"TranscribeAudio", (vault_store() / "gone.mp3").string(), "File path not found for source document"},
        {"ParsePdf", "/etc/passwd", "Stored file path escapes storage root"},
        {"ParseDocx", (vault_store() / "link.pdf").string(), "Stored file path escapes storage root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto [doc_id, job_id] = seeded_job(c.type, c.path);
        auto result = run_job(job_id);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.error);
        EXPECT_EQ(outcome(doc_id).status, "queued");
    }
    // A relative stored path is taken inside the store.
    const auto [doc_id, job_id] = seeded_job("ParsePdf", "./data/files/kept.pdf");
    ASSERT_TRUE(run_job(job_id));
    EXPECT_EQ(outcome(doc_id).status, "completed");
}

TEST_F(Extraction, ARetriedRunStoresOneVersionAndADeletedDocumentEndsQuietly) {
    const auto [doc_id, job_id] = upload_source("report.pdf", "application/pdf", fixture_bytes("report.pdf"));
    ASSERT_TRUE(run_job(job_id));
    exec("UPDATE source SET extraction_status = 'queued' WHERE doc_id = ?", doc_id);
    ASSERT_TRUE(run_job(job_id));  // the same job again, as after a crash before its completion was noted
    EXPECT_EQ(version_count(doc_id), 1);
    EXPECT_EQ(jobs_for("IndexDocument", doc_id), 1);
    EXPECT_EQ(outcome(doc_id).status, "queued");

    // A new job of the same source (reprocessing) adds the next version.
    const std::string again =
        add_job("ParsePdf", text("SELECT file_path FROM source WHERE doc_id = ?", doc_id).value(), doc_id);
    ASSERT_TRUE(run_job(again));
    EXPECT_EQ(count("SELECT MAX(version_number) FROM document_version WHERE doc_id = ?", doc_id), 2);

    const auto deleted = upload_source("gone.docx", kDocxType, fixture_bytes("report.docx"));
    exec("UPDATE document SET deleted_at = '2024-01-01T00:00:00+00:00' WHERE doc_id = ?", deleted.first);
    ASSERT_TRUE(run_job(deleted.second));
    EXPECT_EQ(version_count(deleted.first), 0);
    EXPECT_EQ(outcome(deleted.first).status, "queued");
    EXPECT_EQ(job_types_for(deleted.first).size(), 1u);
}

TEST_F(Extraction, AHelperThatCrashesOrHangsIsAFailedExtraction) {
    struct Case {
        std::string script;
        std::string type;
        std::string file;
        std::string error;
    };
    const Case cases[] = {
        {"#!/bin/sh\nkill -SEGV $$\n", "application/pdf", "report.pdf", "PDF extraction failed: the parser stopped"},
        {"#!/bin/sh\nexec sleep 30\n", "application/pdf", "report.pdf", "PDF extraction failed: the parser timed out"},
        {"#!/bin/sh\nprintf 'garbled'\n", kDocxType, "report.docx", "DOCX extraction failed: the parser stopped"},
        {"#!/bin/sh\nexec sleep 30\n", kDocxType, "report.docx", "DOCX extraction failed: the parser timed out"},
    };
    extraction::set_timeouts_for_tests(std::chrono::milliseconds(500), std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        extraction::set_helper_for_tests(write_stub("helper", c.script));
        const auto [doc_id, job_id] = upload_source(c.file, c.type, fixture_bytes(c.file));
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(run_job(job_id));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(outcome(doc_id).status, "extraction_failed");
        EXPECT_EQ(outcome(doc_id).error, c.error);
    }
    // A helper that cannot be started fails the job, so that it is tried again.
    extraction::set_helper_for_tests(stubs.path() / "no-such-helper");
    const auto [doc_id, job_id] = upload_source("report.pdf", "application/pdf", fixture_bytes("report.pdf"));
    auto result = run_job(job_id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Failed to start the extraction helper: No such file or directory");
    EXPECT_EQ(outcome(doc_id).status, "queued");
}

// --- image text ---------------------------------------------------------------------------

TEST_F(Extraction, ImageTextAsksAnthropicThenOpenAi) {
    struct Case {
        std::string name;
        std::optional<std::string> anthropic_key;
        std::optional<std::string> openai_key;
        std::optional<fakes::Reply> anthropic_reply;
        std::string status;
        std::optional<std::string> stored;
        std::size_t anthropic_requests, openai_requests;
    };
    const Case cases[] = {
        {"scan.JPG", "sk-ant-test", std::nullopt, std::nullopt, "completed", "Hello from the fake", 1, 0},
        {"scan.tiff", std::nullopt, "sk-openai-test", std::nullopt, "completed", "Hello from the fake", 0, 1},
        {"scan.png", "sk-ant-test", "sk-openai-test", fakes::Reply::json(529, fakes::anthropic_error("overloaded_error", "busy")),
         "completed", "Hello from the fake", 1, 1},
        {"scan.png", "sk-ant-test", std::nullopt,
         fakes::Reply::json(200, Json{{"content", Json::array({Json{{"type", "text"}, {"text", "A"}},
                                                                Json{{"type", "image"}},
                                                                Json{{"type", "text"}, {"text", " B\r\n"}}})}}),
         "completed", "A\n B\r\n", 1, 0},
        {"scan.png", "sk-ant-test", "sk-openai-test", fakes::Reply::json(200, Json{{"content", Json::array()}}),
         "no_text_content", std::nullopt, 1, 0},
        {"scan.png", std::nullopt, std::nullopt, std::nullopt, "extraction_failed", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.status);
        llm.clear_log();
        llm.clear_scripts();
        set_setting("ANTHROPIC_API_KEY", c.anthropic_key.value_or(""));
        set_setting("OPENAI_API_KEY", c.openai_key.value_or(""));
        if (c.anthropic_reply) llm.script("POST", "/v1/messages", *c.anthropic_reply);
        const auto [doc_id, job_id] = upload_source(c.name, "image/png", "\x89PNG fake image bytes");
        ASSERT_TRUE(run_job(job_id));
        EXPECT_EQ(outcome(doc_id).status, c.status);
        EXPECT_EQ(llm.request_count("/v1/messages"), c.anthropic_requests);
        EXPECT_EQ(llm.request_count("/v1/chat/completions"), c.openai_requests);
        if (c.stored) {
            EXPECT_EQ(latest_text(doc_id), *c.stored);
        }
        if (c.status == "extraction_failed") {
            EXPECT_EQ(outcome(doc_id).error, "Image text extraction failed");
        }
        if (c.status == "no_text_content") {
            EXPECT_EQ(version_count(doc_id), 0);
        }
        const std::string base64 = base64_encode("\x89PNG fake image bytes");
        if (auto sent = llm.last_request("/v1/messages")) {
            const Json body = sent->json();
            EXPECT_EQ(sent->header("x-api-key"), "sk-ant-test");
            EXPECT_EQ(sent->header("anthropic-version"), "2023-06-01");
            EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
            EXPECT_EQ(body["max_tokens"], 4096);
            const Json& image = body["messages"][0]["content"][0];
            EXPECT_EQ(image["source"]["media_type"], c.name.ends_with(".JPG") ? "image/jpeg" : "image/png");
            EXPECT_EQ(image["source"]["data"], base64);
            EXPECT_EQ(body["messages"][0]["content"][1]["text"], std::string(image_text::kPrompt));
        }
        if (auto sent = llm.last_request("/v1/chat/completions")) {
            const Json body = sent->json();
            EXPECT_EQ(sent->header("authorization"), "Bearer sk-openai-test");
            EXPECT_EQ(body["model"], "gpt-4o");
            EXPECT_EQ(body["messages"][0]["content"][1]["image_url"]["url"], "data:image/png;base64," + base64);
        }
    }
}

TEST_F(Extraction, ImageLimitsAndTheFinalFailureMark) {
    set_setting("ANTHROPIC_API_KEY", "sk-ant-test");
    const fs::path big = vault_store() / "big.png";
    write_file(big, std::string(26'214'401, 'x'));
    const auto [doc_id, job_id] = seeded_job("ExtractImageText", big.string(), "image");
    ASSERT_TRUE(run_job(job_id));
    EXPECT_EQ(outcome(doc_id).error, "Image too large (25.0 MB, max 25.0 MB)");
    EXPECT_EQ(llm.request_count("/v1/messages"), 0u);

    // A job that fails for good leaves the image marked instead of queued for ever.
    const auto lost = seeded_job("ExtractImageText", (vault_store() / "lost.png").string(), "image");
    auto record = jobs::get_job_row(*server.pool(), lost.second);
    ASSERT_TRUE(record && *record);
    jobs::run_failure_hooks(*server.pool(), **record);
    EXPECT_EQ(outcome(lost.first).status, "extraction_failed");
    EXPECT_EQ(outcome(lost.first).error, "Image text extraction failed");
    // A finished source keeps its outcome.
    exec("UPDATE source SET extraction_status = 'completed', extraction_error = NULL WHERE doc_id = ?", lost.first);
    jobs::run_failure_hooks(*server.pool(), **record);
    EXPECT_EQ(outcome(lost.first).status, "completed");
}

TEST_F(Extraction, AStopAtShutdownIsNoVerdictOnTheFile) {
    // The vision request is cancelled by the stop; the source stays queued and the job
    // fails for now, so it runs again after the next start.
    set_setting("ANTHROPIC_API_KEY", "sk-ant-test");
    const fs::path image = vault_store() / "small.png";
    write_file(image, "png bytes");
    const auto [doc_id, job_id] = seeded_job("ExtractImageText", image.string(), "image");
    std::stop_source stopping;
    stopping.request_stop();
    auto ctx = worker();
    ctx.stop = stopping.get_token();
    auto record = jobs::get_job_row(*server.pool(), job_id);
    ASSERT_TRUE(record && *record);
    const auto result = jobs::execute_job(ctx, **record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Extraction stopped: the backend is shutting down");
    EXPECT_EQ(outcome(doc_id).status, "queued");
    EXPECT_EQ(outcome(doc_id).error, std::nullopt);
}

// --- pure pieces ---------------------------------------------------------------------------

TEST(ExtractedText, NormalisationKeepsBlankLinesAndIndentation) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a \r\nb\t\r\n\r\n", "a\nb\n"},
        {"\xEF\xBB\xBFTitle\xE2\x80\x8B\r\rBody", "Title\n\nBody"},
        {"", ""},
        {"    ", ""},
        {"  indented\n\n\n\nlast\xC2\xA0 \n", "  indented\n\n\n\nlast"},
    };
    for (const auto& c : cases) EXPECT_EQ(sources::normalize_extracted_text(c.in), c.out) << c.in;
}

TEST(DocxScanner, KeepsRunTextOneLinePerParagraph) {
    struct Case {
        std::string xml, text;
    };
    const Case cases[] = {
        {"<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t></w:r></w:p>", "Hello\nWorld"},
        {"<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t xml:space=\"preserve\">lo</w:t></w:r></w:p>", "Hello"},
        {"<w:p><w:r><w:t>A</w:t><w:tab/><w:t>B</w:t></w:r></w:p>", "AB"},
        {"<w:p></w:p><w:p><w:r><w:t>   </w:t></w:r></w:p><w:p><w:r><w:t>  lead</w:t></w:r></w:p>", "lead"},
        {"<w:p><w:r><w:t>Fish &amp; Chips</w:t></w:r></w:p>", "Fish &amp; Chips"},
        {"<w:p><w:r><w:t>before</w:t></w:r><w:r><w:pict><v:shape/></w:pict><w:t>after</w:t></w:r></w:p>",
         "before\nafter"},
        {"<w:body><w:sectPr/></w:body>", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(document_text::tidy_lines(document_text::scan_document_xml(c.xml)), c.text) << c.xml;
}

TEST(MediaSignatures, NameTheFormatsAsTheTranscriptionExpects) {
    struct Case {
        std::string fixture;
        std::string type;
    };
    const Case cases[] = {
        {"speech.mp3", "audio/mpeg"}, {"speech.wav", "audio/x-wav"},  {"speech.ogg", "audio/ogg"},
        {"speech.opus", "audio/opus"}, {"speech.flac", "audio/x-flac"}, {"speech.m4a", "audio/m4a"},
        {"speech.webm", "video/webm"}, {"report.pdf", "application/pdf"}, {"report.docx", "application/zip"},
    };
    for (const auto& c : cases) EXPECT_EQ(media::sniff_media_type(fixture_bytes(c.fixture)), c.type) << c.fixture;
    EXPECT_EQ(media::sniff_media_type(std::string("\xFF\xF1\x50\x80", 4)), "audio/aac");
    EXPECT_EQ(media::sniff_media_type(std::string("\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska", 16)), "video/x-matroska");
    EXPECT_EQ(media::sniff_media_type(std::string("\0\0\0\x18" "ftypmp42", 12)), "video/mp4");
    EXPECT_EQ(media::sniff_media_type("plain words"), std::nullopt);
}

TEST(ImageText, MediaTypesByExtensionAndTextBlocks) {
    const std::pair<std::string, std::string> types[] = {
        {"scan.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.webp", "image/webp"}, {"a.gif", "image/gif"},
        {"a.svg", "image/svg+xml"}, {"scan.tiff", "image/png"}, {"scan", "image/png"},   {".png", "image/png"},
    };
    for (const auto& [name, type] : types) EXPECT_EQ(image_text::media_type_for(name), type) << name;
    EXPECT_EQ(image_text::content_block_text(Json{{"type", "text"}, {"text", "x"}}), "x");
    EXPECT_EQ(image_text::content_block_text(Json{{"type", "text"}, {"text", 5}}), std::nullopt);
    EXPECT_EQ(image_text::content_block_text(Json{{"type", "image"}, {"text", "x"}}), std::nullopt);
    EXPECT_EQ(image_text::content_block_text(Json("text")), std::nullopt);
    EXPECT_EQ(image_text::too_large_message(30u << 20), "Image too large (30.0 MB, max 25.0 MB)");
}

}  // namespace
}  // namespace lumeth::sources_test
