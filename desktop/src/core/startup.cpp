/*
 * Prepares the data directory for a backend, and later closes that backend down in order.
 * Preparation takes the start-up lock before it touches secrets or the database, so two processes
 * do not create them at once; the lock travels in the returned environment. Shutdown stops the
 * backend before the pool it works on is closed.
 */
#include "lumeth/desktop/core/startup.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "lumeth/backend/db/db_error.h"
#include "lumeth/base/cipher.h"
#include "lumeth/base/settings.h"

namespace lumeth::desktop {

Result<PreparedEnvironment, EnvironmentError> prepare_backend_environment(const std::filesystem::path& data_dir,
                                                               const EnvironmentOptions& options) {
    auto done = [&](std::string_view step) {
        if (options.step_done) options.step_done(step);
    };
    PreparedEnvironment env;
    env.data_dir = std::filesystem::absolute(data_dir);
    TRY(prepare_data_dir(env.data_dir));
    done("app_data_dir");

    // Tells a lock held by another instance, which callers treat as a duplicate launch, from any
    // other failure to take it.
    bool held = false;
    auto lock = acquire_startup_lock(env.data_dir, &held);
    if (!lock) {
        if (held) return std::unexpected(EnvironmentError(Error(kDuplicateInstanceMessage), true));
        return std::unexpected(std::move(lock).error());
    }
    env.lock = std::move(*lock);
    done("startup_lock");

    env.jwt_secret = TRY(read_or_create_secret(env.data_dir, kJwtSecretFile, kJwtSecretLabel));
    done("jwt_secret");

    auto encryption = TRY(read_or_create_secret(env.data_dir, kEncryptionSecretFile, kEncryptionSecretLabel, true));
    // The key is not part of the returned environment; it goes into the process settings under
    // kSecretKeyVariable.
    set_setting(std::string(kSecretKeyVariable), std::move(encryption));
    done("encryption_secret");

    env.database_path = env.data_dir / kDatabaseFile;
    const std::string database = sanitize_path_text(env.database_path);
    TRY(make_database_private(database));
    env.pool = TRY(db::open_pool_with_retry(database, options.database));
    done("pool+migrations");
    return env;
}

// The thread is detached and cannot be called off: once this runs, the process must end within
// kShutdownLimit or it exits with status 1.
void limit_shutdown_time(std::function<void(const std::string&)> log) {
    std::thread([log = std::move(log)] {
        std::this_thread::sleep_for(kShutdownLimit);
        if (log) log("the graceful stop took too long; ending now");
        // _exit skips the stdio flush that a normal exit does.
        std::fflush(nullptr);
        ::_exit(1);
    }).detach();
}

Status shut_down_backend(std::unique_ptr<RunningBackend> backend, const db::PoolHandle& pool,
                         std::chrono::milliseconds grace) {
    if (backend) {
        backend->shutdown(grace);
        backend.reset();
    }
    if (!pool) return {};
    // The checkpoint needs the pool open, and its result is judged after close, so the pool is
    // closed even when the checkpoint fails.
    auto checkpoint = pool->checkpoint(db::CheckpointMode::Truncate);
    pool->close();
    if (!checkpoint) return std::unexpected(Error("Failed to checkpoint the database", db::database_error(checkpoint.error())));
    if (!checkpoint->complete)
        return std::unexpected(Error("Failed to checkpoint the database", Error("the log is still in use")));
    return {};
}

}  // namespace lumeth::desktop
