// What a coin's pool protocol offers the pool layer: the job snapshot a pool keeps, the
// per-pool state a coin keeps, and the front-end table of coin operations. The coin
// front-ends above implement the table; start-up hands the chosen one down here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

struct pool;
struct BackendRuntime;

// Room for the coin's own job fields inside a snapshot.
constexpr std::size_t kCoinJobBytes = 512;

// The job snapshot: a pool's current job, embedded in the pool record and copied whole by
// the work generator and the nonce submit thread.
struct PoolWork {
    int64_t pool_no = 0;
    // Owned in every copy, so a copy never dangles when the pool replaces its job.
    std::optional<std::string> job_id;
    std::vector<uint8_t> extra;  // the extranonce2 bytes of the coins that have one
    uint8_t cancel = 0;          // set by front-ends that withdraw a job

    // The coin's job fields, a plain record of the front-end's own type.
    template <typename Job>
    Job& job() {
        static_assert(std::is_trivially_copyable_v<Job> && sizeof(Job) <= kCoinJobBytes &&
                      alignof(Job) <= alignof(std::max_align_t));
        return *reinterpret_cast<Job*>(coin_job_.data());
    }
    template <typename Job>
    const Job& job() const {
        return const_cast<PoolWork*>(this)->job<Job>();
    }

private:
    alignas(std::max_align_t) std::array<uint8_t, kCoinJobBytes> coin_job_{};
};

// A coin's session state kept with each pool (extranonce, the previous block, ...). The
// front-end defines it; the pool owns it under its job lock.
struct CoinSession {
    virtual ~CoinSession() = default;
};

// What check_job answers: the work copy still holds the pool's job, or the pool has a new
// one that the work generator takes.
constexpr int kJobSame = 0;
constexpr int kJobNew = 2;
// What nonce_pop_handler answers: the answer fits the pool's job and is submitted, or its
// job has been retired and it counts as stale.
constexpr int kAnswerFresh = 0;
constexpr int kAnswerStale = 1;

// The pool number every answer record starts with (8 bytes, host order).
inline int64_t answer_pool_no(const void* answer) {
    int64_t pool_no;
    std::memcpy(&pool_no, answer, sizeof pool_no);
    return pool_no;
}

// The front-end table: the coin operations through which the daemon talks to a pool and
// prepares work, one table per process, chosen by --algo. Submission lines are built into
// a string: a pool's job id or a long user name can never cut a line short.
struct FrontendRuntime {
    int runtime_type;                                                                        // 0
    bool (*connect)(struct pool*);                                                           // 1
    void (*disconnect)(struct pool*);                                                        // 2
    bool (*login)(struct pool*);                                                             // 3
    bool (*handle_method)(struct pool*, const char* line);                                   // 4
    bool (*handle_response)(const char* line, struct pool*);                                 // 5
    std::optional<std::string> (*recv_line)(struct pool*);                                   // 6
    bool (*send_line)(struct pool*, const char* text);                                       // 7
    int (*push_work)(BackendRuntime*, PoolWork*);                                            // 8
    void (*prepare_upstream_work)(PoolWork*, struct pool*, std::string& line);               // 9
    int (*nonce_pop_handler)(struct pool*, PoolWork*, const void* answer, int total_pools);  // 10
    int (*check_job)(PoolWork*, struct pool*);                                               // 11
    void (*pre_push_work)(PoolWork*, struct pool*, bool clean);                              // 12
    int (*target_to_diff)(const uint8_t* target);                                            // 13
    void (*diff_to_target)(double diff, uint8_t* target);                                    // 14
    const char* hashrate_unit;                                                               // 15
    void* reserved;                                                                          // 16
};
static_assert(sizeof(FrontendRuntime) == 17 * sizeof(void*));

// The table the session threads and the share submission use. Set once at start-up,
// before any thread that reads it exists; none until then.
void set_pool_protocol(const FrontendRuntime* table);
const FrontendRuntime* pool_protocol();
