// Clang thread-safety annotations; they expand to nothing on other compilers.
#pragma once

#include <mutex>

#if defined(__clang__)
#define BASALT_TSA(x) __attribute__((x))
#else
#define BASALT_TSA(x)
#endif

#define CAPABILITY(x) BASALT_TSA(capability(x))
#define SCOPED_CAPABILITY BASALT_TSA(scoped_lockable)
#define GUARDED_BY(x) BASALT_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) BASALT_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BASALT_TSA(acquired_before(__VA_ARGS__))
#define REQUIRES(...) BASALT_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) BASALT_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BASALT_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BASALT_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BASALT_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS BASALT_TSA(no_thread_safety_analysis)

namespace basalt {

// A std::mutex that clang's analysis can follow.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    // The `true` names the return value that means success, so the analysis treats the mutex as
    // held only on the branch where the call returned true.
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    // Locking through this reference bypasses the annotations, so the analysis does not see it.
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

// Holds a Mutex from construction to the end of the scope. It keeps only a reference, so the mutex
// must outlive the guard, and since std::mutex is not recursive, the thread must not already hold
// it.
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~LockGuard() RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex& m_;
};

}  // namespace basalt
