/*
 * Limits how many holders may proceed at once: acquire() blocks until a unit is free, and a Permit
 * returns its unit when destroyed or overwritten. One mutex guards the count and the closed flag.
 */
#include "lumeth/base/semaphore.h"

namespace lumeth {

CountingSemaphore::Permit& CountingSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->release();
        owner_ = std::move(other.owner_);
    }
    return *this;
}

CountingSemaphore::Permit::~Permit() {
    if (owner_) owner_->release();
}

Result<CountingSemaphore::Permit, CountingSemaphore::Refusal> CountingSemaphore::acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, stop, [&] { return closed_ || available_ > 0; });
    if (closed_) return std::unexpected(Refusal::Closed);
    // Not closed and nothing free means the stop ended the wait. A free unit is still granted
    // after a stop request.
    if (available_ == 0) return std::unexpected(Refusal::Cancelled);
    --available_;
    // The permit shares ownership, so the semaphore must itself be held by a shared_ptr.
    return Permit(shared_from_this());
}

void CountingSemaphore::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::size_t CountingSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

void CountingSemaphore::release() {
    {
        std::lock_guard lock(mutex_);
        ++available_;
    }
    cv_.notify_one();
}

}  // namespace lumeth
