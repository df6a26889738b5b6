// Pool records and the choice of the current pool (failover by priority).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/thread_annotations.h"
#include "platform/platform.h"
#include "pool/protocol.h"

struct ssl_ctx_st;
struct ssl_st;

// The submissions a pool has not answered yet, oldest first (pool/share.h keeps it).
struct SubmitLedger {
    struct Entry {
        uint64_t seq;
        std::string key;  // the id the pool's reply carries, as JSON text; empty for none
        std::chrono::steady_clock::time_point sent;
        int chain = -1;  // the chain whose chips found the share; -1: none
    };
    std::deque<Entry> outstanding;
    uint64_t next_seq = 0;
    // When the first submission after the pool's last answer went out; none while every
    // submission since that answer has been answered or withdrawn.
    std::optional<std::chrono::steady_clock::time_point> unanswered_since;
    // Submissions given up on since the pool's last answer.
    uint64_t expired_since_answer = 0;
};

// The shares already sent to a pool for its current job (pool/share.h keeps it): a pool
// rejects a share it has seen as a duplicate, and identical work (two chains given the same
// job and extranonce2, or a chip searching its work again) finds the same share twice.
struct SentShares {
    std::string job;                       // the job the set is for; a new job clears it
    std::unordered_set<std::string> seen;  // each share's submission without its request id
    std::deque<std::string> order;         // oldest first, to forget beyond the bound
    bool logged = false;                   // the job's first repeat was logged
};

// The shares a pool judged lately, by minute of the monotonic clock (monotonic_seconds); kept
// by share_result (pool/share.h). The board's own judgement of its rejected shares looks at
// these, where the pool's counts hold every share since the start. Minutes older than
// kShareHistoryMinutes are forgotten.
constexpr int kShareHistoryMinutes = 15;
struct JudgedShares {
    int64_t accepted = 0;
    int64_t rejected = 0;
};
class ShareHistory {
public:
    // One share judged at `now`, in monotonic seconds.
    void count(bool accepted, int64_t now) EXCLUDES(lock_);
    // The shares judged in now's minute and the `minutes` whole minutes before it (at most
    // kShareHistoryMinutes - 1): every share of the last `minutes` minutes, and those of at
    // most one minute more. A minute after now (a clock that went back) counts nothing.
    JudgedShares within(int minutes, int64_t now) const EXCLUDES(lock_);

private:
    struct Minute {
        int64_t minute = INT64_MIN;  // which minute the slot holds
        uint32_t accepted = 0;
        uint32_t rejected = 0;
    };
    mutable basalt::Mutex lock_;
    Minute minutes_[kShareHistoryMinutes] GUARDED_BY(lock_);
};

// Chains whose accepted shares a pool counts (the board's chain order, as device_id).
constexpr int kCountedChains = kMaxCapChains;

struct pool {
    int pool_no = 0;
    int prio = 0;
    char* rpc_url = nullptr;
    char* rpc_user = nullptr;
    char* rpc_pass = nullptr;
    char* rpc_userpass = nullptr;
    const char* sockaddr_url = nullptr;  // address part: inside rpc_url, just after the scheme
    bool has_stratum = true;

    // Transport. The stratum thread sets stratum_url once before any connect.
    basalt::Mutex stratum_lock;
    char* stratum_url = nullptr;
    int sock GUARDED_BY(stratum_lock) = -1;
    // Why the last connect failed ("Connection refused", "timed out after 60000 ms", "name
    // not resolved: ...", "TLS: ..."); empty after a connect that worked.
    std::string connect_error GUARDED_BY(stratum_lock);
    // Received bytes not yet returned as lines.
    std::string sockbuf GUARDED_BY(stratum_lock);
    // When the first byte of the partial line at the end of sockbuf arrived.
    std::chrono::steady_clock::time_point line_started GUARDED_BY(stratum_lock);
    // The TLS context and connection of a pool spoken to over TLS; none otherwise.
    ssl_ctx_st* tls_ctx GUARDED_BY(stratum_lock) = nullptr;
    ssl_st* tls GUARDED_BY(stratum_lock) = nullptr;

    // The current job and the coin's session state, kept by the coin's front-end.
    basalt::Mutex job_lock ACQUIRED_BEFORE(pool_lock);  // guards the job snapshot
    PoolWork work GUARDED_BY(job_lock);
    std::unique_ptr<CoinSession> coin GUARDED_BY(job_lock);
    // Request id of the next submission; the login sets it before any submission exists.
    std::atomic<int> next_req_id{0};
    // The submissions sent on the current connection that the pool has not answered yet.
    basalt::Mutex submits_lock;
    SubmitLedger submits GUARDED_BY(submits_lock);
    // Written only by the nonce submit thread; the lock keeps the tests' threads honest.
    basalt::Mutex sent_lock;
    SentShares sent GUARDED_BY(sent_lock);

    // Share figures: written by the stratum and submit threads, read by the API and the
    // monitor without a lock.
    std::atomic<time_t> last_share_time{0};
    std::atomic<double> last_share_diff{0};
    std::atomic<int> getwork_requested{0};
    int quota = 0;
    std::atomic<int> stale_shares{0};
    bool testpool = false;
    bool rpc2 = false;  // JSON-RPC 2.0 (beam and grin29)
    std::atomic<double> pool_diff{0};
    std::atomic<double> diff_stale{0};

    basalt::Mutex pool_lock;
    std::condition_variable_any cond;               // broadcast when the pool stops being current
    std::atomic<bool> idle{true};                   // written under pool_lock; readers may peek
    int64_t idle_since GUARDED_BY(pool_lock) = -1;  // monotonic seconds it died; -1: never
    bool new_job GUARDED_BY(pool_lock) = false;

    std::atomic<int64_t> accepted{0};
    std::atomic<int64_t> rejected{0};
    std::atomic<int> discarded{0};
    std::atomic<int> getfail_occasions{0};
    std::atomic<int> remotefail_occasions{0};
    std::atomic<double> diff_accepted{0};
    std::atomic<double> diff_rejected{0};
    char diff_text[16] = {};
    std::atomic<int64_t> diff1{0};
    ShareHistory recent;  // the shares of the last minutes; the statistics' reset leaves it

    // Counted for the whole life of the process (the statistics' reset leaves them alone):
    // the operator's metrics read them.
    std::atomic<uint64_t> connect_failures{0};    // connection or login attempts that failed
    std::atomic<uint64_t> reconnects{0};          // sessions started after the first
    std::atomic<uint64_t> switches_to{0};         // times the board switched to this pool
    std::atomic<uint64_t> unanswered_submits{0};  // submissions with no answer in time
    std::atomic<time_t> last_accepted_time{0};    // wall-clock seconds, 0 before the first
    std::atomic<uint64_t> chain_accepted[kCountedChains] = {};  // accepted shares by chain
};

// Guards the current pool; the pool choice holds it while it reads the pool list.
extern basalt::Mutex currentpool_lock;
extern std::condition_variable_any currentpool_cond;

// The pool list: `total_pools` records, in the order they were configured. Filled at
// start-up (add_pool) before any thread that reads it exists and fixed from then on, so it is
// read without a lock; only the pool choice (switch_pools) reads it under currentpool_lock,
// and add_pool appends under that lock.
extern struct pool** pools;
extern int total_pools;
extern int pool_strategy;
extern const char* const strategies[5];

// A new pool record at the end of `pools`; none when kMaxPools are configured already or
// memory runs out.
struct pool* add_pool() EXCLUDES(currentpool_lock);
void set_current_pool(struct pool* p);
struct pool* get_current_pool();
bool current_pool_changed(struct pool* p);
void wait_pool_to_be_current(struct pool* p);
// Waits at most `timeout` for the pool to become current; true when it is.
bool wait_pool_to_be_current_for(struct pool* p, int timeout_ms);
void wait_pool_to_be_current_timeout(struct pool* p);
struct pool* switch_pools(struct pool* p);
