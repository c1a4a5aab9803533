// While a ThreadsRefused lives, the system refuses every new thread of the process the way
// it does when address space runs out: the default stack of a new thread is made larger
// than any address space, so pthread_create fails with EAGAIN and std::thread throws
// std::system_error. Test helper; process-wide, so only one at a time.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace lumeth::testing {

class ThreadsRefused {
public:
    ThreadsRefused() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~ThreadsRefused() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    ThreadsRefused(const ThreadsRefused&) = delete;
    ThreadsRefused& operator=(const ThreadsRefused&) = delete;

private:
    pthread_attr_t saved_;
};

}  // namespace lumeth::testing
