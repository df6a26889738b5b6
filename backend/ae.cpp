// The ae chip type: its template, work and result packets, proof check and set-up.
#include <cstdio>
#include <cstring>

#include "backend/chain.h"
#include "backend/chip_cmd.h"
#include "backend/chip_types.h"
#include "backend/cycle_packets.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "main/base/log.h"
#include "pow/ae.h"

namespace {
constexpr uint32_t kSlots = 128;
}  // namespace

int global_idx_init_ae(BackendRuntime* rt) {
    rt->custom_data.reset(new uint8_t[sizeof(AeSlots)]());
    rt->custom_data_size = sizeof(AeSlots);
    std::printf("__custom_data init %p\n", static_cast<void*>(rt->custom_data.get()));
    return 0;
}

int global_idx_free_ae(BackendRuntime* rt) {
    rt->custom_data.reset();
    return 0;
}

int work_2_packet_ae(BackendRuntime* rt, const void* work, uint8_t* packet) {
    const auto* w = static_cast<const AeWork*>(work);
    AeSlots* s = slots_of<AeSlots>(rt);
    const uint8_t wc = s->wc;

    packet[0] = 0x55;
    packet[1] = 0xAA;
    packet[2] = rt->cmd_mode.load(std::memory_order_relaxed) == 1 ? 0x30 : 0x20;
    packet[3] = 0x50;
    packet[4] = wc;
    // The chips hash the base64 text of the header hash, as the pool does.
    base64_encode(reinterpret_cast<char*>(packet + 5), w->header, 32);
    std::memcpy(packet + 49, w->header + 32, 8);
    std::memset(packet + 57, 0, 28);

    s->pool_no[wc] = w->pool_no;
    std::memcpy(s->job_id[wc], w->job_id, 32);
    const uint64_t target = uint64_t(w->target_high) << 32 | w->target_low;
    s->target[wc] = target;
    std::memcpy(s->body[wc], packet + 5, 80);
    s->sol_len[wc] = 0;
    s->wc = uint32_t(wc) + 1 >= kSlots ? 0 : static_cast<uint8_t>(wc + 1);
    put_packet_crc16(packet, 85);
    return 0;
}

int packet_2_nonce_ae(BackendRuntime* rt, const uint8_t* p, void* answer, uint8_t*, uint8_t*,
                      int* chip, int* pool) {
    CyclePacket c{};
    const int r = parse_cycle_packet(p, rt->nonce_packet_len, kSlots, &c);
    if (r != kPacketNonce) return r;
    AeSlots* s = slots_of<AeSlots>(rt);
    const uint8_t wc = c.wc;
    if (c.number == 1) {
        s->sol_len[wc] = 0;
        s->header_word[wc] = c.header_word;
    }
    if (!append_solution(s->solution[wc], &s->sol_len[wc], c)) {
        applog(LOG_WARNING, "chain %d wc %d solution longer than %d bytes dropped", rt->device_id,
               wc, int(kMaxSolutionBytes));
        s->sol_len[wc] = 0;
        return kPacketMalformed;
    }
    if (c.number != c.total) return kPacketPartial;

    auto* a = static_cast<AeAnswer*>(answer);
    const uint32_t header_word = s->header_word[wc];
    const int index = chip_index_from_byte(rt, static_cast<uint8_t>(header_word >> 24));
    a->pool_no = s->pool_no[wc];
    a->chip = static_cast<uint32_t>(index);
    a->header_bit = header_word & 1;
    a->wc = wc;
    std::memcpy(a->job_id, s->job_id[wc], 32);
    a->nonce = header_word;
    a->sol_len = s->sol_len[wc];
    solution_to_edges(reinterpret_cast<uint8_t*>(answer) + offsetof(AeAnswer, edges),
                      s->solution[wc], s->sol_len[wc]);
    s->sol_len[wc] = 0;
    std::memset(s->solution[wc], 0, kMaxSolutionBytes);
    *chip = index;
    *pool = static_cast<int>(static_cast<uint32_t>(a->pool_no));
    return kPacketNonce;
}

int check_nonce_ae(BackendRuntime* rt, void* answer) {
    auto* a = static_cast<AeAnswer*>(answer);
    const AeSlots* s = slots_of<AeSlots>(rt);
    const uint8_t wc = a->wc % kSlots;
    uint32_t edges[kMaxSolutionEdges];
    std::memcpy(edges, reinterpret_cast<uint8_t*>(answer) + offsetof(AeAnswer, edges), sizeof edges);
    const int r = check_nonce_ae_core(s->body[wc], a->nonce, s->target[wc], edges, a->sol_len,
                                      rt->device_id, wc);
    std::memcpy(reinterpret_cast<uint8_t*>(answer) + offsetof(AeAnswer, edges), edges, sizeof edges);
    return r;
}

int setup_all_chip_ae(BackendRuntime* rt) {
    std::printf("setup_all_chip_ae\n");
    chip_setting_get_addr(rt, "ChipSetting_get_addr_AE", true);
    chip_setting_open_cores(rt, "ChipSetting_open_cores_AE", kRegCoreEnable, 1, true);
    chip_setting_freq_in_use(rt);
    return 0;
}

int get_theory_hashrate_ae(BackendRuntime* rt, double* rate) {
    return theory_hashrate_from_units(rt, rate, 4, 1);
}

int parameter_update_ae(BackendRuntime* rt, int fs, float f, int vs, int v) {
    return parameter_update_none(rt, fs, f, vs, v);
}

int get_pcba_test_level_ae(BackendRuntime* rt, int* level) {
    return get_pcba_test_level_template(rt, level);
}

// ---- slots shared in behaviour with the other chip types ----

int softreset_all_chip_ae(BackendRuntime* rt) {
    return softreset_all_chip_common(rt, "ChipSetting_software_reset_AE");
}
int set_boot_config_ae(BackendRuntime* rt, uint32_t work_mode) {
    return set_boot_config_common(rt, work_mode, "ChipSetting_set_boot_config_AE");
}
int set_baud_ae(BackendRuntime* rt, int baud) { return set_baud_common(rt, baud); }
int get_algo_type_ae(BackendRuntime* rt, int* count, uint32_t* values) {
    return get_algo_type_common(rt, count, values);
}
int get_chip_status_ae(BackendRuntime* rt) { return get_chip_status_common(rt); }
int set_sensor_extern_mode_ae(BackendRuntime* rt) { return set_sensor_extern_mode_common(rt); }
int read_sensor_temp_local_ae(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr) {
    return read_sensor_temp_common(rt, temp, valid, chip_addr, kSensorLocal);
}
int read_sensor_temp_remote_ae(BackendRuntime* rt, int* temp, int* valid, uint8_t chip_addr) {
    return read_sensor_temp_common(rt, temp, valid, chip_addr, kSensorRemote);
}

const BackendTemplate backend_template_ae = {
    {backend_init_base, start_mining_base, stop_mining_base, backend_exit_base, push_work_base,
     async_push_work_base, pop_ans_base, try_pop_ans_base, softreset_all_chip_ae,
     setup_all_chip_ae, work_2_packet_ae, packet_2_nonce_ae, check_nonce_ae, global_idx_init_ae,
     global_idx_free_ae, set_baud_ae, get_algo_type_ae, get_chip_status_ae,
     get_theory_hashrate_ae, set_boot_config_ae, set_sensor_extern_mode_ae,
     read_sensor_temp_local_ae, read_sensor_temp_remote_ae, parameter_update_ae,
     get_pcba_test_level_ae},
    "ae", 0x1941, 4, 1, 39338016, 42,
    sizeof(AeWork), sizeof(AeAnswer), 4, kAeWorkPacketLen, kCycleResultLen,
    300.0f, 0, 100000000, sizeof(AeSlots),
};
