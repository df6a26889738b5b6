// The vbk chip type: its template, work and result packets, nonce check and set-up.
#include "backend/vbk.h"

#include <cstdio>
#include <cstring>

#include "backend/chain.h"
#include "backend/chip_cmd.h"
#include "backend/chip_type.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "base/log.h"
#include "pow/crc.h"
#include "pow/vbk.h"

namespace {

// Value of result byte 2 in a nonce packet; the decoder also needs the top bit of byte 9 before it
// reads the packet as a nonce.
constexpr uint8_t kVbkNonceMark = 0x08;
constexpr uint32_t kVbkTicketMask = VBK_TICKET_MASK;

// The last header sent on any chain; a repeat is worth a warning.
basalt::Mutex last_header_lock;
uint8_t last_header[64] GUARDED_BY(last_header_lock);

// Compares with the immediately preceding header only, so A, A warns but A, B, A does not. The job
// number and target play no part, and the work is still sent after a warning. The dump runs with
// the lock held, so dump_work_vbk must not take last_header_lock.
void warn_repeat_work(const VbkWork* w, uint8_t wc) {
    basalt::LockGuard lock(last_header_lock);
    if (std::memcmp(last_header, w->header, sizeof last_header) == 0) {
        applog(LOG_WARNING, "found repeat work\n");
        dump_work_vbk(w, wc);
    }
    std::memcpy(last_header, w->header, sizeof last_header);
}

// Files the work under slot wc before building the packet, because the chip's result brings back
// only wc and the decoder and the check look up everything else there.
int work_2_packet_vbk(BackendRuntime* rt, const void* work, uint8_t* packet) {
    const auto* w = static_cast<const VbkWork*>(work);
    VbkSlots* s = slots_of<VbkSlots>(rt);
    const uint8_t wc = s->wc;
    s->pool_no[wc] = w->pool_no;
    // Takes job_no and the zero word after it as one 64-bit value, the width of the answer's
    // job_no.
    std::memcpy(&s->job_no[wc], static_cast<const uint8_t*>(work) + 8, 8);
    std::memcpy(s->header[wc], w->header, 64);
    s->timestamp[wc] = w->timestamp;
    s->expected_diff[wc] = w->expected_diff;
    std::memcpy(s->target[wc], w->target, 24);
    warn_repeat_work(w, wc);

    packet[0] = 0x55;
    packet[1] = 0xAA;
    packet[2] = rt->cmd_mode.load(std::memory_order_relaxed) == 1 ? kCmdWorkMode1 : kCmdWork;
    packet[3] = 0x40;
    packet[4] = wc;
    std::memcpy(packet + 5, w->header, 64);
    // Wraps from 255 to 0, so a slot is overwritten after 256 works and a result arriving later
    // than that is matched to the newer work.
    s->wc = static_cast<uint8_t>(wc + 1);
    // Covers bytes 0 to 68, the 5 leading bytes and the 64 of the header; the CRC's two bytes
    // bring the packet to 71.
    put_packet_crc16(packet, 69);
    return 0;
}

// Fills the answer before the CRC is tested, so its contents count only when kPacketNonce is
// returned; identity, chip and pool are written only then.
int pakcet_2_nonce_vbk(BackendRuntime* rt, const uint8_t* p, void* answer, uint8_t* identity_valid,
                       uint8_t* identity, int* chip, int* pool) {
    if (p[2] != kVbkNonceMark || !(p[9] & 0x80)) return kPacketRegReply;
    auto* a = static_cast<VbkAnswer*>(answer);
    const VbkSlots* s = slots_of<VbkSlots>(rt);
    const uint8_t wc = p[8];
    // The nonce arrives big-endian: 12 34 56 78 becomes 0x12345678. Its top byte, here 0x12, also
    // selects the chip index.
    const uint32_t nonce = uint32_t(p[3]) << 24 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6];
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

    // The CRC runs over 59 bits: the 56 of bytes 2 to 8 and the top 3 of byte 9, whose low 5 bits
    // hold the CRC itself.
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

// Judges the nonce against the header and target now in slot wc, and leaves the answer unchanged.
int check_nonce_vbk(BackendRuntime* rt, void* answer) {
    const auto* a = static_cast<const VbkAnswer*>(answer);
    const VbkSlots* s = slots_of<VbkSlots>(rt);
    const uint8_t wc = a->wc;
    return check_nonce_vbk_core(s->header[wc], a->nonce, a->diff, s->expected_diff[wc],
                                s->target[wc], nullptr, rt->ticket_bits);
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

}  // namespace

// unit_size has to match the 4 nonce bytes that the decoder copies into the identity buffer.
const BackendTemplate backend_template_vbk = {
    .ops = backend_ops({
        .setup_all_chip = setup_all_chip_vbk,
        .work_2_packet = work_2_packet_vbk,
        .packet_2_nonce = pakcet_2_nonce_vbk,
        .check_nonce = check_nonce_vbk,
        .get_theory_hashrate = get_theory_hashrate_vbk,
    }),
    .algo_name = "vbk",
    .chip_type = 0x1941,
    .chip_num = 4,
    .core_num = 5,
    .cycles_per_unit = 1,
    .nonce_weight = 32,
    .work_size = sizeof(VbkWork),
    .answer_size = sizeof(VbkAnswer),
    .unit_size = 4,
    .work_packet_len = kVbkWorkPacketLen,
    .nonce_packet_len = kShortResultLen,
    .freq = 350.0f,
    .voltage = 0,
    .work_interval = 364305,
    .custom_data_size = sizeof(VbkSlots),
    .test_ticket_check = VBK_TICKET_MASK,
};

BackendRuntime* runtime_ctrl_vbk() { return runtime_from_template(backend_template_vbk); }

void dump_work_vbk(const void* work, int wc) {
    std::printf("dump work wc %d:", wc);
    // Offset 16 skips pool_no, job_no and zero (8 + 4 + 4 bytes), so work must point to a whole
    // VbkWork and not to a bare header.
    dump_bytes(static_cast<const uint8_t*>(work) + 16, 64);
}
