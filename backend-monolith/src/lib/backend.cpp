#include "lumeth/backend/lib/backend.h"

#include <charconv>
#include <thread>

#include "lumeth/backend/jobs/startup.h"
#include "lumeth/backend/lib/api_service.h"
#include "lumeth/backend/lib/cors.h"
#include "lumeth/backend/lib/openapi.h"
#include "lumeth/backend/lib/route_table.h"
#include "lumeth/backend/providers/lumeth_cloud.h"
#include "lumeth/backend/routes/auth.h"
#include "lumeth/backend/routes/jobs.h"
#include "lumeth/backend/routes/notes.h"
#include "lumeth/backend/routes/providers.h"
#include "lumeth/backend/routes/retrieval.h"
#include "lumeth/backend/routes/system.h"
#include "lumeth/base/settings.h"
#include "lumeth/indexing/vector_index.h"

namespace lumeth {
namespace {

class Backend final : public RunningBackend {
public:
    Backend(AppState state, std::unique_ptr<http::Server> server, BoundAddress address,
            std::unique_ptr<jobs::JobSystem> jobs, std::shared_ptr<indexing::VectorIndex> vector_index)
        : state_(std::move(state)),
          server_(std::move(server)),
          address_(std::move(address)),
          jobs_(std::move(jobs)),
          vector_index_(std::move(vector_index)) {}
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
        jobs_->stop();
    }

private:
    AppState state_;
    std::unique_ptr<http::Server> server_;
    BoundAddress address_;
    std::unique_ptr<jobs::JobSystem> jobs_;
    std::shared_ptr<indexing::VectorIndex> vector_index_;
    std::thread thread_;
};

std::optional<std::vector<std::string>> cors_setting() {
    auto text = setting("CORS_ORIGIN");
    if (!text) return std::nullopt;
    auto origins = parse_cors_origins(*text);
    if (!origins || origins->empty()) return std::nullopt;
    return origins;
}

// LUMETH_VECTOR_INDEX_EXACT_BELOW: vaults with fewer vectors are searched in chunk_vectors
// itself (default 512).
indexing::VectorIndexOptions vector_index_options() {
    indexing::VectorIndexOptions options;
    if (auto text = setting("LUMETH_VECTOR_INDEX_EXACT_BELOW")) {
        std::size_t value = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (ec == std::errc() && end == text->data() + text->size()) options.exact_below = value;
    }
    return options;
}

}  // namespace

http::Router build_router(const AppState& state, std::shared_ptr<jobs::JobEventChannel> job_events) {
    http::Router router(api_routes());
    add_openapi_routes(router);
    bind_system_routes(router, state);
    bind_jobs_routes(router, state, std::move(job_events));
    bind_auth_routes(router, state);
    bind_notes_routes(router, state);
    bind_providers_routes(router, state);
    // The one retrieval service of the backend, shared by every area that retrieves.
    const auto retrieval_service = retrieval::make_retrieval_service(state);
    bind_retrieval_routes(router, state, retrieval_service);
    return router;
}

Result<std::unique_ptr<RunningBackend>, Error> start_backend(const BackendConfig& config, db::PoolHandle pool,
                                                             AddressReport report) {
    auto registry = llm::build_provider_registry(pool, config.jwt_secret);
    if (!registry) return std::unexpected(Error("Failed to build provider registry", Error(registry.error().display())));

    AppState state;
    state.jwt_secret = config.jwt_secret;
    state.files_dir = config.files_dir;
    state.started_at = std::chrono::steady_clock::now();
    state.db = pool;
    state.providers = std::make_shared<llm::RegistryCell>(std::move(*registry));
    state.local_vault_enabled = config.local_vault_enabled;
    state.local_providers_enabled = config.local_providers_enabled;

    // The vector search index loads in the background; searches use chunk_vectors until it
    // is ready. It is open before the workers start, so it sees every write they make.
    auto vector_index = indexing::VectorIndex::open(pool, vector_index_options());

    // The job event channel and the workers, before the router.
    auto job_events = std::make_shared<jobs::JobEventChannel>(jobs::kJobEventCapacity);
    auto job_system = jobs::JobSystem::start(state, job_events);

    auto blocking = std::make_shared<BlockingPool>();
    auto service =
        std::make_shared<ApiService>(build_router(state, job_events), state.jwt_secret, cors_setting(), blocking);
    auto server = std::make_unique<http::Server>(service);
    auto bound = server->bind(config.host, config.port);
    if (!bound) return std::unexpected(std::move(bound).error());
    if (report) report(*bound);
    job_system->start_backfill();
    auto backend = std::make_unique<Backend>(std::move(state), std::move(server), *bound, std::move(job_system),
                                             std::move(vector_index));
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
