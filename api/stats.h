// The run's time base and the version texts that the API and the HTTP service report.
#pragma once

extern long total_tv_start_sys;
extern long total_tv_end_sys;
extern char g_miner_compiletime[256];
extern char g_miner_type[256];
extern char g_miner_version[256];

// Seconds since boot (wall-clock seconds when the uptime cannot be read).
long get_uptime_seconds(bool* from_uptime = nullptr);
void setStartTimePoint();
void read_version_file();
void make_fake_version();

// Clears the run counters of the board and of every pool, and restarts the time base.
void zero_stats();
// Writes the run summary to the log; the API arguments are ignored.
void print_summary();
