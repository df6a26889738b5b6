// The vbk chip type: its template, work and result packets, nonce check and set-up.
#include <cstdio>
#include <cstring>

#include "backend/chain.h"
#include "backend/chip_cmd.h"
#include "backend/chip_types.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "main/base/log.h"
#include "pow/crc.h"
#include "pow/vbk.h"

namespace {

constexpr uint8_t kVbkNonceMark = 0x08;
constexpr uint32_t kVbkTicketMask = 32;

// The last header sent on any chain; a repeat is worth a warning.
basalt::Mutex last_header_lock;
uint8_t last_header[64] GUARDED_BY(last_header_lock);

void warn_repeat_work(const VbkWork* w, uint8_t wc) {
    basalt::LockGuard lock(last_header_lock);
    if (std::memcmp(last_header, w->header, sizeof last_header) == 0) {
        applog(LOG_WARNING, "found repeat work\n");
        dump_work_vbk(w, wc);
    }
    std::memcpy(last_header, w->header, sizeof last_header);
}

}  // namespace

int global_idx_init_vbk(BackendRuntime* rt) {
    rt->custom_data.reset(new uint8_t[sizeof(VbkSlots)]());
    rt->custom_data_size = sizeof(VbkSlots);
    std::printf("__custom_data init %p\n", static_cast<void*>(rt->custom_data.get()));
    return 0;
}

int global_idx_free_vbk(BackendRuntime* rt) {
    rt->custom_data.reset();
    return 0;
}

int work_2_packet_vbk(BackendRuntime* rt, const void* work, uint8_t* packet) {
    const auto* w = static_cast<const VbkWork*>(work);
    VbkSlots* s = slots_of<VbkSlots>(rt);
    const uint8_t wc = s->wc;
    s->pool_no[wc] = w->pool_no;
    std::memcpy(&s->job_no[wc], static_cast<const uint8_t*>(work) + 8, 8);
    std::memcpy(s->header[wc], w->header, 64);
    s->timestamp[wc] = w->timestamp;
    s->expected_diff[wc] = w->expected_diff;
    std::memcpy(s->target[wc], w->target, 24);
    warn_repeat_work(w, wc);

    packet[0] = 0x55;
    packet[1] = 0xAA;
    packet[2] = rt->cmd_mode.load(std::memory_order_relaxed) == 1 ? 0x30 : 0x20;
    packet[3] = 0x40;
    packet[4] = wc;
    std::memcpy(packet + 5, w->header, 64);
    s->wc = static_cast<uint8_t>(wc + 1);
    put_packet_crc16(packet, 69);
    return 0;
}

int pakcet_2_nonce_vbk(BackendRuntime* rt, const uint8_t* p, void* answer,
                       uint8_t* identity_valid, uint8_t* identity, int* chip, int* pool) {
    if (p[2] != kVbkNonceMark || !(p[9] & 0x80)) return kPacketRegReply;
    auto* a = static_cast<VbkAnswer*>(answer);
    const VbkSlots* s = slots_of<VbkSlots>(rt);
    const uint8_t wc = p[8];
    const uint32_t nonce =
        uint32_t(p[3]) << 24 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6];
    const int index = chip_index_from_byte(rt, p[3]);
    a->pool_no = s->pool_no[wc];
    a->chip = static_cast<uint32_t>(index);
    a->zero = 0;
    a->job_no = s->job_no[wc];
    a->nonce = nonce;
    a->diff = p[7] & 0x7F;
    a->wc = wc;
    a->timestamp = s->timestamp[wc];
    std::memcpy(a->merkle_root, s->header[wc] + 36, 16);

    const uint8_t calc = BM_CRC5(p + 2, 59);
    const uint8_t expected = p[9] & 0x1F;
    if (calc != expected) {
        std::printf("get nonce crc error calc value %04x expected value %04x\n", calc, expected);
        return kPacketCrcError;
    }
    std::memcpy(identity, &nonce, 4);
    *identity_valid = 1;
    *chip = index;
    *pool = static_cast<int>(static_cast<uint32_t>(a->pool_no));
    return kPacketNonce;
}

int check_nonce_vbk(BackendRuntime* rt, void* answer) {
    const auto* a = static_cast<const VbkAnswer*>(answer);
    const VbkSlots* s = slots_of<VbkSlots>(rt);
    const uint8_t wc = a->wc;
    return check_nonce_vbk_core(s->header[wc], a->nonce, a->diff, s->expected_diff[wc],
                                s->target[wc]);
}

int setup_all_chip_vbk(BackendRuntime* rt) {
    std::printf("setup_all_chip_vbk\n");
    chip_setting_get_addr(rt, "ChipSetting_get_addr_VBK", true);
    chip_setting_ticket_mask(rt, "ChipSetting_ticket_mask_VBK", kVbkTicketMask);
    chip_setting_open_cores(rt, "ChipSetting_open_cores_VBK", kRegCoreEnable, 5, false);
    applog(LOG_NOTICE, "get addr after open cores.");
    chip_setting_check_addr(rt, "ChipSetting_get_addr_VBK");
    chip_setting_freq_in_use(rt);
    return 0;
}

int get_theory_hashrate_vbk(BackendRuntime* rt, double* rate) {
    return theory_hashrate_from_units(rt, rate, 20, 1e9);
}

int parameter_update_vbk(BackendRuntime* rt, int fs, float f, int vs, int v) {
    return parameter_update_none(rt, fs, f, vs, v);
}

int get_pcba_test_level_vbk(BackendRuntime* rt, int* level) {
    return get_pcba_test_level_template(rt, level);
}

// ---- slots shared in behaviour with the other chip types ----

int softreset_all_chip_vbk(BackendRuntime* rt) {
    return softreset_all_chip_common(rt, "ChipSetting_software_reset_VBK");
}
int set_boot_config_vbk(BackendRuntime* rt, uint32_t work_mode) {
    return set_boot_config_common(rt, work_mode, "ChipSetting_set_boot_config_VBK");
}
int set_baud_vbk(BackendRuntime* rt, int baud) { return set_baud_common(rt, baud); }
int get_algo_type_vbk(BackendRuntime* rt, int* count, uint32_t* values) {
    return get_algo_type_common(rt, count, values);
}
int get_chip_status_vbk(BackendRuntime* rt) { return get_chip_status_common(rt); }
int set_sensor_extern_mode_vbk(BackendRuntime* rt) { return set_sensor_extern_mode_common(rt); }
int read_sensor_temp_local_vbk(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr) {
    return read_sensor_temp_common(rt, temp, valid, chip_addr, kSensorLocal);
}
int read_sensor_temp_remote_vbk(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr) {
    return read_sensor_temp_common(rt, temp, valid, chip_addr, kSensorRemote);
}

const BackendTemplate backend_template_vbk = {
    {backend_init_base, start_mining_base, stop_mining_base, backend_exit_base, push_work_base,
     async_push_work_base, pop_ans_base, try_pop_ans_base, softreset_all_chip_vbk,
     setup_all_chip_vbk, work_2_packet_vbk, pakcet_2_nonce_vbk, check_nonce_vbk,
     global_idx_init_vbk, global_idx_free_vbk, set_baud_vbk, get_algo_type_vbk,
     get_chip_status_vbk, get_theory_hashrate_vbk, set_boot_config_vbk,
     set_sensor_extern_mode_vbk, read_sensor_temp_local_vbk, read_sensor_temp_remote_vbk,
     parameter_update_vbk, get_pcba_test_level_vbk},
    "vbk", 0x1941, 4, 5, 1, 32,
    sizeof(VbkWork), sizeof(VbkAnswer), 4, kVbkWorkPacketLen, kShortResultLen,
    350.0f, 0, 364305, sizeof(VbkSlots),
};
