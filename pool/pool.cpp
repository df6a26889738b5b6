#include "pool/pool.h"

#include <chrono>
#include <cstdlib>
#include <new>

#include "base/log.h"
#include "base/option_values.h"

// Taken before a pool's pool_lock (switch_pools nests them that way), so never call into the
// current-pool functions while holding a pool_lock.
basalt::Mutex currentpool_lock;

// The pool list. The pool choice below reads it under currentpool_lock, so add_pool grows it
// under that lock too; every other reader comes after start-up, when the list no longer
// changes, and reads it without a lock (which is why only these definitions carry the
// annotation).
struct pool** pools GUARDED_BY(currentpool_lock) = nullptr;
int total_pools GUARDED_BY(currentpool_lock) = 0;
int pool_strategy = 0;
const char* const strategies[5] = {"Failover", "Round Robin", "Rotate", "Load Balance", "Balance"};

std::condition_variable_any currentpool_cond;
static struct pool* current_pool_ptr GUARDED_BY(currentpool_lock) = nullptr;

namespace {
std::atomic<const FrontendRuntime*> g_protocol{nullptr};
}  // namespace

void set_pool_protocol(const FrontendRuntime* table) { g_protocol.store(table); }

// Null until the table is set, so callers check the result.
const FrontendRuntime* pool_protocol() {
    const FrontendRuntime* table = g_protocol.load();
    if (!table) applog(LOG_ERR, "frontend runtime type not set");
    return table;
}

struct pool* add_pool() {
    basalt::LockGuard lock(currentpool_lock);
    // The per-pool tables of the runtimes and the session hold kMaxPools entries.
    if (total_pools >= kMaxPools) {
        applog(LOG_ERR, "Too many pools: at most %d can be configured", kMaxPools);
        return nullptr;
    }
    auto* p = new (std::nothrow) struct pool;
    auto** grown =
        static_cast<struct pool**>(std::realloc(pools, sizeof(struct pool*) * (total_pools + 2)));
    // Stored even if the record's allocation failed: realloc may already have freed the old block.
    // total_pools is unchanged then, so the list stays valid.
    if (grown) pools = grown;
    if (!p || !grown) {
        delete p;
        applog(LOG_ERR, "Failed to malloc pool in add_pool");
        return nullptr;
    }
    // Number, priority and list index start out equal, which gives switch_pools one pool for each
    // priority from 0 up.
    p->pool_no = p->prio = total_pools;
    pools[total_pools++] = p;
    return p;
}

void set_current_pool(struct pool* p) {
    basalt::LockGuard lock(currentpool_lock);
    current_pool_ptr = p;
    // Wakes all waiters, since they wait for different pools on the same condition.
    currentpool_cond.notify_all();
}

struct pool* get_current_pool() {
    basalt::LockGuard lock(currentpool_lock);
    return current_pool_ptr;
}

// The answer can be outdated on return, as the lock is already released.
bool current_pool_changed(struct pool* p) { return get_current_pool() != p; }

void wait_pool_to_be_current(struct pool* p) {
    basalt::LockGuard lock(currentpool_lock);
    while (current_pool_ptr != p) currentpool_cond.wait(currentpool_lock);
}

// The deadline is fixed up front, so wake-ups for other pools do not extend the wait.
bool wait_pool_to_be_current_for(struct pool* p, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    basalt::LockGuard lock(currentpool_lock);
    while (current_pool_ptr != p) {
        if (currentpool_cond.wait_until(currentpool_lock, deadline) == std::cv_status::timeout)
            return current_pool_ptr == p;
    }
    return true;
}

// Gives up after a microsecond and reports nothing; callers check the current pool themselves.
void wait_pool_to_be_current_timeout(struct pool* p) {
    basalt::LockGuard lock(currentpool_lock);
    if (current_pool_ptr != p)
        currentpool_cond.wait_until(
            currentpool_lock, std::chrono::steady_clock::now() + std::chrono::microseconds(1));
}

static bool pool_is_idle(struct pool* p) {
    basalt::LockGuard plock(p->pool_lock);
    return p->idle;
}

// Ignores its argument and chooses afresh from the idle flags. With priorities 0, 1, 2 and pool 0
// idle, k = 0 is passed over and k = 1 wins.
struct pool* switch_pools(struct pool*) {
    struct pool* old;
    struct pool* chosen;
    {
        basalt::LockGuard lock(currentpool_lock);
        // If every pool is idle, the current one stays.
        old = chosen = current_pool_ptr;
        for (int k = 0; k < total_pools; ++k) {
            struct pool* candidate = nullptr;
            for (int i = 0; i < total_pools; ++i)
                if (pools[i]->prio == k) {
                    candidate = pools[i];
                    break;
                }
            if (!candidate) {
                applog(LOG_ERR, "WTF No pool %d found!", k);
                candidate = pools[k];
            }
            if (!pool_is_idle(candidate)) {
                chosen = candidate;
                break;
            }
        }
    }
    // Called after the block above has released currentpool_lock, which set_current_pool takes
    // itself.
    set_current_pool(chosen);
    // Choosing the same pool again is not counted as a switch.
    if (chosen && chosen != old) chosen->switches_to.fetch_add(1, std::memory_order_relaxed);
    applog(LOG_NOTICE, "Switching pool %d to pool %d", old ? old->pool_no : -1,
           chosen ? chosen->pool_no : -1);
    // Done after the new pool is published, so threads woken on the old pool's condition already
    // see the change.
    if (old && old != chosen) {
        basalt::LockGuard plock(old->pool_lock);
        old->cond.notify_all();
    }
    return chosen;
}
