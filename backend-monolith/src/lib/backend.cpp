#include "backend-monolith/src/lib/backend.h"

#include <thread>

#include "backend-monolith/src/lib/api_service.h"
#include "backend-monolith/src/lib/cors.h"
#include "backend-monolith/src/lib/openapi.h"
#include "backend-monolith/src/lib/route_table.h"
#include "backend-monolith/src/routes/auth.h"
#include "backend-monolith/src/routes/system.h"
#include "lumeth/base/settings.h"

namespace lumeth {
namespace {

class Backend final : public RunningBackend {
public:
    Backend(AppState state, std::unique_ptr<http::Server> server, BoundAddress address)
        : state_(std::move(state)), server_(std::move(server)), address_(std::move(address)) {}
    ~Backend() override { stop(); }

    void start() {
        thread_ = std::thread([this] { (void)server_->run(); });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const BoundAddress& address() const override { return address_; }
    const AppState& state() const override { return state_; }
    void stop() override {
        server_->stop();
        join();
    }

private:
    AppState state_;
    std::unique_ptr<http::Server> server_;
    BoundAddress address_;
    std::thread thread_;
};

std::optional<std::vector<std::string>> cors_setting() {
    auto text = setting("CORS_ORIGIN");
    if (!text) return std::nullopt;
    auto origins = parse_cors_origins(*text);
    if (!origins || origins->empty()) return std::nullopt;
    return origins;
}

}  // namespace

http::Router build_router(const AppState& state) {
    http::Router router(api_routes());
    add_openapi_routes(router);
    bind_system_routes(router, state);
    bind_auth_routes(router, state);
    return router;
}

Result<std::unique_ptr<RunningBackend>, Error> start_backend(const BackendConfig& config, db::PoolHandle pool,
                                                             AddressReport report) {
    // The provider registry; subsystems that have not landed leave it empty.
    auto registry = std::make_shared<const llm::ProviderRegistry>();

    AppState state;
    state.jwt_secret = config.jwt_secret;
    state.files_dir = config.files_dir;
    state.started_at = std::chrono::steady_clock::now();
    state.db = pool;
    state.providers = std::make_shared<llm::RegistryCell>(registry);
    state.local_vault_enabled = config.local_vault_enabled;
    state.local_providers_enabled = config.local_providers_enabled;

    auto blocking = std::make_shared<BlockingPool>();
    auto service = std::make_shared<ApiService>(build_router(state), state.jwt_secret, cors_setting(), blocking);
    auto server = std::make_unique<http::Server>(service);
    auto bound = server->bind(config.host, config.port);
    if (!bound) return std::unexpected(std::move(bound).error());
    if (report) report(*bound);
    auto backend = std::make_unique<Backend>(std::move(state), std::move(server), *bound);
    backend->start();
    return std::unique_ptr<RunningBackend>(std::move(backend));
}

Status run_backend(const BackendConfig& config, db::PoolHandle pool, AddressReport report) {
    auto backend = start_backend(config, std::move(pool), std::move(report));
    if (!backend) return std::unexpected(std::move(backend).error());
    static_cast<Backend&>(**backend).join();
    return {};
}

}  // namespace lumeth
