// A counting semaphore whose permits go back when their handle is destroyed. Waiting can be
// abandoned through a stop token, and closing the semaphore refuses every waiting and every
// later acquire. Held by std::shared_ptr (a permit keeps its semaphore alive). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

#include "lumeth/base/result.h"

namespace lumeth {

class CountingSemaphore : public std::enable_shared_from_this<CountingSemaphore> {
public:
    explicit CountingSemaphore(std::size_t permits) : available_(permits) {}

    class Permit {
    public:
        explicit Permit(std::shared_ptr<CountingSemaphore> owner) : owner_(std::move(owner)) {}
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

    private:
        std::shared_ptr<CountingSemaphore> owner_;
    };

    enum class Refusal { Closed, Cancelled };
    // Waits for a free permit; gives up when the semaphore is closed or `stop` is requested.
    Result<Permit, Refusal> acquire(std::stop_token stop);
    void close();
    std::size_t available() const;

private:
    void release();

    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::size_t available_;
    bool closed_ = false;
};

}  // namespace lumeth
