// The real backend on 127.0.0.1 port 0 over a fresh data directory (lock, secrets,
// database with migrations), for tests that speak HTTP to it. Test helper.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lumeth/backend/lib/backend.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace lumeth::testing {

struct TestServerOptions {
    // Process-wide settings (e.g. CORS_ORIGIN) applied before the backend starts and
    // cleared when the server is destroyed.
    std::map<std::string, std::string> settings;
    // The local-providers switch, on as the desktop program starts its backend.
    bool local_providers_enabled = true;
    // The local-vault switch, on as the desktop program starts its backend.
    bool local_vault_enabled = true;
    // Job workers; none: as the settings say. 0 keeps queued jobs as the requests left them
    // (and runs no start-up backfill).
    std::optional<std::size_t> job_workers;
};

// Options of a server whose job workers are off: queued jobs stay as the requests left them.
inline TestServerOptions without_workers() {
    TestServerOptions options;
    options.job_workers = 0;
    return options;
}

class TestServer {
public:
    explicit TestServer(TestServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;
    const AppState& state() const;
    db::PoolHandle pool() const;
    const std::filesystem::path& data_dir() const { return dir_.path(); }
    const std::string& jwt_secret() const;

    HttpResponse request(const std::string& method, const std::string& target, const std::string& body = {},
                         HeaderList headers = {}, const std::string& token = {}) const;
    HttpResponse get(const std::string& target, const std::string& token = {}) const {
        return request("GET", target, {}, {}, token);
    }
    HttpResponse post(const std::string& target, const Json& body, const std::string& token = {}) const {
        return request("POST", target, dump_json(body), {}, token);
    }

    // A token for `user_id` signed with this server's secret, expiring `ttl_seconds` from now.
    std::string mint_token(const std::string& user_id, const std::string& email, std::int64_t ttl_seconds = 3600) const;

    struct Account {
        std::string user_id;
        std::string email;
        std::string token;
        std::string vault_id;
    };
    // A user with a personal vault, written straight into the database.
    Account create_account(const std::string& email = {}) const;

private:
    TempDir dir_;
    TestServerOptions options_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumeth::testing
