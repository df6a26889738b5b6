#include "frontend/pipeline.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/runtime.h"
#include "base/log.h"
#include "base/option_values.h"
#include "frontend/coin_helpers.h"
#include "pool/pool.h"
#include "pool/session.h"
#include "pool/share.h"
#include "pool/threads.h"

static int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Linux keeps 15 characters of a thread name, so the base is cut to ten: "work_generator_thread"
// becomes "work_gener_0".
static void name_thread(const char* base) {
    char name[32];
    std::snprintf(name, sizeof name, "%.10s_%d", base, 0);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    applog(LOG_NOTICE, "%s on pid %ld", name, static_cast<long>(syscall(SYS_gettid)));
}

static bool stopping(ThreadSlot* slot) { return slot && slot->stop.load(); }

uint32_t generator_cycle_interval() {
    int count = 0;
    BackendRuntime** rts = get_all_created_runtime(&count);
    uint32_t interval = std::numeric_limits<uint32_t>::max();
    for (int i = 0; i < count; ++i)
        if (rts[i]->work_interval < interval) interval = rts[i]->work_interval;
    // With no runtime registered the minimum would stay at the 32-bit maximum, so a cycle of one
    // second is used.
    return count > 0 ? interval : 1000000;
}

bool generator_take_job(const FrontendRuntime* fe, struct pool* pool, PoolWork& local,
                        bool& new_job) {
    // Held to the end, so the comparison and the copy see the same job. The pool lock is nested
    // inside it for the flag alone; code taking the two in the opposite order could deadlock with
    // this.
    basalt::LockGuard job(pool->job_lock);
    uint8_t cancel;
    {
        basalt::LockGuard plock(pool->pool_lock);
        cancel = pool->work.cancel;
    }
    if (cancel) {
        applog(LOG_DEBUG, "work generator: jobid %p cancel %d", static_cast<void*>(&pool->work),
               cancel);
        return false;
    }
    if (fe->check_job(&local, pool) == kJobNew) {
        applog(LOG_DEBUG, "work generator switched to new job %s\n",
               pool->work.job_id ? pool->work.job_id->c_str() : "");
        total_getworks.fetch_add(1);
        pool->getwork_requested.fetch_add(1);
        local = pool->work;
        // Raised here but not lowered: the thread loop clears it after a push, so a job whose push
        // was skipped still counts as new.
        new_job = true;
    }
    return true;
}

void generator_push_all(const FrontendRuntime* fe, struct pool* pool, PoolWork& local,
                        bool new_job) {
    int count = 0;
    BackendRuntime** rts = get_all_created_runtime(&count);
    for (int i = 0; i < count; ++i) {
        // The first runtime alone gets the clean flag. For VBK it restarts the timestamp from the
        // job's own, and the later runtimes count on from there. That step takes the job lock
        // itself, so the lock must not be held here.
        fe->pre_push_work(&local, pool, i == 0 && new_job);
        local_work.fetch_add(1);
        last_getwork = std::time(nullptr);
        fe->push_work(rts[i], &local);
    }
}

// Overwrites the smallest slot if the interval is larger: with a smallest slot of 5, an interval
// of 7 replaces it and one of 4 is dropped. The load and the store are separate steps, so this
// relies on a single writer.
void record_push_interval(int64_t interval_us) {
    int smallest = 0;
    for (int i = 1; i < kTimeoutSlots; ++i)
        if (max_timeout_value[i].load() < max_timeout_value[smallest].load()) smallest = i;
    if (interval_us > max_timeout_value[smallest].load()) max_timeout_value[smallest] = interval_us;
}

// Waits for a new job of the pool or the end of the cycle. 1: go on and push; 0: the
// pool stopped being current. The current pool is checked with the pool mutex released:
// currentpool_lock is taken before a pool mutex, never inside it.
static int wait_for_job(struct pool* pool, uint32_t interval_us) {
    // Fixed once before the loop, so wakes without a new job do not lengthen the cycle.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(interval_us);
    for (;;) {
        {
            basalt::LockGuard lock(pool->pool_lock);
            const bool timed_out =
                !pool->new_job &&
                pool->cond.wait_until(pool->pool_lock, deadline) == std::cv_status::timeout;
            // Tested before the timeout, so a job that arrives just as the wait expires is
            // consumed now and not reported again in the next cycle.
            if (pool->new_job) {
                pool->new_job = false;
                applog(LOG_DEBUG, "New job has come");
                return 1;
            }
            if (timed_out) {
                applog(LOG_DEBUG, "Wait for new job timeout");
                return 1;
            }
        }
        if (current_pool_changed(pool)) {
            applog(LOG_DEBUG, "pool has been changed");
            return 0;
        }
    }
}

void* work_generator_thread(void* arg) {
    auto* slot = static_cast<ThreadSlot*>(arg);
    const FrontendRuntime* fe = frontend_runtime_instance();
    if (!fe) return nullptr;
    const uint32_t interval = generator_cycle_interval();
    name_thread("work_generator_thread");
    send_job_timer = monotonic_us();
    // Kept across cycles: when the wait times out and the job is unchanged, this same snapshot is
    // refreshed and pushed again.
    PoolWork local;
    bool new_job = false;
    while (!stopping(slot)) {
        struct pool* pool = get_current_pool();
        if (!pool) {
            applog(LOG_DEBUG, "work generator: current pool is NULL");
            std::this_thread::yield();
            continue;
        }
        if (pool->idle.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!wait_for_job(pool, interval) || !generator_take_job(fe, pool, local, new_job)) {
            std::this_thread::yield();
            continue;
        }
        // The pool may have no job yet; a snapshot without an id is not pushed.
        if (!local.job_id) continue;
        generator_push_all(fe, pool, local, new_job);
        const int64_t now = monotonic_us();
        const int64_t elapsed = now - send_job_timer.load();
        if (new_job)
            applog(LOG_DEBUG, "New job pushed after %lld ms",
                   static_cast<long long>(elapsed / 1000));
        else
            applog(LOG_DEBUG, "Updated job pushed after %lld ms",
                   static_cast<long long>(elapsed / 1000));
        record_push_interval(elapsed);
        send_job_timer = now;
        new_job = false;
    }
    return nullptr;
}

// A plain load and store, not an atomic addition: two threads adding at once could lose one of the
// sums.
static void add(std::atomic<double>& sum, double d) {
    sum.store(sum.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

static int send_work(const FrontendRuntime* fe, PoolWork* work, struct pool* pool,
                     const AnswerOrigin* origin);

void submit_answer(const FrontendRuntime* fe, const void* answer, PoolWork& local,
                   AnswerOrigin origin) {
    const int64_t pool_no = answer_pool_no(answer);
    struct pool* pool = pool_no >= 0 && pool_no < total_pools ? pools[pool_no] : get_current_pool();
    if (!pool) {
        std::puts("current pool is NULL");
        return;
    }
    int stale;
    {
        basalt::LockGuard job(pool->job_lock);
        local = pool->work;
        stale = fe->nonce_pop_handler(pool, &local, answer, total_pools);
    }
    if (stale == kAnswerStale) {
        const double d = pool->pool_diff.load();
        total_stale.fetch_add(1);
        pool->stale_shares.fetch_add(1);
        pool->diff_stale += d;
        add(total_diff_stale, d);
        return;
    }
    send_work(fe, &local, pool, &origin);
}

void mark_pool_dead(int pool_no, bool dead) {
    if (pool_no < 0 || pool_no >= kMaxPools) return;
    int count = 0;
    BackendRuntime** rts = get_all_created_runtime(&count);
    for (int i = 0; i < count; ++i) rts[i]->pool_dead[pool_no].store(dead ? 1 : 0);
}

// Last sum of the chains' nonce counters seen for each pool number; written only by the
// nonce submit thread.
static std::atomic<int64_t> last_diff1[kMaxPools];

// Adds the nonces the chains counted for the pool since the previous call to its diff1
// figure and to the total.
static void count_diff1(struct pool* pool) {
    if (pool->pool_no < 0 || pool->pool_no >= kMaxPools) return;
    int count = 0;
    BackendRuntime** rts = get_all_created_runtime(&count);
    int64_t sum = 0;
    for (int i = 0; i < count; ++i)
        sum += static_cast<int64_t>(rts[i]->pool_nonces[pool->pool_no].load());
    // The exchange stores the new sum and yields the former one: with counters of 5 and 7 and a
    // former sum of 10, the delta is 2.
    const int64_t delta = sum - last_diff1[pool->pool_no].exchange(sum);
    total_diff1.fetch_add(delta);
    pool->diff1.fetch_add(delta);
}

// Counts a share the submit side dropped as already sent: a repeat of the chip that found it.
static void count_repeat(const AnswerOrigin& origin) {
    int count = 0;
    BackendRuntime** rts = get_all_created_runtime(&count);
    for (int i = 0; i < count; ++i) {
        BackendRuntime* rt = rts[i];
        if (rt->device_id != origin.chain || !rt->chip_stats) continue;
        if (origin.chip >= 0 && origin.chip < rt->chip_num)
            rt->chip_stats[origin.chip][ChipStat::Repeat].fetch_add(1, std::memory_order_relaxed);
        return;
    }
}

static int send_work(const FrontendRuntime* fe, PoolWork* work, struct pool* pool,
                     const AnswerOrigin* origin) {
    if (pool->idle.load()) {
        applog(LOG_DEBUG, "pool %d submit idle pool's nonce.", pool->pool_no);
        return 0;
    }
    count_diff1(pool);
    std::string line;
    fe->prepare_upstream_work(work, pool, line);
    if (origin) {
        const std::string job = work->job_id.value_or("");
        const SentShare sent = share_first_sent(pool, job, share_identity(line));
        if (sent != SentShare::first) {
            count_repeat(*origin);
            if (sent == SentShare::first_repeat)
                applog(LOG_WARNING,
                       "pool %d job %s: chain %d chip %d found a share already sent, dropped "
                       "(further repeats of this job are counted, not logged)",
                       pool->pool_no, job.c_str(), origin->chain + 1, origin->chip);
            return 0;
        }
    }
    std::string key = submission_key(line);
    return send_share_line(pool, std::move(line), std::move(key), origin ? origin->chain : -1);
}

int workio_submit_work(const FrontendRuntime* fe, PoolWork* work, struct pool* pool) {
    return send_work(fe, work, pool, nullptr);
}

void* nonce_submit_thread(void* arg) {
    auto* slot = static_cast<ThreadSlot*>(arg);
    const FrontendRuntime* fe = frontend_runtime_instance();
    if (!fe) return nullptr;
    name_thread("nonce_submit_thread");
    int count = 0;
    BackendRuntime** rts = get_all_created_runtime(&count);
    if (count == 0) return nullptr;
    std::vector<uint8_t> answer(answer_entry_size(rts[0]));
    PoolWork local;
    while (!stopping(slot)) {
        std::fill(answer.begin(), answer.end(), 0);
        pop_ans_base(rts[0], answer.data());
        if (stopping(slot)) break;
        // A queue woken at shutdown returns without data: nothing to submit.
        if (std::all_of(answer.begin(), answer.end(), [](uint8_t b) { return b == 0; })) continue;
        submit_answer(fe, answer.data(), local, answer_origin(rts[0], answer.data()));
    }
    return nullptr;
}
