// Backend start-up: builds the shared state (provider registry, AppState, embedding
// service, job events), starts the job workers, builds the router, binds the listener,
// reports the bound address once, starts the start-up backfill and serves connections.
// run_backend blocks for the life of the process; start_backend gives a handle that
// serves on its own threads (tests, benchmarks and the desktop use it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/http/server.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/base/pool.h"
#include "lumeth/base/result.h"

namespace lumeth {

namespace jobs {
class JobEventChannel;
}

struct BackendConfig {
    std::string database_path;  // not read: the caller opens the database
    std::string files_dir;
    std::string jwt_secret;
    std::string host = "127.0.0.1";
    std::string port = "0";
    bool local_vault_enabled = true;
    // Lets users reach model servers on this machine (loopback addresses); off unless the
    // program that starts the backend opts in (the desktop always; lumeth-server with
    // LUMETH_LOCAL_PROVIDERS_ENABLED).
    bool local_providers_enabled = false;
    // Job workers to start; none: JOB_RUNNER_WORKERS decides. With 0, queued jobs stay as
    // the requests left them and the start-up backfill does not run (tests and benchmarks
    // that read the queue).
    std::optional<std::size_t> job_workers;
};

using BoundAddress = http::Server::Bound;
// Receives the bound address once, after the listener is bound and before any request
// is served. Never called when start-up fails earlier.
using AddressReport = std::function<void(const BoundAddress&)>;

class RunningBackend {
public:
    virtual ~RunningBackend() = default;
    virtual const BoundAddress& address() const = 0;
    virtual const AppState& state() const = 0;
    // Stops serving and waits for the server threads (tests); the process normally never stops it.
    virtual void stop() = 0;
    // The graceful stop at the end of the process: stops accepting, lets the requests
    // already begun be answered (up to `grace`), then stops the job workers, each after
    // its current step, and waits for them.
    virtual void shutdown(std::chrono::milliseconds grace) {
        (void)grace;
        stop();
    }
};

// Builds everything, binds and starts serving on background threads.
Result<std::unique_ptr<RunningBackend>, Error> start_backend(const BackendConfig& config, db::PoolHandle pool,
                                                             AddressReport report = {});
// The same, then blocks until serving ends.
Status run_backend(const BackendConfig& config, db::PoolHandle pool, AddressReport report = {});

// The router of the whole API with every landed subsystem's handlers bound. The job event
// stream subscribes to `job_events` (none: a channel that never carries anything).
http::Router build_router(const AppState& state, std::shared_ptr<jobs::JobEventChannel> job_events = nullptr);

}  // namespace lumeth
