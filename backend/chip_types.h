// The chip-type slots of the five templates (the packet slots are in packets.h).
#pragma once

#include <cstdint>

// Declares the same twelve operations on a chain's runtime for five chip types, told apart by the
// suffix. Each function takes the runtime by pointer, so the forward declaration is enough and the
// header does not pull in its definition. Each operation has one signature across the five groups,
// so its variants fit the same function-pointer type; to keep that true, a signature must be
// changed in all five at once. Values come back through pointer parameters, beside the int that
// each function returns.
struct BackendRuntime;

int softreset_all_chip_ckb(BackendRuntime* rt);
int setup_all_chip_ckb(BackendRuntime* rt);
int set_baud_ckb(BackendRuntime* rt, int baud);
// Nothing in the signature gives the capacity of values, so the caller must supply an array large
// enough for what is written.
int get_algo_type_ckb(BackendRuntime* rt, int* count, uint32_t* values);
int get_chip_status_ckb(BackendRuntime* rt);
int get_theory_hashrate_ckb(BackendRuntime* rt, double* rate);
int set_boot_config_ckb(BackendRuntime* rt, uint32_t work_mode);
int set_sensor_extern_mode_ckb(BackendRuntime* rt);
// This and the remote variant take the address of one chip, while the other operations of the
// group take only the runtime. The valid flag travels apart from the temperature, so no
// temperature value has to be reserved for it.
int read_sensor_temp_local_ckb(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
int read_sensor_temp_remote_ckb(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
// Frequency and voltage each have their own switch argument, so a call can name one without the
// other.
int parameter_update_ckb(BackendRuntime* rt, int freq_switch, float freq, int voltage_switch, int voltage);
// backend/ckb.h declares this function too, and the two must stay identical: a different parameter
// list would declare an overload, and a different return type alone would not compile. It returns
// 0 with the level set, or 6 with the level at -1 when the flash read fails.
int get_pcba_test_level_ckb(BackendRuntime* rt, int* level);

int softreset_all_chip_grin29(BackendRuntime* rt);
int setup_all_chip_grin29(BackendRuntime* rt);
int set_baud_grin29(BackendRuntime* rt, int baud);
int get_algo_type_grin29(BackendRuntime* rt, int* count, uint32_t* values);
int get_chip_status_grin29(BackendRuntime* rt);
int get_theory_hashrate_grin29(BackendRuntime* rt, double* rate);
int set_boot_config_grin29(BackendRuntime* rt, uint32_t work_mode);
int set_sensor_extern_mode_grin29(BackendRuntime* rt);
int read_sensor_temp_local_grin29(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
int read_sensor_temp_remote_grin29(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
int parameter_update_grin29(BackendRuntime* rt, int freq_switch, float freq, int voltage_switch, int voltage);
int get_pcba_test_level_grin29(BackendRuntime* rt, int* level);

int softreset_all_chip_beam(BackendRuntime* rt);
int setup_all_chip_beam(BackendRuntime* rt);
int set_baud_beam(BackendRuntime* rt, int baud);
int get_algo_type_beam(BackendRuntime* rt, int* count, uint32_t* values);
int get_chip_status_beam(BackendRuntime* rt);
int get_theory_hashrate_beam(BackendRuntime* rt, double* rate);
int set_boot_config_beam(BackendRuntime* rt, uint32_t work_mode);
int set_sensor_extern_mode_beam(BackendRuntime* rt);
int read_sensor_temp_local_beam(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
int read_sensor_temp_remote_beam(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
int parameter_update_beam(BackendRuntime* rt, int freq_switch, float freq, int voltage_switch, int voltage);
int get_pcba_test_level_beam(BackendRuntime* rt, int* level);

int softreset_all_chip_vbk(BackendRuntime* rt);
int setup_all_chip_vbk(BackendRuntime* rt);
int set_baud_vbk(BackendRuntime* rt, int baud);
int get_algo_type_vbk(BackendRuntime* rt, int* count, uint32_t* values);
int get_chip_status_vbk(BackendRuntime* rt);
int get_theory_hashrate_vbk(BackendRuntime* rt, double* rate);
int set_boot_config_vbk(BackendRuntime* rt, uint32_t work_mode);
int set_sensor_extern_mode_vbk(BackendRuntime* rt);
int read_sensor_temp_local_vbk(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
int read_sensor_temp_remote_vbk(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
int parameter_update_vbk(BackendRuntime* rt, int freq_switch, float freq, int voltage_switch, int voltage);
int get_pcba_test_level_vbk(BackendRuntime* rt, int* level);

int softreset_all_chip_ae(BackendRuntime* rt);
int setup_all_chip_ae(BackendRuntime* rt);
int set_baud_ae(BackendRuntime* rt, int baud);
int get_algo_type_ae(BackendRuntime* rt, int* count, uint32_t* values);
int get_chip_status_ae(BackendRuntime* rt);
int get_theory_hashrate_ae(BackendRuntime* rt, double* rate);
int set_boot_config_ae(BackendRuntime* rt, uint32_t work_mode);
int set_sensor_extern_mode_ae(BackendRuntime* rt);
int read_sensor_temp_local_ae(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
int read_sensor_temp_remote_ae(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr);
int parameter_update_ae(BackendRuntime* rt, int freq_switch, float freq, int voltage_switch, int voltage);
int get_pcba_test_level_ae(BackendRuntime* rt, int* level);

// grin29: the chips at addresses 64 and 192 report two results per search.
void open_33p_double_results_grin29(BackendRuntime* rt, uint8_t chip_addr);
