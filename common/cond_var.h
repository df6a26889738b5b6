// A condition variable on the monotonic clock that waits with a basalt::Mutex.
//
// It is a plain pthread condition (not std::condition_variable) so that a thread
// cancelled while waiting unwinds normally and RAII guards release the mutex.
#pragma once

#include <pthread.h>

#include <ctime>

#include "common/thread_annotations.h"

namespace basalt {

class CondVar {
public:
    CondVar();
    ~CondVar();
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void wait(Mutex& m) REQUIRES(m);
    // Waits until the CLOCK_MONOTONIC time `deadline`; 0 when woken, ETIMEDOUT when it passed.
    int wait_until(Mutex& m, const timespec& deadline) REQUIRES(m);
    void signal();
    void broadcast();

private:
    pthread_cond_t cond_;
};

// CLOCK_MONOTONIC now + (sec, nsec), nanoseconds carried into seconds; saturates
// instead of overflowing, and a negative span gives a deadline that has passed.
timespec monotonic_deadline(long long sec, long long nsec);

}  // namespace basalt
