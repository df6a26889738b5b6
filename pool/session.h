// The per-pool session thread, the pool watchdog and the sending of share lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "pool/protocol.h"

struct pool;

// Set when a stratum thread has handled a line, cleared when a session is interrupted.
extern std::atomic<bool> pools_active;
extern std::atomic<int> total_go;         // session interruptions
extern std::atomic<int> total_ro;         // failed share sends
extern std::atomic<int64_t> total_diff1;  // nonces counted for all pools (by the submit side)

constexpr int kFailureReportEvery = 18;
constexpr int kPoolStableSeconds = 120;
constexpr int kWatchpoolPeriodSeconds = 30;

// Told every time a pool goes down (`dead` true) or comes back up, after its idle flag has
// changed. The front-end holds the chains' answers for a dead pool back with it. Set once at
// start-up, before any session thread exists; none until then.
using PoolDeadHook = void (*)(int pool_no, bool dead);
void set_pool_dead_hook(PoolDeadHook hook);

void pool_died(struct pool* pool);
// Sends one prepared share line over the pool's transport (the one its session connected
// with), retried at once up to opt_retries more times; non-zero when a send went out. A line
// cut half-way waits, whole, for the pool's next connection. The submission is recorded as
// outstanding under `key`, the id the pool's reply will carry (pool/share.h), from just before
// it goes out until the pool answers it.
int send_share_line(struct pool* pool, std::string line, std::string key, int chain = -1);
// One watchdog pass at second `now` of the monotonic clock (monotonic_seconds()), the clock
// a pool's death is stamped on: a step of the wall clock neither delays nor hastens the
// return to a better pool.
void watchpool_check(int64_t now);
