// Routing fixture: a database file with the three routing tables (the schema the storage
// migrations create), a registry cell, a router with short pauses, the fakes reachable
// under their fixed names, "*.fake.test" names resolving to a public address (and
// "private.fake.test" to a private one), and fake-backed subscription clients.
#pragma once

#include <memory>
#include <string>

#include "lumeth/base/cipher.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/settings.h"
#include "lumeth/providers/lib/subscription_clients.h"
#include "lumeth/providers/openai/openai_provider.h"
#include "lumeth/providers/rotation/rotating_provider.h"
#include "lumeth/providers/routing/router.h"
#include "providers-core/fixtures.h"
#include "support/provider_environment.h"
#include "support/temp_dir.h"

namespace lumeth::llm::test {

// The constraints shape what tests can store. UNIQUE (user_id, provider_id, scope) allows one row
// per owner, provider and scope, so an own and a shared connection for one provider need different
// scopes. The preset column has no CHECK, so a test can store a preset name the router does not
// know.
inline constexpr const char* kRoutingSchema = R"SQL(
CREATE TABLE provider_connection (
    connection_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    auth_method TEXT NOT NULL CHECK (auth_method IN ('api_key', 'oauth', 'local_endpoint')),
    scope TEXT NOT NULL DEFAULT 'user' CHECK (scope IN ('user', 'shared', 'system')),
    status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'needs_reauth', 'disabled', 'broken')),
    secret_encrypted_json TEXT,
    config_json TEXT,
    expires_at TEXT,
    last_validated_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (user_id, provider_id, scope)
);
CREATE TABLE routing_policy (
    policy_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    task_type TEXT NOT NULL CHECK (task_type IN ('chat', 'realtime', 'speech', 'embedding', 'structured', 'summary',
                                                 'translation', 'extraction', 'graph_extraction', 'insight')),
    provider_name TEXT NOT NULL,
    model TEXT,
    priority INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (user_id, task_type, priority)
);
CREATE TABLE user_routing_preset (
    user_id TEXT PRIMARY KEY,
    preset TEXT NOT NULL DEFAULT 'balanced',
    updated_at TEXT NOT NULL
);
)SQL";

// Every provider variable blank and the local-providers switch off; and cleared again.
inline void blank_environment() {
    lumeth::testing::blank_provider_environment();
    set_setting("LUMETH_LOCAL_PROVIDERS_ENABLED", "");
}
inline void restore_environment() {
    lumeth::testing::restore_provider_environment();
    clear_setting("LUMETH_LOCAL_PROVIDERS_ENABLED");
}

// One provider_connection row. The defaults describe an active API-key connection owned by u1, so
// a test names just the columns it cares about. Designated initialisers must follow the order of
// these fields.
struct Connection {
    std::string id;
    std::string user = "u1";
    std::string provider;
    std::string auth = "api_key";
    std::string scope = "user";
    std::string status = "active";
    std::optional<std::string> secret_json;
    std::optional<std::string> config_json;
    std::optional<std::string> expires_at;
    std::string created = "2025-01-01 00:00:00";
    // Same text format as datetime('now'), so a later string also sorts as a later time.
    std::string updated = "2025-01-01 00:00:00";
};

class RoutingFixture : public FakeServices {
protected:
    // The base set-up runs first because the steps below read the port of `fixed` and the URL of
    // `plain`.
    void SetUp() override {
        FakeServices::SetUp();
        blank_environment();
        set_setting("LUMETH_SECRET_KEY", "test-secret-key");
        db::PoolOptions options;
        options.path = dir.file("routing.db");
        pool = *db::Pool::create(options);
        auto conn = pool->acquire();
        ASSERT_TRUE((*conn)->exec(kRoutingSchema));
        // The router and the tests share this cell, which starts with an empty registry.
        cell = std::make_shared<RegistryCell>(std::make_shared<const ProviderRegistry>());
        router = std::make_unique<LlmRouter>(cell, pool, "jwt-secret");
        router->local_providers_enabled = true;
        router->timings = RouterTimings{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                        std::chrono::milliseconds(1), std::chrono::milliseconds(3000)};
        // A connection to llm.fake.test on port 443 lands on the local fake, while the name itself
        // resolves to a public address. An endpoint can thus pass the address check and still be
        // answered locally.
        net::test_seams::add_connect_to("llm.fake.test", 443, "127.0.0.1", fixed->port());
        // The exact match on private.fake.test must come first, since that name also ends in
        // ".fake.test". Names not listed here fail to resolve.
        net::test_seams::set_resolver([](const std::string& host, std::uint16_t) -> Result<std::vector<net::IpAddress>, std::string> {
            if (host == "private.fake.test") return std::vector<net::IpAddress>{net::IpAddress::v4(10, 0, 0, 7)};
            if (host.ends_with(".fake.test") || host == "openrouter.ai")
                return std::vector<net::IpAddress>{net::IpAddress::v4(93, 184, 216, 34)};
            return std::unexpected(std::string("Name or service not known"));
        });
        const std::string sub_url = plain->openai_base_url();
        // The URL is captured by value, so the installed factory holds no reference to the
        // fixture. Without a model the provider keeps its own default.
        test_seams::set_subscription_factory([sub_url](const std::string& id, const std::string& token,
                                                       const std::optional<std::string>&,
                                                       const std::optional<std::string>& model) -> ProviderHandle {
            auto p = OpenAiCompatibleProvider(token).with_name(id).with_base_url(sub_url);
            if (model) p = std::move(p).with_model(*model);
            return std::make_shared<OpenAiCompatibleProvider>(std::move(p));
        });
        // Rotation state belongs to the process, so what an earlier test left there would
        // otherwise carry over.
        RotationStateStore::process().clear();
    }
    // The factory and the settings outlive the fixture object, so they are undone here, before the
    // base stops.
    void TearDown() override {
        test_seams::set_subscription_factory({});
        restore_environment();
        clear_setting("LUMETH_SECRET_KEY");
        FakeServices::TearDown();
    }

    static std::string enc(const std::string& plain_text) { return *encrypt_stored_secret(plain_text); }
    // Only the key's value is encrypted; the JSON around it stays readable.
    static std::string key_json(const std::string& key) { return dump_json(Json{{"api_key", enc(key)}}); }

    // Values bind by position and must keep the order of the column list. A failed ASSERT leaves
    // this helper but not the calling test.
    void insert(const Connection& c) {
        auto conn = pool->acquire();
        auto done = (*conn)->execute(
            "INSERT INTO provider_connection (connection_id, user_id, provider_id, auth_method, scope, status, "
            "secret_encrypted_json, config_json, expires_at, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
            c.id, c.user, c.provider, c.auth, c.scope, c.status, c.secret_json, c.config_json, c.expires_at, c.created,
            c.updated);
        ASSERT_TRUE(done) << done.error().message;
    }
    // Takes several statements in one string, which the tests use to empty the three tables at
    // once.
    void sql(const std::string& statement) {
        auto conn = pool->acquire();
        auto done = (*conn)->exec(statement);
        ASSERT_TRUE(done) << done.error().message;
    }
    // Replaces the registry in the shared cell, so the existing router sees it without being
    // rebuilt.
    void set_registry(ProviderRegistry registry) { cell->store(std::make_shared<const ProviderRegistry>(std::move(registry))); }

    // Members are destroyed in reverse order, so the directory goes after the pool that has its
    // file open.
    lumeth::testing::TempDir dir;
    db::PoolHandle pool;
    std::shared_ptr<RegistryCell> cell;
    std::unique_ptr<LlmRouter> router;
    const UserId user{"u1"};
};

}  // namespace lumeth::llm::test
