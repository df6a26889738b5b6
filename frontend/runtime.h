// The front-end table: the coin operations through which the daemon talks to a pool and
// prepares work, one table per process, chosen by --algo.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "frontend/pool_work.h"

struct pool;
struct BackendRuntime;

// Submission lines are built into a string: a pool's job id or a long user name can
// never cut a line short.
struct FrontendRuntime {
    int runtime_type;                                                          // 0
    bool (*connect)(struct pool*);                                             // 1
    void (*disconnect)(struct pool*);                                          // 2
    bool (*login)(struct pool*);                                               // 3
    bool (*handle_method)(struct pool*, const char* line);                     // 4
    bool (*handle_response)(const char* line, struct pool*);                   // 5
    std::optional<std::string> (*recv_line)(struct pool*);                     // 6
    bool (*send_line)(struct pool*, const char* text);                         // 7
    int (*push_work)(BackendRuntime*, PoolWork*);                              // 8
    void (*prepare_upstream_work)(PoolWork*, struct pool*, std::string& line); // 9
    int (*nonce_pop_handler)(struct pool*, PoolWork*, const void* answer, int total_pools);  // 10
    int (*check_job)(PoolWork*, struct pool*);                                 // 11
    void (*pre_push_work)(PoolWork*, struct pool*, bool clean);                // 12
    int (*target_to_diff)(const uint8_t* target);                              // 13
    void (*diff_to_target)(double diff, uint8_t* target);                      // 14
    const char* hashrate_unit;                                                 // 15
    void* reserved;                                                            // 16
};
static_assert(sizeof(FrontendRuntime) == 17 * sizeof(void*));

// Coin constructors: each returns a new copy of its coin's table (word 0 still zero).
FrontendRuntime* frontend_runtime_ckb();

FrontendRuntime* set_frontend_runtime_type(int type);
FrontendRuntime* frontend_runtime_instance();
void get_currentalgo(char* buf, std::size_t size);
double dump_target_diff(double value, double difficulty);

// Work pipeline counters: written by the work generator, read by the API as they are.
extern std::atomic<int64_t> local_work;
extern std::atomic<time_t> last_getwork;
extern std::atomic<int64_t> total_getworks;
extern std::atomic<int64_t> send_job_timer;  // monotonic microseconds of the last push cycle
constexpr int kTimeoutSlots = 10;
extern std::atomic<int64_t> max_timeout_value[kTimeoutSlots];
extern std::atomic<int64_t> total_stale;
extern std::atomic<double> total_diff_stale;
