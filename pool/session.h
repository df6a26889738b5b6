// The per-pool session thread, the pool watchdog and the share submission.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "pool/protocol.h"

struct pool;

// Set when a stratum thread has handled a line, cleared when a session is interrupted.
extern std::atomic<bool> pools_active;
extern std::atomic<int> total_go;         // session interruptions
extern std::atomic<int> total_ro;         // failed share sends
extern std::atomic<int64_t> total_diff1;  // nonces counted for all pools

constexpr int kFailureReportEvery = 18;
constexpr int kPoolStableSeconds = 120;
constexpr int kWatchpoolPeriodSeconds = 30;

void pool_died(struct pool* pool);
// Prepares and sends one share; non-zero when a send went out.
int workio_submit_work(PoolWork* work, struct pool* pool);
// One watchdog pass at wall-clock second `now`.
void watchpool_check(time_t now);
