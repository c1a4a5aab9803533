// The provider settings routes against the real backend: a TestServer over a fresh data
// directory, a second backend on the same database with the local-providers switch off,
// a TLS fake standing in for the fixed outside hosts and for "llm.fake.test" (reached
// through the test seams, "*.fake.test" resolving to a public address and
// "private.fake.test" to a private one), and a plain fake as the local model server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "lumeth/backend/lib/backend.h"
#include "lumeth/base/cipher.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/test_seams.h"
#include "support/provider_environment.h"
#include "support/test_server.h"
#include "support/fakes/fake_providers.h"

namespace lumeth::provider_settings::test {

// SetUp points port 443 of each of these at the TLS fake. A test that reaches another outside host
// has to add its own redirect.
inline const char* const kFixedHosts[] = {"api.openai.com", "api.anthropic.com", "openrouter.ai", "llm.fake.test"};

// Each test gets its own pair of fakes, server and account. The connect redirects, extra CA and
// resolver belong to the whole process rather than to the server, so SetUp installs them and
// TearDown has to take them away again.
class ProvidersApi : public ::testing::Test {
protected:
    void SetUp() override {
        testing::blank_provider_environment();
        set_setting("LUMETH_LOCAL_PROVIDERS_ENABLED", "true");
        fixed = std::make_unique<fakes::FakeLlmServer>(fakes::FakeLlmOptions{.tls = true});
        local = std::make_unique<fakes::FakeLlmServer>();
        // Cleared first because the redirects below carry the port of this test's fake, and one
        // left from an earlier test would point at a server that is gone.
        net::test_seams::reset();
        for (const char* host : kFixedHosts) net::test_seams::add_connect_to(host, 443, "127.0.0.1", fixed->port());
        net::test_seams::set_extra_ca_pem(fakes::test_pki().ca_pem);
        // The exact name has to be tested before the suffix: "private.fake.test" also ends in
        // ".fake.test" and would otherwise get the public address. A name that matches neither
        // check fails like an unknown host.
        net::test_seams::set_resolver(
            [](const std::string& host, std::uint16_t) -> Result<std::vector<net::IpAddress>, std::string> {
                if (host == "private.fake.test") return std::vector<net::IpAddress>{net::IpAddress::v4(10, 0, 0, 7)};
                if (host.ends_with(".fake.test") || host == "openrouter.ai")
                    return std::vector<net::IpAddress>{net::IpAddress::v4(93, 184, 216, 34)};
                return std::unexpected(std::string("Name or service not known"));
            });
        server = std::make_unique<testing::TestServer>();
        user = server->create_account();
    }

    // The second backend works on the first server's pool and data directory, so it is stopped and
    // released before that server goes. The seams are reset once neither is running.
    void TearDown() override {
        if (switched_off) switched_off->stop();
        switched_off.reset();
        server.reset();
        net::test_seams::reset();
        testing::restore_provider_environment();
        clear_setting("LUMETH_LOCAL_PROVIDERS_ENABLED");
    }

    // A second backend on the same database whose local-providers switch is off.
    std::uint16_t switched_off_port() {
        // Started by the first call that asks for it and reused for the rest of the test, so tests
        // that leave the switch on pay nothing.
        if (!switched_off) {
            BackendConfig config;
            config.files_dir = (server->data_dir() / "data" / "files").string();
            // With the same secret, a token issued through the first backend is also good at this
            // one.
            config.jwt_secret = server->jwt_secret();
            config.local_providers_enabled = false;
            auto started = start_backend(config, server->pool());
            EXPECT_TRUE(started) << (started ? "" : started.error().chain());
            switched_off = std::move(*started);
        }
        return switched_off->address().port;
    }

    // The path is appended to the providers prefix and so starts with a slash. An empty token
    // means the fixture's own user. Without a body, neither text nor a content type is sent.
    testing::HttpResponse call(const std::string& method, const std::string& path, const std::optional<Json>& body = {},
                               const std::string& token = {}, bool local_switch_on = true) {
        testing::HeaderList headers{{"Authorization", "Bearer " + (token.empty() ? user.token : token)}};
        std::string text;
        if (body) {
            headers.emplace_back("Content-Type", "application/json");
            text = dump_json(*body);
        }
        const std::uint16_t port = local_switch_on ? server->port() : switched_off_port();
        return testing::http_request(port, method, "/api/v1/providers" + path, text, headers);
    }

    // A failed ASSERT here only leaves this helper. The failure is recorded, but the calling test
    // runs on. Values are pasted into the statement as they are, so the caller does the quoting.
    void sql(const std::string& statement) {
        auto conn = server->pool()->acquire();
        ASSERT_TRUE(conn);
        auto done = (*conn)->exec(statement);
        ASSERT_TRUE(done) << done.error().message << " in " << statement;
    }

    std::optional<std::string> query_text(const std::string& statement) {
        auto conn = server->pool()->acquire();
        EXPECT_TRUE(conn);
        auto text = (*conn)->query_text(statement);
        EXPECT_TRUE(text) << text.error().message;
        return text ? *text : std::nullopt;
    }

    // A shared connection of another user (only migrations of old databases write those).
    void insert_shared(const std::string& id, const std::string& provider, const std::string& auth,
                       const std::string& config_json, const std::string& updated = "2030-01-01T00:00:00+00:00") {
        // A fresh account each time, so the connection never belongs to the fixture's user.
        auto other = server->create_account();
        sql("INSERT INTO provider_connection (connection_id, user_id, provider_id, auth_method, scope, status, "
            "secret_encrypted_json, config_json, created_at, updated_at) VALUES ('" +
            id + "', '" + other.user_id + "', '" + provider + "', '" + auth + "', 'shared', 'active', " +
            (auth == "api_key" ? "'" + dump_json(Json{{"api_key", *encrypt_secret("shared-key")}}) + "'" : "NULL") +
            ", '" + config_json + "', '" + updated + "', '" + updated + "')");
    }

    // An answer without an "error" member comes back whole, so a failed comparison shows what the
    // server really sent.
    static std::string error_message(const testing::HttpResponse& r) {
        const Json body = r.json();
        if (!body.is_object() || !body.contains("error")) return r.body;
        return body["error"]["message"].get<std::string>();
    }

    std::unique_ptr<fakes::FakeLlmServer> fixed;  // https://api.openai.com, https://llm.fake.test, ...
    std::unique_ptr<fakes::FakeLlmServer> local;  // http://127.0.0.1:PORT, the local model server
    std::unique_ptr<testing::TestServer> server;
    testing::TestServer::Account user;
    // Null until switched_off_port() first runs.
    std::unique_ptr<RunningBackend> switched_off;
};

}  // namespace lumeth::provider_settings::test
