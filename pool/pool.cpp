#include "pool/pool.h"

#include <chrono>
#include <cstdlib>
#include <new>

#include "main/log.h"
#include "main/options.h"

struct pool** pools = nullptr;
int total_pools = 0;
int pool_strategy = 0;
const char* const strategies[5] = {"Failover", "Round Robin", "Rotate", "Load Balance", "Balance"};

std::mutex currentpool_lock;
std::condition_variable currentpool_cond;
static struct pool* current_pool_ptr = nullptr;

struct pool* add_pool()
{
    auto* p = new (std::nothrow) struct pool;
    auto** grown = static_cast<struct pool**>(std::realloc(pools, sizeof(struct pool*) * (total_pools + 2)));
    if (!p || !grown) {
        delete p;
        applog(LOG_ERR, "Failed to malloc pool in add_pool");
        usage_exit(1);
    }
    pools = grown;
    p->pool_no = p->prio = total_pools;
    pools[total_pools++] = p;
    return p;
}

void set_current_pool(struct pool* p)
{
    std::lock_guard<std::mutex> lock(currentpool_lock);
    current_pool_ptr = p;
    currentpool_cond.notify_all();
}

struct pool* get_current_pool()
{
    std::lock_guard<std::mutex> lock(currentpool_lock);
    return current_pool_ptr;
}

bool current_pool_changed(struct pool* p) { return get_current_pool() != p; }

void wait_pool_to_be_current(struct pool* p)
{
    std::unique_lock<std::mutex> lock(currentpool_lock);
    currentpool_cond.wait(lock, [p] { return current_pool_ptr == p; });
}

void wait_pool_to_be_current_timeout(struct pool* p)
{
    std::unique_lock<std::mutex> lock(currentpool_lock);
    if (current_pool_ptr != p) currentpool_cond.wait_for(lock, std::chrono::microseconds(1));
}

struct pool* switch_pools(struct pool*)
{
    struct pool* old;
    struct pool* chosen;
    {
        std::lock_guard<std::mutex> lock(currentpool_lock);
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
            bool idle;
            {
                std::lock_guard<std::mutex> plock(candidate->pool_lock);
                idle = candidate->idle;
            }
            if (!idle) {
                chosen = candidate;
                break;
            }
        }
    }
    set_current_pool(chosen);
    applog(LOG_NOTICE, "Switching pool %d to pool %d", old ? old->pool_no : -1, chosen ? chosen->pool_no : -1);
    if (old && old != chosen) {
        std::lock_guard<std::mutex> plock(old->pool_lock);
        old->cond.notify_all();
    }
    return chosen;
}
