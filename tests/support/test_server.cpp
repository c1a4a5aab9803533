/*
 * Runs a real backend inside the test process and gives tests ways to reach it: HTTP requests,
 * signed tokens and accounts inserted by SQL. The constructor applies settings, prepares the data
 * directory, then starts the backend on the pool that preparation produced. Tests share that pool
 * and the JWT secret with the running server, so rows and tokens made here are meant for the same
 * database and key it uses.
 */
#include "support/test_server.h"

#include <stdexcept>

#include "lumeth/backend/middleware/auth.h"
#include "lumeth/desktop/core/startup.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/time.h"

namespace lumeth::testing {

struct TestServer::Impl {
    desktop::PreparedEnvironment env;
    std::unique_ptr<RunningBackend> backend;
};

TestServer::TestServer(TestServerOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    // Settings go in first so that both the preparation and the backend start run with them in
    // place.
    for (const auto& [k, v] : options_.settings) set_setting(k, v);
    auto env = desktop::prepare_backend_environment(dir_.path());
    if (!env) throw std::runtime_error("test server: " + env.error().chain());
    impl_->env = std::move(*env);
    BackendConfig config;
    config.database_path = impl_->env.database_path.string();
    config.files_dir = (dir_.path() / "data" / "files").string();
    config.jwt_secret = impl_->env.jwt_secret;
    config.local_providers_enabled = options_.local_providers_enabled;
    config.local_vault_enabled = options_.local_vault_enabled;
    config.job_workers = options_.job_workers;
    auto backend = start_backend(config, impl_->env.pool);
    if (!backend) throw std::runtime_error("test server: " + backend.error().chain());
    impl_->backend = std::move(*backend);
}

TestServer::~TestServer() {
    // The backend is stopped and released while its settings, pool and directory still exist.
    // Members are then destroyed in reverse order, so `impl_` with the pool handle goes before
    // `dir_` deletes the files.
    if (impl_->backend) impl_->backend->stop();
    impl_->backend.reset();
    for (const auto& [k, v] : options_.settings) clear_setting(k);
}

std::uint16_t TestServer::port() const { return impl_->backend->address().port; }
const AppState& TestServer::state() const { return impl_->backend->state(); }
db::PoolHandle TestServer::pool() const { return impl_->env.pool; }
const std::string& TestServer::jwt_secret() const { return impl_->env.jwt_secret; }

HttpResponse TestServer::request(const std::string& method, const std::string& target, const std::string& body,
                                 HeaderList headers, const std::string& token) const {
    // An empty token sends no Authorization header. `headers` is a by-value copy, so the caller's
    // list stays unchanged.
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return http_request(port(), method, target, body, headers);
}

std::string TestServer::mint_token(const std::string& user_id, const std::string& email,
                                   std::int64_t ttl_seconds) const {
    const auto now = now_epoch_seconds();
    Json header = Json::object();
    header["typ"] = "JWT";
    header["alg"] = "HS256";
    // Expiry comes before issue time here. With now at 1000, a ttl of 3600 gives 4600 and 1000; a
    // negative ttl of -60 gives 940, a token already expired.
    http::Claims claims{user_id, email, static_cast<std::uint64_t>(now + ttl_seconds), static_cast<std::uint64_t>(now)};
    return auth::sign_hs256(header, auth::claims_json(claims), jwt_secret());
}

TestServer::Account TestServer::create_account(const std::string& email) const {
    Account a;
    a.user_id = new_uuid_v4();
    a.vault_id = new_uuid_v4();
    a.email = email.empty() ? "user-" + a.user_id.substr(0, 8) + "@example.test" : email;
    auto conn = pool()->acquire();
    if (!conn) throw std::runtime_error("test server: no connection");
    const auto now = now_rfc3339();
    // One transaction covers the three inserts, with the user and the vault written before the row
    // that links them. The || chain stops at the first failure, so commit is reached only when
    // every insert succeeded.
    auto tx = (*conn)->begin_immediate();
    if (!tx ||
        !(*conn)->execute("INSERT INTO user (user_id, email, password_hash, display_name, preferred_language, "
                          "onboarding_completed, created_at, updated_at) VALUES (?, ?, 'x', 'Test User', 'en', TRUE, ?, ?)",
                          a.user_id, a.email, now, now) ||
        !(*conn)->execute("INSERT INTO vault (vault_id, name, created_at) VALUES (?, 'Personal', ?)", a.vault_id, now) ||
        !(*conn)->execute("INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, 'owner')", a.user_id,
                          a.vault_id) ||
        !tx->commit())
        throw std::runtime_error("test server: cannot create account: " + (*conn)->last_error().message);
    // Minted only after the commit, with the default lifetime of one hour.
    a.token = mint_token(a.user_id, a.email);
    return a;
}

}  // namespace lumeth::testing
