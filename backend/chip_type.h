// What a chip type puts in its template: the slots it fills itself and those it replaces.
// Every other slot is the base operation shared by all chip types.
#pragma once

#include "backend/chain.h"
#include "backend/runtime.h"

// The chip type's own slots, in table order. The first four and get_theory_hashrate have
// no base; the others keep the base operation unless given.
struct ChipTypeOps {
    decltype(BackendOps::setup_all_chip) setup_all_chip = nullptr;
    decltype(BackendOps::work_2_packet) work_2_packet = nullptr;
    decltype(BackendOps::packet_2_nonce) packet_2_nonce = nullptr;
    decltype(BackendOps::check_nonce) check_nonce = nullptr;
    decltype(BackendOps::global_idx_init) global_idx_init = global_idx_init_base;
    decltype(BackendOps::get_theory_hashrate) get_theory_hashrate = nullptr;
    decltype(BackendOps::parameter_update) parameter_update = parameter_update_base;
    decltype(BackendOps::get_pcba_test_level) get_pcba_test_level = get_pcba_test_level_base;
};

// The template's operation slots: the base table with the chip type's own slots in it.
constexpr BackendOps backend_ops(const ChipTypeOps& own) {
    return {
        .backend_init = backend_init_base,
        .start_mining = start_mining_base,
        .stop_mining = stop_mining_base,
        .backend_exit = backend_exit_base,
        .push_work = push_work_base,
        .async_push_work = async_push_work_base,
        .pop_ans = pop_ans_base,
        .try_pop_ans = try_pop_ans_base,
        .softreset_all_chip = softreset_all_chip_base,
        .setup_all_chip = own.setup_all_chip,
        .work_2_packet = own.work_2_packet,
        .packet_2_nonce = own.packet_2_nonce,
        .check_nonce = own.check_nonce,
        .global_idx_init = own.global_idx_init,
        .global_idx_free = global_idx_free_base,
        .set_baud = set_baud_base,
        .get_algo_type = get_algo_type_base,
        .get_chip_status = get_chip_status_base,
        .get_theory_hashrate = own.get_theory_hashrate,
        .set_boot_config = set_boot_config_base,
        .set_sensor_extern_mode = set_sensor_extern_mode_base,
        .read_sensor_temp_local = read_sensor_temp_local_base,
        .read_sensor_temp_remote = read_sensor_temp_remote_base,
        .parameter_update = own.parameter_update,
        .get_pcba_test_level = own.get_pcba_test_level,
    };
}
