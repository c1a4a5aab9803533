// A real server over a fresh data directory with one account and no job workers (queued
// jobs stay as the requests left them), and the helpers the source and file tests share:
// multipart bodies, sources and jobs written straight into the tables, the file store and
// the upload spool on disk. Test helper.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/backend/http/error_response.h"
#include "lumeth/backend/http/message.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "support/api_fixture.h"

namespace lumeth::sources_test {

namespace fs = std::filesystem;
using testing::HttpResponse;
using testing::TestServer;
using testing::bad_request;
using testing::chars;
using testing::error_body;
using testing::members;
using testing::not_found;

// The body of an AppError answer, as the HTTP layer writes it.
inline std::string error_body(const AppError& error) { return http::into_response(error).body; }

// One part of a multipart form: no filename or content type when absent.
struct Part {
    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string content;
};

inline const std::string kBoundary = "----lumeth-test-boundary-Zq81";

inline std::string multipart_body(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data";
        if (p.name) body += "; name=\"" + *p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"";
        body += "\r\n";
        if (p.content_type) body += "Content-Type: " + *p.content_type + "\r\n";
        body += "\r\n" + p.content + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A source written straight into the tables.
struct SeedSource {
    std::string source_type = "file";
    std::optional<std::string> title;
    std::optional<std::string> file_name;
    std::optional<std::string> url;
    std::optional<std::string> mime_type;
    std::optional<std::string> description;
    std::optional<std::string> extraction_status;
    std::optional<std::string> extraction_error;
    std::optional<std::string> project_id;
    std::optional<std::string> file_path;
    std::string updated_at = "2024-01-01T00:00:00+00:00";
    std::vector<std::string> versions;  // texts of versions 1, 2, ...
    std::optional<std::string> vault_id;  // the account's vault when absent
    bool deleted = false;
};

class SourcesFixture : public testing::ApiFixture {
protected:
    explicit SourcesFixture(testing::TestServerOptions options = {.job_workers = 0}) : ApiFixture(std::move(options)) {}

    HttpResponse upload(const std::vector<Part>& parts, const std::string& token = {}) const {
        return upload_raw(multipart_body(parts), token);
    }
    HttpResponse upload_raw(const std::string& body, const std::string& token = {}) const {
        return server.request("POST", "/api/v1/files/upload", body,
                              {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                              token.empty() ? account.token : token);
    }
    // One `file` part.
    HttpResponse upload_file(const std::optional<std::string>& filename, const std::optional<std::string>& type,
                             const std::string& content, const std::string& token = {}) const {
        return upload({Part{"file", filename, type, content}}, token);
    }


    fs::path store_root() const { return server.data_dir() / "data" / "files"; }
    fs::path vault_store() const { return store_root() / account.vault_id; }
    fs::path spool() const { return server.data_dir() / "data" / "upload-spool"; }
    std::size_t entries(const fs::path& dir) const {
        if (!fs::exists(dir)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    // Waits (up to 10 s) until the spool directory holds `n` entries; false when it never does.
    bool spool_reaches(std::size_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (entries(spool()) == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string seed(const SeedSource& s) const {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO document (doc_id, vault_id, doc_type, project_id, created_at, updated_at, deleted_at) VALUES "
             "(?, ?, 'source', ?, ?, ?, ?)",
             id, s.vault_id.value_or(account.vault_id), s.project_id, s.updated_at, s.updated_at,
             s.deleted ? std::optional<std::string>(s.updated_at) : std::nullopt);
        exec("INSERT INTO source (doc_id, source_type, url, file_path, file_name, mime_type, title, description, "
             "extraction_status, extraction_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             id, s.source_type, s.url, s.file_path, s.file_name, s.mime_type, s.title, s.description,
             s.extraction_status, s.extraction_error);
        for (std::size_t i = 0; i < s.versions.size(); ++i)
            exec("INSERT INTO document_version (doc_version_id, doc_id, version_number, normalized_text_ref) VALUES "
                 "(?, ?, ?, ?)",
                 new_uuid_v4(), id, static_cast<std::int64_t>(i + 1), s.versions[i]);
        return id;
    }

    // A job row of the source, as the workers would have left it.
    struct SeedJob {
        std::string type;
        std::string status = "pending";
        std::string created_at = "2024-01-01 00:00:00";
        std::optional<std::string> started_at;
        std::optional<std::string> completed_at;
        std::optional<std::string> error_message;
        std::optional<std::int64_t> not_before_ts;
        std::optional<std::string> vault_id;
    };
    std::string seed_job(const std::string& doc_id, const SeedJob& j) const {
        const std::string id = new_uuid_v4();
        const std::string payload = dump_json(Json{{"type", j.type}, {"data", Json{{"doc_id", doc_id}}}});
        exec("INSERT INTO job (job_id, job_type, status, payload, error_message, created_at, started_at, completed_at, "
             "not_before_ts, vault_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             id, j.type, j.status, payload, j.error_message, j.created_at, j.started_at, j.completed_at,
             j.not_before_ts, j.vault_id.value_or(account.vault_id));
        return id;
    }
    // Job types queued for the document, oldest first.
    std::vector<std::string> job_types_for(const std::string& doc_id) const {
        return rows.texts("SELECT job_type FROM job WHERE json_extract(payload, '$.data.doc_id') = ? ORDER BY rowid",
                          doc_id);
    }

    // A member of the account's vault with another role, and its token.
    std::string member_token(const std::string& role) const {
        const std::string user_id = new_uuid_v4();
        exec("INSERT INTO user (user_id, email, password_hash, display_name, preferred_language, onboarding_completed, "
             "created_at, updated_at) VALUES (?, ?, 'x', 'Member', 'en', TRUE, datetime('now'), datetime('now'))",
             user_id, user_id + "@example.test");
        exec("INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, ?)", user_id, account.vault_id, role);
        return server.mint_token(user_id, user_id + "@example.test");
    }
};

}  // namespace lumeth::sources_test
