// The part of the start-up that the development server shares with the desktop program:
// the data directory, the start-up lock, the two secrets (the encryption secret is held
// in-process for the credential cipher, never put into the environment) and the database
// pool with its migrations and lock retries; and the matching graceful stop at the end of
// the process. Runs on the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/lib/backend.h"
#include "lumeth/desktop/core/app_data.h"
#include "lumeth/base/pool.h"

namespace lumeth::desktop {

inline constexpr const char* kDuplicateInstanceMessage = "duplicate desktop instance detected";

struct PreparedEnvironment {
    std::filesystem::path data_dir;
    std::filesystem::path database_path;
    std::unique_ptr<StartupLock> lock;
    std::string jwt_secret;
    db::PoolHandle pool;
};

// Why the environment could not be prepared. Another process holding the start-up lock is
// told apart by kind: the desktop then hands over to the running instance.
struct EnvironmentError {
    EnvironmentError(Error e, bool duplicate = false) : error(std::move(e)), duplicate_instance(duplicate) {}
    std::string chain() const { return error.chain(); }

    Error error;
    bool duplicate_instance = false;
};

struct EnvironmentOptions {
    // The database's lock wait and where its retry lines go.
    db::StartupOptions database;
    // Called as each step completes, with the step's name: "app_data_dir", "startup_lock",
    // "jwt_secret", "encryption_secret", "pool+migrations".
    std::function<void(std::string_view step)> step_done;
};

// Prepares `data_dir` and opens the database. A lock held by another process gives an
// error marked duplicate_instance, with the message kDuplicateInstanceMessage.
Result<PreparedEnvironment, EnvironmentError> prepare_backend_environment(const std::filesystem::path& data_dir,
                                                               const EnvironmentOptions& options = {});

// How long a graceful stop lets the requests and job steps under way run on.
inline constexpr std::chrono::milliseconds kShutdownGrace{5000};
// A graceful stop not finished by then ends the process anyway.
inline constexpr std::chrono::milliseconds kShutdownLimit = kShutdownGrace + std::chrono::seconds(10);

// Starts a detached timer that, unless the process has ended first, writes one line to
// `log` and ends the process with status 1 after kShutdownLimit: a job step that ignores
// its stop request cannot keep the process alive.
void limit_shutdown_time(std::function<void(const std::string&)> log);

// Ends what prepare_backend_environment and start_backend began: the backend stops
// gracefully (`backend` may be null), then the write-ahead log is copied into the
// database and truncated and the pool is closed, which removes the log file. Fails with
// "Failed to checkpoint the database" when the log could not be emptied; the pool is
// closed either way.
Status shut_down_backend(std::unique_ptr<RunningBackend> backend, const db::PoolHandle& pool,
                         std::chrono::milliseconds grace = kShutdownGrace);

}  // namespace lumeth::desktop
