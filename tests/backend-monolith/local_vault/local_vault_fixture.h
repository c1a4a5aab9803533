// The local vault tests' base: a real server whose HOME is a fresh folder (connected
// folders live below it), with no job workers, so the queue stays as the requests left it
// and scans run when a test runs them. Test helper.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lumeth/backend/services/local_vault/scan.h"
#include "support/api_fixture.h"
#include "support/temp_dir.h"

namespace lumeth::testing {

struct HomeFolder {
    TempDir home_dir;
    std::string home() const { return std::filesystem::canonical(home_dir.path()).string(); }
};

class LocalVaultFixture : protected HomeFolder, public ApiFixture {
protected:
    explicit LocalVaultFixture(bool enabled = true)
        : ApiFixture(TestServerOptions{.settings = {{"HOME", home_dir.path().string()}},
                                       .local_vault_enabled = enabled,
                                       .job_workers = 0}) {}

    static constexpr const char* kConnections = "/api/v1/local-vault/connections";

    // A file below the home folder (its folders made), with that content.
    std::string write(const std::string& relative, const std::string& content) const {
        const auto path = std::filesystem::path(home()) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    std::string folder(const std::string& relative) const {
        const auto path = std::filesystem::path(home()) / relative;
        std::filesystem::create_directories(path);
        return path.string();
    }
    // Moves a file's modification time `seconds` ahead.
    static void touch(const std::string& path, int seconds) {
        const auto t = std::filesystem::last_write_time(path);
        std::filesystem::last_write_time(path, t + std::chrono::seconds(seconds));
    }

    // POST the folder; the new connection's id, or a failed test.
    std::string connect(const std::string& path, const std::string& token = {}) const {
        auto r = call("POST", kConnections, Json{{"vault_path", path}}, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("connection_id", "");
    }
    // The connection as listed.
    Json listed(const std::string& connection_id) const {
        auto r = call("GET", kConnections);
        EXPECT_EQ(r.status, 200u) << r.body;
        for (const auto& c : r.json())
            if (c["connection_id"] == connection_id) return c;
        return nullptr;
    }
    // Runs the scan job's work for the connection, as a worker would.
    Result<void, AppError> scan(const std::string& connection_id) const {
        return local_vault::run_local_vault_scan(*server.pool(), connection_id);
    }
    // Finishes every queued scan job, so a new scan may be requested.
    void finish_queued_scans() const {
        exec("UPDATE job SET status = 'completed' WHERE job_type = 'ScanLocalVault'");
    }

    std::int64_t live_notes() const {
        return count(
            "SELECT COUNT(*) FROM note n JOIN document d ON d.doc_id = n.doc_id WHERE d.vault_id = ? AND "
            "d.deleted_at IS NULL AND n.source_type = 'local_vault'",
            account.vault_id);
    }
    std::int64_t jobs_of(const std::string& type) const {
        return count("SELECT COUNT(*) FROM job WHERE job_type = ?", type);
    }
    std::optional<std::string> doc_of(const std::string& connection_id, const std::string& relative_path) const {
        return text("SELECT doc_id FROM local_vault_file_hash WHERE connection_id = ? AND relative_path = ?",
                    connection_id, relative_path);
    }
};

}  // namespace lumeth::testing
