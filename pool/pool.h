// Pool records and the choice of the current pool (failover by priority).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "common/thread_annotations.h"

struct pool {
    int pool_no = 0;
    int prio = 0;
    char* rpc_url = nullptr;
    char* rpc_user = nullptr;
    char* rpc_pass = nullptr;
    char* rpc_userpass = nullptr;
    const char* sockaddr_url = nullptr;  // address part: inside rpc_url, just after the scheme
    bool has_stratum = true;

    // Transport (guarded by stratum_lock).
    char* stratum_url = nullptr;
    int sock = -1;
    int sockbuf_size = 0;
    char* sockbuf = nullptr;
    std::mutex stratum_lock;

    // Session fields of the coin front-ends live in their own records, reached through
    // this pointer (owned by the front-end, created on first use).
    void* session = nullptr;

    time_t last_share_time = 0;
    double last_share_diff = 0;
    int getwork_requested = 0;
    int quota = 0;
    int stale_shares = 0;
    bool testpool = false;
    bool rpc2 = false;  // JSON-RPC 2.0 (beam and grin29)
    double pool_diff = 0;
    double diff_stale = 0;

    std::mutex pool_lock;
    std::condition_variable cond;  // broadcast when the pool stops being current
    std::atomic<bool> idle{true};
    struct timeval tv_idle = {-1, 0};

    std::atomic<int64_t> accepted{0};
    std::atomic<int64_t> rejected{0};
    int discarded = 0;
    std::atomic<int> getfail_occasions{0};
    std::atomic<int> remotefail_occasions{0};
    double diff_accepted = 0;
    double diff_rejected = 0;
    char diff_text[16] = {};
    std::atomic<int64_t> diff1{0};

    std::mutex job_lock;   // guards the job snapshot
    std::mutex job_lock2;  // the GRIN29 front-end's decoded job
    std::mutex spare_lock;
};

extern struct pool** pools;
extern int total_pools;
extern int pool_strategy;
extern const char* const strategies[5];

extern std::mutex currentpool_lock;
extern std::condition_variable currentpool_cond;

struct pool* add_pool();
void set_current_pool(struct pool* p);
struct pool* get_current_pool();
bool current_pool_changed(struct pool* p);
void wait_pool_to_be_current(struct pool* p);
void wait_pool_to_be_current_timeout(struct pool* p);
struct pool* switch_pools(struct pool* p);
