// DesktopState: what the start-up thread prepares and the desktop commands read, as seven
// optional slots, each shared by reference count and guarded by its own mutex. A copy of
// the state shares all seven slots with the original. No code holds two slot locks at
// once, and no lock is held across a window request, a database call or a wait.
// Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lumeth/desktop/core/app_data.h"
#include "lumeth/base/pool.h"

namespace lumeth::desktop {

// One optional value behind its own lock. A slot whose holder failed half-way through an
// update is marked unusable: writers then skip their write and readers report it.
template <typename T>
class Slot {
public:
    struct Unusable {};

    // A copy of the value (absent when empty), or Unusable.
    std::expected<std::optional<T>, Unusable> read() const {
        std::lock_guard lock(mutex_);
        if (unusable_) return std::unexpected(Unusable{});
        return value_;
    }

    // Replaces the value whole (the old one is released first). False when unusable.
    bool write(T value) {
        std::lock_guard lock(mutex_);
        if (unusable_) return false;
        value_.reset();
        value_ = std::move(value);
        return true;
    }

    // Takes the value out, leaving the slot empty.
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        if (unusable_) return std::nullopt;
        return std::exchange(value_, std::nullopt);
    }

    // What a holder that failed during an update leaves behind.
    void mark_unusable() {
        std::lock_guard lock(mutex_);
        unusable_ = true;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
    bool unusable_ = false;
};

class DesktopState {
public:
    DesktopState()
        : api_port(std::make_shared<Slot<std::uint16_t>>()),
          desktop_token(std::make_shared<Slot<std::string>>()),
          app_data_dir(std::make_shared<Slot<std::string>>()),
          database_path(std::make_shared<Slot<std::string>>()),
          jwt_secret(std::make_shared<Slot<std::string>>()),
          pool(std::make_shared<Slot<db::PoolHandle>>()),
          startup_lock_file(std::make_shared<Slot<std::shared_ptr<StartupLock>>>()) {}

    std::shared_ptr<Slot<std::uint16_t>> api_port;
    std::shared_ptr<Slot<std::string>> desktop_token;
    std::shared_ptr<Slot<std::string>> app_data_dir;
    std::shared_ptr<Slot<std::string>> database_path;
    std::shared_ptr<Slot<std::string>> jwt_secret;
    std::shared_ptr<Slot<db::PoolHandle>> pool;
    // While it holds the open lock file, the process holds the start-up lock.
    std::shared_ptr<Slot<std::shared_ptr<StartupLock>>> startup_lock_file;
};

}  // namespace lumeth::desktop
