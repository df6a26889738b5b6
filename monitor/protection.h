// The protection and fan policy: run once a second on the monitor's second timer, it turns
// the sampled events into a power-off, a fault display, or the normal display with the fan
// law, and watches the pool connections.
#pragma once

#include <cstdint>
#include <span>

struct BackendRuntime;

constexpr int kPowerOffReasonText = 256;
// From this highest chip temperature the fan law runs the fans at full duty.
constexpr int kFanFullChipTemp = 85;

// The periodic entry; the argument is ignored.
int task_check_miner_status(int elapsed_ms);

// What the policy has decided so far, for the reports.
struct ProtectionState {
    bool protection_active;  // chains considered powered, checks running
    bool powered_off;        // final for the process
    bool low_temp_off;       // powered off for low temperature alone
    bool pools_lost;         // the last call found no usable pool for more than 60 s
    char power_off_reason[kPowerOffReasonText];  // the power-off line, empty before one
    int64_t powered_off_at;    // wall-clock seconds of the power-off, 0 before one
    int64_t pools_lost_since;  // wall-clock seconds the pools were last usable, while lost
    int64_t pools_usable_at;   // wall-clock seconds the pools were last usable, 0 before
};

void read_protection_state(ProtectionState* out);

// One call of the policy over the given runtimes (the periodic entry passes every created
// runtime).
void check_miner_status(std::span<BackendRuntime* const> runtimes);
// The fan law: the duty for the lowest board temperature v and the highest chip
// temperature w.
int fan_law_duty(int v, int w);
// Back to the state at load (tests).
void reset_protection_policy();
