// Sampling of one chain at a time into its status record and event flags: temperatures
// through the chips' sensors, the hash rate from the nonce counter, the board's fans, the
// chips' share of the nonces, and the voltage controller's heartbeat.
#pragma once

#include <array>

#include "monitor/monitor.h"

// Chip indices (within a chain) that carry the "in" and "out" sensors. A chain with fewer
// chips reads the sensor of its last chip instead.
constexpr int temp_in_sensor_location[2] = {1, 6};
constexpr int temp_out_sensor_location[2] = {19, 24};

// Limits of the temperature rules, in degrees Celsius.
constexpr int kHighChipTemp = 104;  // above it: high
constexpr int kHighPcbTemp = 79;
constexpr int kLowPcbTemp = -19;  // below it: low
constexpr int kInvalidTempMark = -64;
// A sensor that does not drive the bus reads the all-ones byte: 0xFF less the offset of
// the extended range, or 0xFF itself. Such readings count as invalid.
constexpr int kFloatingTempMark = 0xFF - 64;
constexpr int kRunLimit = 2;          // a run longer than this raises its bit
constexpr int kInvalidPerSample = 4;  // invalid readings in a sample that start a run
constexpr int kFanRunLimit = 15;

// Chip verdicts of the chip test.
enum ChipVerdict : int {
    kVerdictGood = 0,
    kVerdictNoAnswer = 1,
    kVerdictNoNonce = 2,
    kVerdictSlow = 3
};
constexpr int kMaxVerdicts = 256;

void init_temp_senor_info(ChainStatus* status);

int read_temperature(BackendRuntime* runtime, ChainStatus* status, int* max_pcb, int* min_pcb,
                     int* max_chip, int* min_chip, int* pcb_valid, int* chip_valid, int* invalid);
EventPair* update_temperature(BackendRuntime* runtime, ChainStatus* status, ChainEventFlags* flags);
EventPair* update_hashrate(BackendRuntime* runtime, ChainStatus* status, ChainEventFlags* flags);
EventPair* update_fanspeed(BackendRuntime* runtime, ChainStatus* status, ChainEventFlags* flags);

// The board's fans as the last sample found them: the ids and speeds of the fans that
// answered. Start-up samples them from its fan check on and while it waits for a pool, so
// that the views show the fans that turn before the board mines; the monitor's fan task
// samples them from then on.
struct FanSample {
    int count = 0;
    std::array<int, kFanSlots> id{};
    std::array<int, kFanSlots> rpm{};
};
// Reads the board's fans now and keeps the sample for last_fan_sample. One thread at a time:
// start-up before the monitor runs, the monitor's fan task after.
FanSample sample_fans();
FanSample last_fan_sample();
int chip_speed_test(BackendRuntime* runtime, int* verdicts);
void update_str_and_flag(BackendRuntime* runtime, ChainStatus* status, int* verdicts,
                         uint64_t* chip_event);
EventPair* update_chip_status(BackendRuntime* runtime, ChainStatus* status, ChainEventFlags* flags);
EventPair* heartbeat_on_device(BackendRuntime* runtime, void* extra, ChainEventFlags* flags);

// The chain index of a runtime, 0 to 3.
int monitor_chain_of(const BackendRuntime* runtime);
// The physical chain number that messages print.
int monitor_chain_id(const BackendRuntime* runtime);
// The rate multiplier of a runtime: its nonce weight for the cycle coins, else 2 to that
// power.
float rate_multiplier(const BackendRuntime* runtime);
// True for the coins whose chips pair up on one cycle search (grin29, ae).
bool is_cycle_algo(const BackendRuntime* runtime);

// Back to the state at load: every run counter, window, ring and first-pass marker.
void reset_sampling_state();
