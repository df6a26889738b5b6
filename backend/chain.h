// Chain set-up shared by the chip types: address assignment, clock, ticket mask, cores,
// line rate and temperature sensors. The per-type sequences live in the coin files.
#pragma once

#include <cstdint>

#include "backend/chip_cmd.h"

struct BackendRuntime;

constexpr int kRegTimeoutMs = 2000;

// Sensor pass-through words: the chip's own sensor, the remote diode.
constexpr uint32_t kSensorLocal = 0x01980000;
constexpr uint32_t kSensorRemote = 0x01980100;
// Sensor register word of the extended temperature range (readings offset by 64).
constexpr uint32_t kSensorExternMode = 0x01990904;
// The top byte of a boot-configuration write.
constexpr uint32_t kBootConfigKey = 0xAB000000u;

// Writes a chip register on every chip of the chain.
int write_all_chips(BackendRuntime* rt, uint8_t reg, uint32_t value);

// Register 0x1C value for a line rate.
uint32_t baud_to_misc_value(int baud);

// PLL register value for a target clock (MHz); achieved receives the clock it gives
// (0 with value 0 when no divider pair fits).
uint32_t pll_value_for(float target_mhz, int* achieved_mhz);

// Address assignment: fills chip_addr with the type's addresses, sets addr_step when
// set_step, sends them and checks who answered. Returns the number of replies.
int chip_setting_get_addr(BackendRuntime* rt, const char* tag, bool set_step);
// The check alone: read register 0 from all chips, count chips of our type, mark the
// bitmask. Returns the number of replies.
int chip_setting_check_addr(BackendRuntime* rt, const char* tag);

void chip_setting_ticket_mask(BackendRuntime* rt, const char* tag, uint32_t mask);
// Opens cores one by one (bits of cores 0..k) or, with one_step, writes value 1 once.
void chip_setting_open_cores(BackendRuntime* rt, const char* tag, uint8_t reg, int cores,
                             bool one_step);
// The freq_in_use a set-up leaves: the configured clock unless a rate was given.
void chip_setting_freq_in_use(BackendRuntime* rt);

// The chip-type slots that behave alike on every chip type. Their log lines name the chip
// type by the upper-cased algo_name ("ChipSetting_software_reset_CKB").
int softreset_all_chip_base(BackendRuntime* rt);
int set_boot_config_base(BackendRuntime* rt, uint32_t work_mode);
int set_baud_base(BackendRuntime* rt, int baud);
int get_algo_type_base(BackendRuntime* rt, int* count, uint32_t* values);
int get_chip_status_base(BackendRuntime* rt);
int set_sensor_extern_mode_base(BackendRuntime* rt);
int read_sensor_temp_local_base(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
int read_sensor_temp_remote_base(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
// The level the runtime was given (a chip type may read its own from the flash).
int get_pcba_test_level_base(BackendRuntime* rt, int* level);
// Frequency and voltage stay as the template set them.
int parameter_update_base(BackendRuntime* rt, int freq_switch, float freq, int voltage_switch,
                          int voltage);
// The work-slot table of custom_data_size bytes, zeroed, and its release.
int global_idx_init_base(BackendRuntime* rt);
int global_idx_free_base(BackendRuntime* rt);

// Theoretical rate: rate_value (times scale) when given, else from freq_in_use.
int theory_hashrate_from_units(BackendRuntime* rt, double* rate, double units_per_cycle,
                               double given_scale);

// Line rate of every chain: the chips' side first, then the host side.
int set_baud(int baud);
// Probes the power-on line rate of the chips on the first runtime; 0 or -1.
int auto_set_host_side_baud();

// A random number for the priming work and for chip indexes that name no chip.
uint32_t backend_random();
