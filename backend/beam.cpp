// The beam chip type: its template, work and solution packets and set-up.
#include "backend/beam.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "backend/chain.h"
#include "backend/chip_cmd.h"
#include "backend/chip_type.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "base/log.h"
#include "pow/beam.h"
#include "pow/crc.h"

namespace {
constexpr uint32_t kBeamTicketMask = 27;
constexpr float kBeamClockMhz = 200.0f;
constexpr int kBeamCrcAt = 117;

// The slot is filled under the current wc before the counter moves on, so pakcet_2_nonce_beam can
// find the pool and job from the wc the chip echoes. The counter is one byte: after 255 it returns
// to 0, and a slot is overwritten after 256 further packets.
int work_2_packet_beam(BackendRuntime* rt, const void* work, uint8_t* packet) {
    const auto* w = static_cast<const BeamWork*>(work);
    BeamSlots* s = slots_of<BeamSlots>(rt);
    const uint8_t wc = s->wc;
    s->pool_no[wc] = w->pool_no;
    s->job_no[wc] = w->job_no;

    packet[0] = 0x55;
    packet[1] = 0xAA;
    packet[2] = kCmdWork;
    packet[3] = 0x28;
    packet[4] = wc;
    std::memcpy(packet + 5, w->input, 32);
    std::memset(packet + 37, 0, 8);
    s->wc = static_cast<uint8_t>(wc + 1);
    put_packet_crc16(packet, 45);
    return 0;
}

// The answer is filled before the CRC is checked, so its contents count only when kPacketNonce
// comes back. chip and pool are written only in that case. The wc byte cannot index past the
// 256-entry slot table.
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
    // A length outside 2 to 117 makes calc the complement of resp. The two then differ for
    // certain, and the CRC never runs past the solution bytes.
    const uint16_t calc =
        len >= 2 && len <= kBeamCrcAt ? BM_CRC16(p + 2, len - 2) : static_cast<uint16_t>(~resp);
    if (calc != resp) {
        std::printf("get nonce crc error calc value %04x expected value %04x\n", calc, resp);
        return kPacketCrcError;
    }
    *chip = 0;
    *pool = static_cast<int>(static_cast<uint32_t>(a->pool_no));
    return kPacketNonce;
}

int check_nonce_beam(BackendRuntime*, void*) { return check_nonce_beam_core(); }

// The clock is set and given 10 ms before the first core opens. At 200 MHz pll_value_for settles
// on dividers 7 and 1, which gives the register value 0xC0380171. Opening 32 cores at 20 ms apiece
// takes about 640 ms.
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

}  // namespace

// chip_type is the id that chip_setting_check_addr compares with the replies, and custom_data_size
// is what global_idx_init_base allocates for BeamSlots. nonce_weight starts at the value that
// set-up later stores again with the ticket mask.
const BackendTemplate backend_template_beam = {
    .ops = backend_ops({
        .setup_all_chip = setup_all_chip_beam,
        .work_2_packet = work_2_packet_beam,
        .packet_2_nonce = pakcet_2_nonce_beam,
        .check_nonce = check_nonce_beam,
        .get_theory_hashrate = get_theory_hashrate_beam,
    }),
    .algo_name = "beam",
    .chip_type = 0x1941,
    .chip_num = 1,
    .core_num = 32,
    .cycles_per_unit = 1,
    .nonce_weight = 27,
    .work_size = sizeof(BeamWork),
    .answer_size = sizeof(BeamAnswer),
    .unit_size = 8,
    .work_packet_len = kBeamWorkPacketLen,
    .nonce_packet_len = kBeamResultLen,
    .freq = 200.0f,
    .voltage = 0,
    .work_interval = 1,
    .custom_data_size = sizeof(BeamSlots),
};

BackendRuntime* runtime_ctrl_beam() { return runtime_from_template(backend_template_beam); }

void dump_work_beam(const void* work) {
    const auto* w = static_cast<const BeamWork*>(work);
    const uint8_t* tail = w->tail;
    unsigned long long start = 0;
    // The record is packed, so the number is copied out instead of being read through a cast
    // pointer.
    std::memcpy(&start, tail, 8);
    std::printf("beam dump work jobid %llu start_nonce %llx\n",
                static_cast<unsigned long long>(w->job_no), start);
    dump_bytes(static_cast<const uint8_t*>(work) + 16, 32);
}
