// Where the board is, from the first second of the process: the start-up sequence names
// its stage as it goes, and the operator's view (the web page and /metrics) reads it
// together with the pool and protection flags to say starting, mining, no pool or powered
// off.
#pragma once

#include <cstdint>

enum class StartStage {
    options,    // reading the options
    fans,       // the start-up fan check
    chains,     // powering the chains and their controllers
    chips,      // chip set-up: addresses, clocks, voltage
    pool_wait,  // waiting for a pool to answer
    mining,     // the mining threads run
    no_pool,    // no pool came up: the chains are stopped, the daemon waits
};

// The stage's name as /metrics and the page show it: "options", "fans", "chains", "chips",
// "pool_wait", "mining", "no_pool".
const char* start_stage_name(StartStage stage);

void set_start_stage(StartStage stage);
StartStage start_stage();
// Wall-clock seconds when the current stage was entered.
int64_t start_stage_since();
// Wall-clock seconds when the process started, as the kernel tells it (the first call of
// set_start_stage or of this where /proc cannot be read).
int64_t process_start_time();
// Seconds since the process started, measured on a clock that is never stepped.
int64_t process_uptime_seconds();
