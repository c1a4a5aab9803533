// AppState: what every handler of the HTTP API shares — the JWT secret, the file store
// path, the start instant, the database pool and retrieval's read pool beside it, the
// provider registry, the server's pool for blocking work and two feature switches. Built once at backend start-up and copied into
// handlers; a copy shares the pool and the registry (reference counted). The fields are
// never changed after start-up.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lumeth/base/blocking_pool.h"
#include "lumeth/base/pool.h"
#include "lumeth/providers/lib/provider.h"

namespace lumeth {

struct AppState {
    std::string jwt_secret;
    std::string files_dir;
    std::chrono::steady_clock::time_point started_at;
    db::PoolHandle db;
    // Retrieval's own connections to the same database (see open_retrieval_read_pool in
    // services/retrieval/records.h); absent: retrieval reads with `db`.
    db::PoolHandle retrieval_reads;
    std::shared_ptr<llm::RegistryCell> providers;
    // Where work that a handler starts and does not wait for runs (absent outside a running
    // backend: such work then runs where it starts). The backend outlives every handler and
    // waits for this pool's work when it stops, before the database closes.
    BlockingPool* blocking = nullptr;
    bool local_vault_enabled = false;
    bool local_providers_enabled = false;
};

}  // namespace lumeth
