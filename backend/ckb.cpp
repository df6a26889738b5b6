// The ckb chip type: its template, work and result packets, nonce check and set-up.
#include "backend/ckb.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "backend/chain.h"
#include "backend/chip_cmd.h"
#include "backend/chip_type.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "base/log.h"
#include "pow/ckb.h"
#include "pow/crc.h"

namespace {

// One combination of flash values and the level it stands for; the rate is kept as whole and
// fractional percent.
struct PcbaLevelRow {
    int level;
    uint16_t freq;
    uint16_t voltage;
    uint8_t rate_int;
    uint8_t rate_frac;
};

// Rows must stay in level order without gaps, because get_pcba_test_level_ckb reads row level - 1.
// Levels 2 and 4 share 700 and 820 and differ only in the rate, 99 against 95. The last row
// matches six flash bytes of 0xFF.
constexpr PcbaLevelRow kPcbaLevels[] = {
    {1, 700, 810, 99, 0}, {2, 700, 820, 99, 0},          {3, 700, 830, 99, 0},
    {4, 700, 820, 95, 0}, {5, 0xFFFF, 0xFFFF, 255, 255},
};

// The last header sent, on any chain: a repeat means the front-end handed out the same
// extranonce twice.
basalt::Mutex last_header_lock;
// All 48 bytes count, so the same pow hash with a new nonce is not a repeat.
uint8_t last_header[48] GUARDED_BY(last_header_lock);

// Only reports: the work is still sent. It compares with the one header before it, so a sequence
// A, B, A passes unnoticed. Compare and copy share one lock, because chains can call this at the
// same time.
void warn_repeat_work(const CkbWork* w, uint8_t wc) {
    basalt::LockGuard lock(last_header_lock);
    if (std::memcmp(last_header, w->header, sizeof last_header) == 0) {
        applog(LOG_WARNING, "found repeat work\n");
        // One byte more than is copied, so the text ends in NUL even if all 32 id bytes are used.
        char job[33] = {};
        std::memcpy(job, w->job_id, 32);
        std::printf("ckb dump work jobid %s\n", job);
        std::printf("dump work wc %d:", wc);
        dump_bytes(w->header, sizeof w->header);
    }
    std::memcpy(last_header, w->header, sizeof last_header);
}

// Files the work under slot wc, then builds its packet. The result carries only wc, so
// packet_2_nonce_ckb and check_nonce_ckb take the rest from that slot. The 256th packet after this
// one overwrites it.
int work_2_packet_ckb(BackendRuntime* rt, const void* work, uint8_t* packet) {
    const auto* w = static_cast<const CkbWork*>(work);
    CkbSlots* s = slots_of<CkbSlots>(rt);
    const uint8_t wc = s->wc;
    s->pool_no[wc] = w->pool_no;
    std::memcpy(s->job_id[wc], w->job_id, 32);
    std::memcpy(s->input[wc], w->header, 48);
    s->expected_diff[wc] = w->expected_diff;
    std::memcpy(s->target[wc], w->target, 32);
    warn_repeat_work(w, wc);

    packet[0] = 0x55;
    packet[1] = 0xAA;
    packet[2] = rt->cmd_mode.load(std::memory_order_relaxed) == 1 ? kCmdWorkMode1 : kCmdWork;
    packet[3] = wc;
    std::memcpy(packet + 4, w->header, 48);
    // The cast wraps 255 to 0, so all 256 slots are used in turn.
    s->wc = static_cast<uint8_t>(wc + 1);
    // 4 leading bytes and 48 header bytes put the CRC at byte 52 and the end at 54,
    // kCkbWorkPacketLen. The bytes before it must be final by now.
    put_packet_crc16(packet, 52);
    return 0;
}

// Rebuilds the full nonce from the slot's work and the five bytes the chip returns. The answer is
// filled before the CRC check, so after kPacketCrcError it holds unconfirmed data, while identity,
// chip and pool are still untouched; the caller must go by the return value.
int packet_2_nonce_ckb(BackendRuntime* rt, const uint8_t* p, void* answer, uint8_t* identity_valid,
                       uint8_t* identity, int* chip, int* pool) {
    // Bit 7 of byte 9 marks a nonce; without it nothing is written.
    if (!(p[9] & 0x80)) return kPacketRegReply;
    auto* a = static_cast<CkbAnswer*>(answer);
    const CkbSlots* s = slots_of<CkbSlots>(rt);
    const uint8_t wc = p[8];
    // Byte 2 does double duty: it names the chip and is also nonce byte 11, copied below.
    const int index = chip_index_from_byte(rt, p[2]);
    a->pool_no = s->pool_no[wc];
    a->chip = static_cast<uint32_t>(index);
    a->reply_byte = p[6] & 0x1F;
    std::memcpy(a->job_id, s->job_id[wc], 32);
    std::memcpy(a->nonce, s->input[wc] + 32, 16);
    // The chips search the last five nonce bytes.
    std::memcpy(a->nonce + 11, p + 2, 5);
    a->diff = p[7] & 0x7F;
    a->wc = wc;

    // The length is in bits: bytes 2 to 8 give 56, and the top three bits of byte 9 make 59. The
    // low five bits of byte 9 are the CRC itself.
    const uint8_t calc = BM_CRC5(p + 2, 59);
    const uint8_t expected = p[9] & 0x1F;
    if (calc != expected) {
        std::printf("get nonce crc error calc value %04x expected value %04x\n", calc, expected);
        return kPacketCrcError;
    }
    std::memcpy(identity, a->nonce, 16);
    *identity_valid = 1;
    *chip = index;
    *pool = static_cast<int>(static_cast<uint32_t>(a->pool_no));
    return kPacketNonce;
}

// The Eaglesong state after each slot's pow hash, with the pow hash it was made from: a
// slot reused by newer work is noticed by its content, so the work path needs no hook.
struct CkbMidstates : CheckCache {
    CkbMidstate slot[256];
    // Without this flag, the first check of a slot would compare against a midstate that was never
    // computed.
    bool valid[256] = {};
};

// A new cache starts with no valid slot, so nothing survives from an earlier initialisation.
int global_idx_init_ckb(BackendRuntime* rt) {
    global_idx_init_base(rt);
    rt->check_cache = std::make_unique<CkbMidstates>();
    return 0;
}

int check_nonce_ckb(BackendRuntime* rt, void* answer) {
    const auto* a = static_cast<const CkbAnswer*>(answer);
    const CkbSlots* s = slots_of<CkbSlots>(rt);
    const uint8_t wc = a->wc;
    uint8_t nonce[16];
    std::memcpy(nonce, a->nonce, 16);
    auto* cache = static_cast<CkbMidstates*>(rt->check_cache.get());
    if (!cache)
        return check_nonce_ckb_core(s->input[wc], nonce, a->diff, s->expected_diff[wc],
                                    s->target[wc], nullptr, rt->ticket_bits);
    // One read of the slot's pow hash: the work path may rewrite the slot meanwhile.
    uint8_t pow_hash[32];
    std::memcpy(pow_hash, s->input[wc], sizeof pow_hash);
    CkbMidstate& mid = cache->slot[wc];
    if (!cache->valid[wc] || std::memcmp(mid.pow_hash, pow_hash, sizeof pow_hash) != 0) {
        ckb_midstate(mid, pow_hash);
        cache->valid[wc] = true;
    }
    return check_nonce_ckb_from(mid, nonce, a->diff, s->expected_diff[wc], s->target[wc], nullptr,
                                rt->ticket_bits);
}

// The order matters: cores are closed before the clock ramp and opened only after it, with the
// high ticket mask in place. The working mask follows once they are open, and then the addresses
// are checked again.
int setup_all_chip_ckb(BackendRuntime* rt) {
    std::printf("setup_all_chip_ckb\n");
    chip_setting_get_addr(rt, "ChipSetting_get_addr_CKB", true);

    applog(LOG_DEBUG, "close cores %s\n", "ChipSetting_close_cores_CKB");
    write_all_chips(rt, kRegCoreEnableCkb, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Ramp the clock in 25 MHz steps from 100 MHz.
    const int steps = static_cast<int>(rt->freq - 100) / 25;
    // At 700 MHz this is (700 - 100) / 25 = 24 steps, 125 up to 700, with 35 ms after each. The
    // division truncates, so 710 also ends at 700, and below 125 no step is written.
    for (int k = 1; k <= steps; ++k) {
        write_all_chips(rt, kRegPll, pll_value_for(float(100 + 25 * k), nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }

    // A high ticket mask while the cores open keeps the line quiet.
    chip_setting_ticket_mask(rt, "ChipSetting_ticket_mask_CKB", 48);

    std::vector<uint8_t> priming(rt->work_size ? rt->work_size : sizeof(CkbWork));
    const uint8_t fill = static_cast<uint8_t>((rt->device_id + backend_random()) & 0xFF);
    // Offset 40 and length 48 are CkbWork::header, so the buffer needs at least 88 bytes. The rest
    // stays zero.
    std::memset(priming.data() + 40, fill, 48);
    if (rt->mining_setup.load() || rt->mining.load()) send_one_work(rt, priming.data());

    chip_setting_open_cores(rt, "ChipSetting_open_cores_CKB", kRegCoreEnableCkb, 20, false);
    chip_setting_ticket_mask(rt, "ChipSetting_ticket_mask_CKB", TICKET_MASK_CKB);

    applog(LOG_NOTICE, "get addr after open cores.");
    chip_setting_check_addr(rt, "ChipSetting_get_addr_CKB");
    chip_setting_freq_in_use(rt);
    return 0;
}

// A given rate is in units of 1e9. Otherwise 5.4e8 is 27 chips * 20 cores * 1e6 cycles per MHz,
// one hash per cycle, so 700 MHz gives 3.78e11. It must follow chip_num and core_num if those
// change.
int get_theory_hashrate_ckb(BackendRuntime* rt, double* rate) {
    *rate = rt->rate_given ? rt->rate_value * 1e9 : double(rt->freq) * 5.4e8;
    return 0;
}

// Has effect only before initialisation. Later calls and values out of range also return 0, so the
// return does not tell whether anything changed.
int parameter_update_ckb(BackendRuntime* rt, int freq_switch, float freq, int voltage_switch,
                         int voltage) {
    if (rt->inited.load()) return 0;
    if (freq_switch && freq >= 500 && freq <= 800) {
        // Unsigned integer arithmetic in this order, as the work generator expects.
        rt->work_interval = rt->work_interval / static_cast<uint32_t>(freq) *
                            static_cast<uint32_t>(static_cast<int>(rt->freq));
        // Set last, since the interval above is scaled by the old frequency. Going from 700 to
        // 800: 1727076 / 800 = 2158, times 700 = 1510600.
        rt->freq = freq;
    }
    if (voltage_switch && voltage >= 800 && voltage <= 850) rt->voltage = voltage;
    return 0;
}

}  // namespace

// Tries an exact match first, then frequency and voltage alone: 700, 820 with rate 97 gives level
// 2. The result is from 1 to 5 for any input, which the table lookup in get_pcba_test_level_ckb
// relies on.
int pcba_level_from_flash(const PcbaFlash& f) {
    for (const auto& row : kPcbaLevels)
        if (row.freq == f.freq && row.voltage == f.voltage && row.rate_int == f.rate_int &&
            row.rate_frac == f.rate_frac)
            return row.level;
    if (f.freq == 700) {
        if (f.voltage == 810) return 1;
        if (f.voltage == 820) return 2;
        if (f.voltage == 830) return 3;
    }
    return 5;
}

// A level of 0 in the runtime means not known yet. A successful read is kept there and later calls
// skip the flash; a failed one is not kept, so the next call reads again.
int get_pcba_test_level_ckb(BackendRuntime* rt, int* level) {
    if (rt->pcba_test_level != 0) {
        *level = rt->pcba_test_level;
        return 0;
    }
    uint8_t buf[6] = {};
    if (rt->hal->pic_operation_to_hal(rt->device_id, 0x34, 6u << 16, buf) != 0) {
        *level = -1;
        return 6;
    }
    PcbaFlash f{};
    // Low byte first: BC 02 is 0x02BC, or 700.
    f.freq = static_cast<uint16_t>(buf[0] | buf[1] << 8);
    f.voltage = static_cast<uint16_t>(buf[2] | buf[3] << 8);
    f.rate_int = buf[4];
    f.rate_frac = buf[5];
    const int lv = pcba_level_from_flash(f);
    // The log takes its rate from this row, not from the flash, so an inexact match shows the
    // row's rate.
    const PcbaLevelRow& row = kPcbaLevels[lv - 1];
    applog(LOG_NOTICE, "chain %d pic freq %d voltage %d rate%d.%d%%",
           rt->hal->convert_offset_to_chain_id(rt->device_id), f.freq, f.voltage, row.rate_int,
           row.rate_frac);
    rt->pcba_test_level = lv;
    *level = lv;
    return 0;
}

const BackendTemplate backend_template_ckb = {
    .ops = backend_ops({
        .setup_all_chip = setup_all_chip_ckb,
        .work_2_packet = work_2_packet_ckb,
        .packet_2_nonce = packet_2_nonce_ckb,
        .check_nonce = check_nonce_ckb,
        .global_idx_init = global_idx_init_ckb,
        .get_theory_hashrate = get_theory_hashrate_ckb,
        .parameter_update = parameter_update_ckb,
        .get_pcba_test_level = get_pcba_test_level_ckb,
    }),
    .algo_name = "ckb",
    .chip_type = 0x2040,
    .chip_num = 27,
    .core_num = 20,
    .cycles_per_unit = 1,
    .nonce_weight = 32,
    .work_size = sizeof(CkbWork),
    .answer_size = sizeof(CkbAnswer),
    .unit_size = 16,
    .work_packet_len = kCkbWorkPacketLen,
    .nonce_packet_len = kShortResultLen,
    .freq = 700.0f,
    .voltage = 820,
    .work_interval = 1727076,
    .custom_data_size = sizeof(CkbSlots),
    .test_ticket_check = TICKET_MASK_CKB,
};

BackendRuntime* runtime_ctrl_ckb() { return runtime_from_template(backend_template_ckb); }
