#include "pool/session.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/helpers.h"
#include "base/log.h"
#include "base/option_values.h"
#include "pool/pool.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "pool/threads.h"

std::atomic<bool> pools_active{false};
std::atomic<int> total_go{0};
std::atomic<int> total_ro{0};
std::atomic<int64_t> total_diff1{0};

// Set once at start-up, before any session thread exists.
static std::atomic<PoolDeadHook> dead_hook{nullptr};

void set_pool_dead_hook(PoolDeadHook hook) { dead_hook.store(hook); }

// A share whose line was cut on the way out, for each pool number: it goes out again, whole,
// on the pool's next connection (the cut one holds a fragment the pool cannot read).
struct ResendShare {
    std::string line;
    std::string key;  // the id its reply carries
    int chain = -1;   // the chain whose chips found it
};
static basalt::Mutex resend_lock;
static ResendShare resend_line[kMaxPools] GUARDED_BY(resend_lock);

static void set_resend(const struct pool* pool, ResendShare share) {
    if (pool->pool_no < 0 || pool->pool_no >= kMaxPools) return;
    basalt::LockGuard lock(resend_lock);
    resend_line[pool->pool_no] = std::move(share);
}

static ResendShare take_resend(const struct pool* pool) {
    if (pool->pool_no < 0 || pool->pool_no >= kMaxPools) return {};
    basalt::LockGuard lock(resend_lock);
    return std::exchange(resend_line[pool->pool_no], {});
}

ThreadSlot* thr_info = nullptr;
int* stratum_thr_id = nullptr;
int generator_thr_id = -1;
int submit_thr_id = -1;
int watchpool_thr_id = -1;
int api_thr_id = -1;

static void name_thread(const char* base, int n) {
    char name[32];
    std::snprintf(name, sizeof name, "%.10s_%d", base, n);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    applog(LOG_NOTICE, "%s on pid %ld", name, static_cast<long>(syscall(SYS_gettid)));
}

static bool stopping(ThreadSlot* slot) { return slot && slot->stop.load(); }

// Sleeps in short steps so that a stopped slot ends its thread promptly.
static void pause_seconds(ThreadSlot* slot, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stopping(slot) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

static void set_pool_dead(struct pool* pool, bool dead) {
    if (const PoolDeadHook hook = dead_hook.load()) hook(pool->pool_no, dead);
}

static void clear_new_job(struct pool* pool) {
    basalt::LockGuard lock(pool->pool_lock);
    pool->new_job = false;
}

void pool_died(struct pool* pool) {
    {
        basalt::LockGuard lock(pool->pool_lock);
        const bool was_idle = pool->idle.exchange(true);
        if (was_idle) return;
        pool->idle_since = monotonic_seconds();
    }
    set_pool_dead(pool, true);
    if (pool == get_current_pool()) {
        applog(LOG_WARNING, "Pool %d not responding!", pool->pool_no);
        switch_pools(nullptr);
    } else {
        applog(LOG_DEBUG, "Pool %d failed to return work", pool->pool_no);
    }
}

static void pool_alive(struct pool* pool) {
    bool was_idle;
    {
        basalt::LockGuard lock(pool->pool_lock);
        was_idle = pool->idle.exchange(false);
    }
    if (was_idle) set_pool_dead(pool, false);
}

// What one stratum thread keeps from one step of its session to the next.
struct SessionState {
    ThreadSlot* slot;
    struct pool* pool;
    const FrontendRuntime* fe;
    bool first_success = true;
    int failures = 0;  // connect or login attempts failed in a row
    SubmitClock::time_point last_submit_check{};
    std::string failure_said{};  // the reason of the failures logged last; empty while up
};

// Closes the connection and marks the pool down; the answers of the submissions still
// outstanding can no longer come.
static void drop_connection(const SessionState& s) {
    s.fe->disconnect(s.pool);
    submit_ledger_reset(s.pool);
    clear_new_job(s.pool);
    pool_died(s.pool);
}

// The pool is up: a share cut on the previous connection goes out again, and the first time
// the pool comes up the best live pool becomes current.
static void session_up(SessionState& s) {
    struct pool* pool = s.pool;
    applog(LOG_NOTICE, "pool %d is active, pool url %s, current_pool %d", pool->pool_no,
           pool->stratum_url, get_current_pool() ? get_current_pool()->pool_no : -1);
    pool_alive(pool);
    if (!s.first_success) pool->reconnects.fetch_add(1, std::memory_order_relaxed);
    ResendShare resend = take_resend(pool);
    if (!resend.line.empty()) {
        applog(LOG_NOTICE, "pool %d, sending the share cut on the previous connection again",
               pool->pool_no);
        const uint64_t seq =
            submit_record(pool, std::move(resend.key), SubmitClock::now(), resend.chain);
        if (!s.fe->send_line(pool, resend.line.c_str())) {
            submit_withdraw(pool, seq);
            applog(LOG_ERR, "pool %d, sending the cut share again failed", pool->pool_no);
        }
    }
    if (s.first_success) {
        s.first_success = false;
        switch_pools(nullptr);
    }
}

// Connects and logs in until both succeed (or the thread is stopped), pausing after each
// failure.
static void connect_and_login(SessionState& s) {
    while (!stopping(s.slot) && stratum_sock(s.pool) == -1) {
        if (s.fe->connect(s.pool) && s.fe->login(s.pool)) {
            s.failure_said.clear();
            session_up(s);
            return;
        }
        s.pool->connect_failures.fetch_add(1, std::memory_order_relaxed);
        // Why, once for each change of the reason, not at every retry.
        std::string why = stratum_connect_error(s.pool);
        if (why.empty()) why = "connected, but the pool did not take the subscription or login";
        if (why != s.failure_said) {
            applog(LOG_ERR, "pool %d %s: cannot connect: %s", s.pool->pool_no,
                   s.pool->rpc_url ? s.pool->rpc_url : "", why.c_str());
            s.failure_said = why;
        }
        drop_connection(s);
        if (s.failures % kFailureReportEvery == 0)
            applog(LOG_ERR, "...retry after %d seconds, pool_no %d, failures %d", opt_fail_pause,
                   s.pool->pool_no, s.failures + 1);
        pause_seconds(s.slot, opt_fail_pause);
        ++s.failures;
    }
}

// Between reads, at most once a second and only while nothing waits to be read: the
// submissions the pool left unanswered past their deadline are counted, and a pool that
// answered none of its submissions for kSubmitSilenceLimit is given up like a dropped
// connection (false).
static bool submits_answered_in_time(SessionState& s) {
    const SubmitClock::time_point now = SubmitClock::now();
    if (now - s.last_submit_check < std::chrono::seconds(1)) return true;
    s.last_submit_check = now;
    submit_expire(s.pool, now);
    if (!submits_unanswered_too_long(s.pool, now)) return true;
    applog(LOG_ERR, "pool %d answered none of its submissions for %lld seconds, dropping it",
           s.pool->pool_no, static_cast<long long>(kSubmitSilenceLimit.count()));
    return false;
}

// How a wait for the pool's next bytes ended.
enum class WaitEnd { readable, silent, stopped, unanswered };

// Waits until the pool's socket is readable, up to `seconds`, checking its submissions
// whenever nothing is there to read.
static WaitEnd wait_readable(SessionState& s, int fd, int seconds) {
    if (fd == -1) return WaitEnd::silent;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stopping(s.slot)) {
        pollfd pfd{fd, POLLIN, 0};
        int rc = poll(&pfd, 1, 0);
        if (rc == 0) {
            if (!submits_answered_in_time(s)) return WaitEnd::unanswered;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return WaitEnd::silent;
            rc = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 200)));
        }
        if (rc > 0) return WaitEnd::readable;
        if (rc < 0 && errno != EINTR) return WaitEnd::silent;
    }
    return WaitEnd::stopped;
}

// Reads and handles lines while connected, until the connection times out or breaks (or the
// thread is stopped). A pool that is not current stays connected but reads nothing.
static void read_lines(SessionState& s) {
    struct pool* pool = s.pool;
    for (;;) {
        while (!stopping(s.slot) && !wait_pool_to_be_current_for(pool, 200)) {
        }
        if (stopping(s.slot)) return;
        applog(LOG_DEBUG, "stratum_socket_full sockbuf len %zu", stratum_buffered(pool));
        if (stratum_buffered(pool) == 0) {
            const WaitEnd end = wait_readable(s, stratum_sock(pool), opt_timeout);
            if (end == WaitEnd::silent)
                applog(LOG_ERR, "pool %d Stratum connection timeout", pool->pool_no);
            if (end != WaitEnd::readable) return;
        }
        std::optional<std::string> line = s.fe->recv_line(pool);
        if (!line) return;
        if (!s.fe->handle_method(pool, line->c_str())) s.fe->handle_response(line->c_str(), pool);
        pools_active = true;
        s.failures = 0;
    }
}

// The session broke: counted, the pool marked down, and a pause before the reconnection.
static void interrupt_session(const SessionState& s) {
    pools_active = false;
    total_go.fetch_add(1);
    s.pool->getfail_occasions.fetch_add(1);
    drop_connection(s);
    applog(LOG_ERR, "pool %d Stratum connection interrupted.", s.pool->pool_no);
    pause_seconds(s.slot, opt_fail_pause);
}

void* stratum_thread(void* arg) {
    auto* slot = static_cast<ThreadSlot*>(arg);
    auto* pool = static_cast<struct pool*>(slot && slot->q ? tq_pop(slot->q, nullptr) : nullptr);
    if (!pool) return nullptr;
    const FrontendRuntime* fe = pool_protocol();
    if (!fe) return nullptr;
    std::free(pool->stratum_url);
    pool->stratum_url = strdup(pool->rpc_url ? pool->rpc_url : "");
    if (!pool->stratum_url) return nullptr;
    name_thread("stratum_thread", pool->pool_no);
    {
        basalt::LockGuard lock(pool->pool_lock);
        pool->idle = true;
        pool->new_job = false;
    }
    take_resend(pool);  // nothing from an earlier thread of this pool number

    SessionState session{.slot = slot, .pool = pool, .fe = fe};
    while (!stopping(slot)) {
        connect_and_login(session);
        read_lines(session);
        if (stopping(slot)) break;
        interrupt_session(session);
    }
    fe->disconnect(pool);
    return nullptr;
}

void watchpool_check(int64_t now) {
    for (int i = 0; i < total_pools; ++i) {
        struct pool* p = pools[i];
        struct pool* cur = get_current_pool();
        int64_t idle_since;
        {
            basalt::LockGuard lock(p->pool_lock);
            if (p->idle) continue;
            idle_since = p->idle_since;
        }
        if (cur && p->prio < cur->prio && now - idle_since > kPoolStableSeconds) {
            applog(LOG_WARNING, "Pool %d %s stable for >%d seconds", p->pool_no,
                   p->rpc_url ? p->rpc_url : "", kPoolStableSeconds);
            switch_pools(nullptr);
        }
    }
    struct pool* cur = get_current_pool();
    if (cur && cur->idle.load()) switch_pools(nullptr);
}

void* watchpool_thread(void* arg) {
    auto* slot = static_cast<ThreadSlot*>(arg);
    name_thread("watchpool_thread", 0);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    errno = 0;
    if (nice(10) == 0) applog(LOG_DEBUG, "Unable to set thread to low priority");
    while (!stopping(slot)) {
        pause_seconds(slot, kWatchpoolPeriodSeconds);
        if (stopping(slot)) break;
        watchpool_check(monotonic_seconds());
    }
    return nullptr;
}

int send_share_line(struct pool* pool, std::string line, std::string key, int chain) {
    const FrontendRuntime* transport = pool_protocol();
    if (!transport) return 0;
    const int attempts = opt_retries < 0 ? 1 : opt_retries + 1;
    int rc = 0;
    for (int i = 0; i < attempts; ++i) {
        const int sock = stratum_sock(pool);
        const uint32_t connection = stratum_connection(pool);
        // Recorded before the line goes out: the reply may be read before the send returns.
        const uint64_t seq = submit_record(pool, key, SubmitClock::now(), chain);
        rc = transport->send_line(pool, line.c_str());
        if (rc) break;
        submit_withdraw(pool, seq);
        total_ro.fetch_add(1);
        pool->remotefail_occasions.fetch_add(1);
        applog(LOG_ERR, "pool %d submit_upstream_work stratum_send_line failed %d count %d",
               pool->pool_no, rc, i);
        if (sock != -1 && (stratum_sock(pool) == -1 || stratum_connection(pool) != connection)) {
            // Cut half-way: the connection is gone, and the share waits for the next one.
            set_resend(pool, {.line = std::move(line), .key = std::move(key), .chain = chain});
            break;
        }
    }
    return rc;
}
