// The beam chip type: its template, work and solution packets and set-up.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "backend/chain.h"
#include "backend/chip_cmd.h"
#include "backend/chip_types.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "main/base/log.h"
#include "pow/beam.h"
#include "pow/crc.h"

namespace {
constexpr uint32_t kBeamTicketMask = 27;
constexpr float kBeamClockMhz = 200.0f;
constexpr int kBeamCrcAt = 117;
}  // namespace

int global_idx_init_beam(BackendRuntime* rt) {
    rt->custom_data.reset(new uint8_t[sizeof(BeamSlots)]());
    rt->custom_data_size = sizeof(BeamSlots);
    std::printf("__custom_data init %p\n", static_cast<void*>(rt->custom_data.get()));
    return 0;
}

int global_idx_free_beam(BackendRuntime* rt) {
    rt->custom_data.reset();
    return 0;
}

int work_2_packet_beam(BackendRuntime* rt, const void* work, uint8_t* packet) {
    const auto* w = static_cast<const BeamWork*>(work);
    BeamSlots* s = slots_of<BeamSlots>(rt);
    const uint8_t wc = s->wc;
    s->pool_no[wc] = w->pool_no;
    s->job_no[wc] = w->job_no;

    packet[0] = 0x55;
    packet[1] = 0xAA;
    packet[2] = 0x20;
    packet[3] = 0x28;
    packet[4] = wc;
    std::memcpy(packet + 5, w->input, 32);
    std::memset(packet + 37, 0, 8);
    s->wc = static_cast<uint8_t>(wc + 1);
    put_packet_crc16(packet, 45);
    return 0;
}

int pakcet_2_nonce_beam(BackendRuntime* rt, const uint8_t* p, void* answer, uint8_t*, uint8_t*,
                        int* chip, int* pool) {
    std::printf("pakcet_2_nonce_beam:\n");
    auto* a = static_cast<BeamAnswer*>(answer);
    const BeamSlots* s = slots_of<BeamSlots>(rt);
    const uint8_t wc = p[12];
    a->pool_no = s->pool_no[wc];
    a->job_no = s->job_no[wc];
    std::memcpy(a->nonce, p + 3, 8);
    a->extra = p[11];
    a->wc = wc;
    std::memcpy(a->solution, p + 13, 104);

    // The CRC covers bytes 2 .. L-1 and sits in bytes 117-118: a longer L cannot be valid.
    const uint32_t len = p[2];
    const uint16_t resp = static_cast<uint16_t>(p[kBeamCrcAt] << 8 | p[kBeamCrcAt + 1]);
    const uint16_t calc = len >= 2 && len <= kBeamCrcAt ? BM_CRC16(p + 2, len - 2)
                                                       : static_cast<uint16_t>(~resp);
    if (calc != resp) {
        std::printf("get nonce crc error calc value %04x expected value %04x\n", calc, resp);
        return kPacketCrcError;
    }
    *chip = 0;
    *pool = static_cast<int>(static_cast<uint32_t>(a->pool_no));
    return kPacketNonce;
}

int check_nonce_beam(BackendRuntime*, void*) { return check_nonce_beam_core(); }

int setup_all_chip_beam(BackendRuntime* rt) {
    std::printf("setup_all_chip_beam\n");
    chip_setting_get_addr(rt, "ChipSetting_get_addr_BEAM", false);
    chip_setting_ticket_mask(rt, "ChipSetting_ticket_mask_BEAM", kBeamTicketMask);
    write_all_chips(rt, kRegPll, pll_value_for(kBeamClockMhz, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    chip_setting_open_cores(rt, "ChipSetting_open_cores_BEAM", kRegCoreEnable, 32, false);
    chip_setting_freq_in_use(rt);
    return 0;
}

int get_theory_hashrate_beam(BackendRuntime* rt, double* rate) {
    return theory_hashrate_from_units(rt, rate, 32, 1);
}

int parameter_update_beam(BackendRuntime* rt, int fs, float f, int vs, int v) {
    return parameter_update_none(rt, fs, f, vs, v);
}

int get_pcba_test_level_beam(BackendRuntime* rt, int* level) {
    return get_pcba_test_level_template(rt, level);
}

// ---- slots shared in behaviour with the other chip types ----

int softreset_all_chip_beam(BackendRuntime* rt) {
    return softreset_all_chip_common(rt, "ChipSetting_software_reset_BEAM");
}
int set_boot_config_beam(BackendRuntime* rt, uint32_t work_mode) {
    return set_boot_config_common(rt, work_mode, "ChipSetting_set_boot_config_BEAM");
}
int set_baud_beam(BackendRuntime* rt, int baud) { return set_baud_common(rt, baud); }
int get_algo_type_beam(BackendRuntime* rt, int* count, uint32_t* values) {
    return get_algo_type_common(rt, count, values);
}
int get_chip_status_beam(BackendRuntime* rt) { return get_chip_status_common(rt); }
int set_sensor_extern_mode_beam(BackendRuntime* rt) { return set_sensor_extern_mode_common(rt); }
int read_sensor_temp_local_beam(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr) {
    return read_sensor_temp_common(rt, temp, valid, chip_addr, kSensorLocal);
}
int read_sensor_temp_remote_beam(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr) {
    return read_sensor_temp_common(rt, temp, valid, chip_addr, kSensorRemote);
}

const BackendTemplate backend_template_beam = {
    {backend_init_base, start_mining_base, stop_mining_base, backend_exit_base, push_work_base,
     async_push_work_base, pop_ans_base, try_pop_ans_base, softreset_all_chip_beam,
     setup_all_chip_beam, work_2_packet_beam, pakcet_2_nonce_beam, check_nonce_beam,
     global_idx_init_beam, global_idx_free_beam, set_baud_beam, get_algo_type_beam,
     get_chip_status_beam, get_theory_hashrate_beam, set_boot_config_beam,
     set_sensor_extern_mode_beam, read_sensor_temp_local_beam, read_sensor_temp_remote_beam,
     parameter_update_beam, get_pcba_test_level_beam},
    "beam", 0x1941, 1, 32, 1, 27,
    sizeof(BeamWork), sizeof(BeamAnswer), 8, kBeamWorkPacketLen, kBeamResultLen,
    200.0f, 0, 1, sizeof(BeamSlots),
};
