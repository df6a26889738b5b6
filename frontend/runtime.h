// The front-end runtime: the coin tables and the one the process mines with.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pool/protocol.h"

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
