/*
 * Assembles the server process and controls its lifetime. start_backend builds the provider
 * registry, the shared state, the vector index, the job system, the router and the HTTP server in
 * that order, binds the address and hands everything to a Backend. The Backend runs the server on
 * a thread of its own, and stopping it ends the server first and the jobs last. run_backend does
 * the same and then blocks until the server thread ends.
 */
#include "lumeth/backend/lib/backend.h"

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "lumeth/backend/http/multipart.h"
#include "lumeth/backend/jobs/startup.h"
#include "lumeth/backend/lib/api_service.h"
#include "lumeth/backend/lib/cors.h"
#include "lumeth/backend/lib/openapi.h"
#include "lumeth/backend/lib/route_table.h"
#include "lumeth/backend/providers/lumeth_cloud.h"
#include "lumeth/backend/routes/analytics.h"
#include "lumeth/backend/routes/auth.h"
#include "lumeth/backend/routes/claims.h"
#include "lumeth/backend/routes/files.h"
#include "lumeth/backend/routes/insights.h"
#include "lumeth/backend/routes/local_vault.h"
#include "lumeth/backend/routes/context.h"
#include "lumeth/backend/routes/graph.h"
#include "lumeth/backend/routes/jobs.h"
#include "lumeth/backend/routes/knowledge_health.h"
#include "lumeth/backend/routes/notes.h"
#include "lumeth/backend/routes/output_generation.h"
#include "lumeth/backend/routes/output_review.h"
#include "lumeth/backend/routes/outputs.h"
#include "lumeth/backend/routes/providers.h"
#include "lumeth/backend/routes/realtime.h"
#include "lumeth/backend/routes/subscription_auth.h"
#include "lumeth/backend/routes/retrieval.h"
#include "lumeth/backend/routes/skills.h"
#include "lumeth/backend/routes/speech.h"
#include "lumeth/backend/routes/sources.h"
#include "lumeth/backend/routes/system.h"
#include "lumeth/backend/routes/templates.h"
#include "lumeth/backend/routes/thinking_tools.h"
#include "lumeth/backend/services/analytics/export.h"
#include "lumeth/backend/services/files.h"
#include "lumeth/base/memory.h"
#include "lumeth/backend/routes/session_improvement.h"
#include "lumeth/backend/routes/session_insights.h"
#include "lumeth/backend/routes/think_sessions.h"
#include "lumeth/base/settings.h"
#include "lumeth/indexing/vector_index.h"

namespace lumeth {
namespace {

// Hands freed memory back to the system once the server has gone quiet after serving
// (no request begun for a whole period): glibc otherwise keeps inside its arenas what a
// burst of requests freed.
class IdleTrim {
public:
    // This is also the sampling interval, so memory is released between 5 and 10 seconds after the
    // last request began, depending on where in an interval it fell.
    static constexpr std::chrono::seconds kQuietPeriod{5};

    // The thread keeps a reference to the server, so this object must be destroyed first.
    // Destroying it requests a stop, which wakes the wait at once, and joins the thread.
    explicit IdleTrim(const http::Server& server)
        : thread_([&server](std::stop_token stop) {
              // Guards no data; the condition variable needs a lock to wait on. Nobody notifies it
              // and its predicate is always false, so the wait ends only by timeout or stop
              // request.
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              // Starting with trimmed equal to the current count means that a server which has
              // served nothing is never trimmed.
              std::uint64_t seen = server.requests_begun(), trimmed = seen;
              while (true) {
                  (void)wake.wait_for(lock, stop, kQuietPeriod, [] { return false; });
                  if (stop.stop_requested()) return;
                  const std::uint64_t begun = server.requests_begun();
                  // The second test limits the release to once per quiet spell. If samples read 0,
                  // 7, 7, 7, the first 7 only updates seen, the second releases memory, and the
                  // third does nothing because trimmed is already 7.
                  if (begun == seen && begun != trimmed) {
                      release_free_memory();
                      trimmed = begun;
                  }
                  seen = begun;
              }
          }) {}

private:
    std::jthread thread_;
};

// Owns all parts of a running server. Members are destroyed in reverse order of declaration, so
// that order is part of the design: the trimmer goes first, then the vector index, the jobs, the
// server, the blocking pool and finally the state. Moving a member changes what is still alive
// when another one is torn down.
class Backend final : public RunningBackend {
public:
    Backend(AppState state, std::shared_ptr<BlockingPool> blocking, std::unique_ptr<http::Server> server,
            BoundAddress address, std::unique_ptr<jobs::JobSystem> jobs,
            std::shared_ptr<indexing::VectorIndex> vector_index)
        : state_(std::move(state)),
          blocking_(std::move(blocking)),
          server_(std::move(server)),
          address_(std::move(address)),
          jobs_(std::move(jobs)),
          vector_index_(std::move(vector_index)) {}
    // Must run before the members go: destroying a std::thread that is still joinable terminates
    // the process.
    ~Backend() override { stop(); }

    // To be called once, since assigning to a thread that is still running also terminates. The
    // object must not move afterwards, as the thread holds this.
    void start() {
        thread_ = std::thread([this] { (void)server_->run(); });
        trim_.emplace(*server_);
    }
    void join() {
        // The check makes a second call harmless, such as the destructor's after run_backend has
        // already joined.
        if (thread_.joinable()) thread_.join();
    }
    const BoundAddress& address() const override { return address_; }
    const AppState& state() const override { return state_; }
    // The jobs are stopped only after the server thread has ended, so the job system is still
    // there while that thread finishes.
    void stop() override {
        server_->stop();
        join();
        jobs_->stop();
    }
    // Same order as stop, but the grace period applies to the server alone; the jobs get no time
    // limit here.
    void shutdown(std::chrono::milliseconds grace) override {
        server_->shutdown(grace);
        join();
        jobs_->stop();
    }

private:
    // Holds a raw pointer to the pool that blocking_ keeps alive.
    AppState state_;
    // Goes after the server (which shares it): waits for the work still queued or running
    // there, such as the status resets of dropped streams.
    std::shared_ptr<BlockingPool> blocking_;
    std::unique_ptr<http::Server> server_;
    BoundAddress address_;
    std::unique_ptr<jobs::JobSystem> jobs_;
    std::shared_ptr<indexing::VectorIndex> vector_index_;
    std::thread thread_;
    std::optional<IdleTrim> trim_;  // before the server goes
};

// No value means that CORS handling is off. That is the result for an unset variable, for an empty
// list, and for a list with even one entry that does not parse.
std::optional<std::vector<std::string>> cors_setting() {
    auto text = setting("CORS_ORIGIN");
    if (!text) return std::nullopt;
    auto origins = parse_cors_origins(*text);
    if (!origins || origins->empty()) return std::nullopt;
    return origins;
}

// LUMETH_VECTOR_INDEX_EXACT_BELOW: vaults with fewer vectors are searched in chunk_vectors
// itself (default 1).
indexing::VectorIndexOptions vector_index_options() {
    indexing::VectorIndexOptions options;
    if (auto text = setting("LUMETH_VECTOR_INDEX_EXACT_BELOW")) {
        std::size_t value = 0;
        auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
        // The whole text must be a number: "100" is taken, while "100x", "-1", " 100" and an
        // overflowing value leave the default in place.
        if (ec == std::errc() && end == text->data() + text->size()) options.exact_below = value;
    }
    return options;
}

}  // namespace

// Starts from the route table and lets each area attach its handlers to it. The job event channel
// must be the one given to the job system, as start_backend does, so that the job routes and the
// workers share it.
http::Router build_router(const AppState& state, std::shared_ptr<jobs::JobEventChannel> job_events) {
    http::Router router(api_routes());
    add_openapi_routes(router);
    bind_system_routes(router, state);
    bind_jobs_routes(router, state, std::move(job_events));
    bind_auth_routes(router, state);
    bind_notes_routes(router, state);
    bind_outputs_routes(router, state);
    bind_output_review_routes(router, state);
    bind_templates_routes(router, state);
    bind_providers_routes(router, state);
    bind_claims_routes(router, state);
    bind_files_routes(router, state);
    bind_sources_routes(router, state);
    bind_insights_routes(router, state);
    bind_local_vault_routes(router, state);
    bind_think_session_routes(router, state);
    bind_session_insight_routes(router, state);
    bind_graph_routes(router, state);
    bind_knowledge_health_routes(router, state);
    bind_context_routes(router, state);
    bind_skills_routes(router, state);
    bind_speech_routes(router, state);
    bind_realtime_routes(router, state);
    bind_subscription_auth_routes(router, state);
    bind_analytics_routes(router, state);
    // The one retrieval service of the backend, shared by every area that retrieves.
    const auto retrieval_service = retrieval::make_retrieval_service(state);
    bind_retrieval_routes(router, state, retrieval_service);
    bind_output_generation_routes(router, state, retrieval_service);
    bind_session_turn_routes(router, state, retrieval_service);
    bind_thinking_tools_routes(router, state, retrieval_service);
    bind_session_improvement_routes(router, state, retrieval_service);
    return router;
}

// Fails if the provider registry cannot be built or the address cannot be bound. The registry
// comes first, so its failure leaves nothing started; by the time of the bind the job system is
// already up and is torn down on the way out.
Result<std::unique_ptr<RunningBackend>, Error> start_backend(const BackendConfig& config, db::PoolHandle pool,
                                                             AddressReport report) {
    auto registry = llm::build_provider_registry(pool, config.jwt_secret);
    if (!registry) return std::unexpected(Error("Failed to build provider registry", Error(registry.error().display())));

    // Every field is filled in before the job system and the router receive the state.
    AppState state;
    state.jwt_secret = config.jwt_secret;
    state.files_dir = config.files_dir;
    state.started_at = std::chrono::steady_clock::now();
    state.db = pool;
    state.retrieval_reads = retrieval::open_retrieval_read_pool(pool);
    state.providers = std::make_shared<llm::RegistryCell>(std::move(*registry));
    state.local_vault_enabled = config.local_vault_enabled;
    state.local_providers_enabled = config.local_providers_enabled;
    auto blocking = std::make_shared<BlockingPool>();
    // A plain pointer, valid only while someone holds the shared pool; the service and the Backend
    // both do.
    state.blocking = blocking.get();

    // The vector search index loads in the background; searches use chunk_vectors until it
    // is ready. It is open before the workers start, so it sees every write they make.
    auto vector_index = indexing::VectorIndex::open(pool, vector_index_options());

    // The job event channel and the workers, before the router.
    auto job_events = std::make_shared<jobs::JobEventChannel>(jobs::kJobEventCapacity);
    auto runner_options = jobs::runner_options_from_settings();
    // An explicit count in the configuration overrides the settings, and that includes zero.
    if (config.job_workers) runner_options.workers = *config.job_workers;
    auto job_system = jobs::JobSystem::start(state, job_events, std::move(runner_options));

    auto service =
        std::make_shared<ApiService>(build_router(state, job_events), state.jwt_secret, cors_setting(), blocking);
    // Uploads are spooled beside the file store (the same file system), and what a
    // crashed process left there goes first.
    http::ServerOptions server_options;
    server_options.upload_dir = files::upload_spool_directory(state.files_dir);
    // Both spools are cleared before the server binds, so no upload or export of this process can
    // be among the files removed.
    http::clear_multipart_spool(server_options.upload_dir);
    analytics::clear_export_spool(analytics::export_spool_directory(state.files_dir));
    auto server = std::make_unique<http::Server>(service, server_options);
    // Binding here, before the server thread starts, lets a failure reach the caller as an error,
    // and gives report the address actually bound.
    auto bound = server->bind(config.host, config.port);
    if (!bound) return std::unexpected(std::move(bound).error());
    if (report) report(*bound);
    // An unset count compares unequal to zero, so the backfill is skipped only when the
    // configuration asks for zero workers.
    if (config.job_workers != std::size_t{0}) job_system->start_backfill();
    auto backend = std::make_unique<Backend>(std::move(state), std::move(blocking), std::move(server), *bound,
                                             std::move(job_system), std::move(vector_index));
    // Started only once the Backend is at its final place on the heap, because its threads refer
    // to it and to its server.
    backend->start();
    return std::unique_ptr<RunningBackend>(std::move(backend));
}

// Blocks until the server's run loop returns. The Backend is then destroyed on leaving, which
// stops the jobs. The cast holds because start_backend creates no other kind of RunningBackend.
Status run_backend(const BackendConfig& config, db::PoolHandle pool, AddressReport report) {
    auto backend = start_backend(config, std::move(pool), std::move(report));
    if (!backend) return std::unexpected(std::move(backend).error());
    static_cast<Backend&>(**backend).join();
    return {};
}

}  // namespace lumeth
