// The run's time base and the version texts that the API and the HTTP service report.
#pragma once

#include <atomic>
#include <cstdint>

extern long total_tv_start_sys;
extern long total_tv_end_sys;
// Seconds of the run at the latest report; 1 after a reset.
extern std::atomic<double> total_secs;
// A saved time and hash total (1 and 0 after a reset) for the display's rate.
extern std::atomic<double> new_total_secs;
extern std::atomic<double> new_total_mhashes_done;
// Only ever reset: the hash total, the best share, blocks, discarded works and the
// display's maxima.
extern std::atomic<double> total_mhashes_done;
extern std::atomic<uint64_t> best_diff;
extern std::atomic<int> found_blocks;
extern std::atomic<int> new_blocks;
extern std::atomic<int64_t> total_discarded;
extern std::atomic<int> g_max_fan;
extern std::atomic<int> g_max_temp;
extern char g_miner_compiletime[256];
extern char g_miner_type[256];
extern char g_miner_version[256];

// Seconds since boot (wall-clock seconds when the uptime cannot be read).
long get_uptime_seconds(bool* from_uptime = nullptr);
void setStartTimePoint();
void read_version_file();
void make_fake_version();

// The program version: the version of project() in CMake.
const char* program_version();

// Clears the run counters of the board and of every pool, and restarts the time base. What
// it clears of a pool's share figures is carried into that pool's lifetime figures.
void zero_stats();

// A pool's share figures: by result, and the difficulty they summed to.
struct PoolShares {
    int64_t accepted = 0;
    int64_t rejected = 0;
    int64_t stale = 0;
    double diff_accepted = 0;
    double diff_rejected = 0;
    double diff_stale = 0;
};
// The share figures of pools[index] since the process started (the operator's metrics count
// from the start of the process; the reset above never takes them back); all zero for an
// index outside the pool list.
PoolShares pool_lifetime(int index);

// Writes the run summary to the log; the API arguments are ignored.
void print_summary();
