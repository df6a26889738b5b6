/*
 * Wraps a pthread condition bound to CLOCK_MONOTONIC and builds absolute deadlines on that same
 * clock. A relative span goes through monotonic_deadline, and the result is passed to wait_until
 * with the mutex held; the clocks must match, or the deadline would be meaningless.
 */
#include "common/cond_var.h"

#include <cerrno>
#include <limits>

namespace basalt {

CondVar::CondVar() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
}

CondVar::~CondVar() { pthread_cond_destroy(&cond_); }

void CondVar::wait(Mutex& m) { pthread_cond_wait(&cond_, m.native().native_handle()); }

int CondVar::wait_until(Mutex& m, const timespec& deadline) {
    int rc = pthread_cond_timedwait(&cond_, m.native().native_handle(), &deadline);
    // Any result other than ETIMEDOUT counts as a wake-up, so the caller must test its condition
    // again.
    return rc == ETIMEDOUT ? ETIMEDOUT : 0;
}

void CondVar::signal() { pthread_cond_signal(&cond_); }

void CondVar::broadcast() { pthread_cond_broadcast(&cond_); }

timespec monotonic_deadline(long long sec, long long nsec) {
    constexpr long long kNs = 1000000000LL;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);

    // Normalise the span to whole seconds plus 0..999999999 ns before adding.
    long long carry = nsec / kNs;
    nsec %= kNs;
    // Division truncates toward zero, so a negative remainder borrows a second: -1 ns becomes
    // carry -1 and 999999999 ns.
    if (nsec < 0) {
        nsec += kNs;
        carry -= 1;
    }
    long long add = sec;
    if (__builtin_add_overflow(add, carry, &add))
        add =
            sec < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    long long ns = now.tv_nsec + nsec;
    if (ns >= kNs) {
        ns -= kNs;
        if (add < std::numeric_limits<long long>::max()) add += 1;
    }

    long long s;
    // With a non-negative clock only a huge positive span overflows here, and it saturates to the
    // far future.
    if (__builtin_add_overflow(static_cast<long long>(now.tv_sec), add, &s))
        s = add < 0 ? 0 : std::numeric_limits<long long>::max();
    timespec out{};
    // A deadline before the clock's zero becomes time zero, which has already passed.
    if (s < 0) {
        out.tv_sec = 0;
        out.tv_nsec = 0;
    } else if (s > static_cast<long long>(std::numeric_limits<time_t>::max())) {
        out.tv_sec = std::numeric_limits<time_t>::max();
        out.tv_nsec = kNs - 1;
    } else {
        out.tv_sec = static_cast<time_t>(s);
        out.tv_nsec = static_cast<long>(ns);
    }
    return out;
}

}  // namespace basalt
