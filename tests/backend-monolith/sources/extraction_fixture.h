// The extraction jobs' side of the source tests: the committed PDF, DOCX and audio
// fixtures, uploads that leave their extraction job pending, one run of a job by the real
// dispatcher on a worker context over the server's database, the fake LLM services behind
// the fixed OpenAI and Anthropic hosts, provider keys as process settings, and a stub
// program directory that can stand first on the search path. Test helper.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "lumeth/backend/jobs/handlers/mod.h"
#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/services/extraction_helper.h"
#include "lumeth/base/settings.h"
#include "support/fakes/fake_providers.h"
#include "support/temp_dir.h"
#include "web_fixture.h"

namespace lumeth::sources_test {

inline fs::path fixture_path(const std::string& name) { return fs::path(LUMETH_FIXTURES_DIR) / name; }
inline std::string fixture_bytes(const std::string& name) { return read_file(fixture_path(name)); }

inline constexpr const char* kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

struct Outcome {
    std::optional<std::string> status;
    std::optional<std::string> error;
};

class ExtractionFixture : public WebFixture {
protected:
    ExtractionFixture() {
        net::test_seams::add_connect_to("api.openai.com", 443, "127.0.0.1", llm.port());
        net::test_seams::add_connect_to("api.anthropic.com", 443, "127.0.0.1", llm.port());
        for (const char* key : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "API_PROVIDER_API_KEY"}) set_setting(key, "");
    }
    ~ExtractionFixture() override {
        for (const char* key : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "API_PROVIDER_API_KEY", "PATH"}) clear_setting(key);
        extraction::set_helper_for_tests(std::nullopt);
        extraction::set_timeouts_for_tests(std::nullopt, std::nullopt);
    }

    jobs::WorkerContext worker() const {
        const AppState& state = server.state();
        return jobs::WorkerContext{.jwt_secret = state.jwt_secret,
                                   .files_dir = state.files_dir,
                                   .pool = state.db,
                                   .providers = state.providers,
                                   .embedding_store = nullptr,
                                   .queue_pool = state.db,
                                   .events = std::make_shared<jobs::JobEventChannel>(),
                                   .indexing_semaphore = nullptr,
                                   .stop = {}};
    }

    // Uploads a file and gives the new source's id and its first job's id.
    std::pair<std::string, std::string> upload_source(const std::string& name, const std::string& type,
                                                      const std::string& content) {
        const auto response = upload_file(name, type, content);
        EXPECT_EQ(response.status, 201) << response.body;
        const Json body = parse_json(response.body).value();
        return {body.at("source_id").get<std::string>(), body.at("job_id").get<std::string>()};
    }

    // A source with a job written straight into the tables (a stored path of any kind).
    std::pair<std::string, std::string> seeded_job(const std::string& type, const std::string& file_path,
                                                   const std::string& source_type = "file") {
        const std::string doc_id = seed(SeedSource{.source_type = source_type,
                                                   .file_name = fs::path(file_path).filename().string(),
                                                   .extraction_status = "queued",
                                                   .file_path = file_path});
        return {doc_id, add_job(type, file_path, doc_id)};
    }
    // A running job of an existing source.
    std::string add_job(const std::string& type, const std::string& file_path, const std::string& doc_id) {
        const std::string job_id = new_uuid_v4();
        const std::string payload =
            dump_json(Json{{"type", type}, {"data", Json{{"file_path", file_path}, {"doc_id", doc_id}}}});
        exec("INSERT INTO job (job_id, job_type, status, payload, vault_id) VALUES (?, ?, 'running', ?, ?)", job_id, type,
             payload, account.vault_id);
        return job_id;
    }

    // One run of the job by the dispatcher.
    jobs::JobResult run_job(const std::string& job_id) const {
        auto record = jobs::get_job_row(*server.pool(), job_id);
        EXPECT_TRUE(record && *record) << "no job " << job_id;
        if (!record || !*record) return std::unexpected(jobs::JobError("no such job"));
        return jobs::execute_job(worker(), **record);
    }

    Outcome outcome(const std::string& doc_id) const {
        return {text("SELECT extraction_status FROM source WHERE doc_id = ?", doc_id),
                text("SELECT extraction_error FROM source WHERE doc_id = ?", doc_id)};
    }
    std::int64_t version_count(const std::string& doc_id) const {
        return count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", doc_id);
    }
    std::string latest_text(const std::string& doc_id) const {
        return text("SELECT normalized_text_ref FROM document_version WHERE doc_id = ? ORDER BY version_number DESC "
                    "LIMIT 1",
                    doc_id)
            .value_or("");
    }

    // A directory of stub programs; `with_system` keeps the system's programs (ffmpeg) after it.
    void put_stubs_first_on_path(bool with_system = true) {
        set_setting("PATH", stubs.path().string() + (with_system ? ":/usr/local/bin:/usr/bin:/bin" : ""));
    }
    fs::path write_stub(const std::string& name, const std::string& script) const {
        const fs::path path = stubs.path() / name;
        write_file(path, script);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    fakes::FakeLlmServer llm{fakes::FakeLlmOptions{.tls = true}};
    testing::TempDir stubs;
};

}  // namespace lumeth::sources_test
