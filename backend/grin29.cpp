// The grin29 chip type: its template, work and result packets, proof check and set-up.
#include "backend/grin29.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "backend/chain.h"
#include "backend/chip_cmd.h"
#include "backend/chip_type.h"
#include "backend/cycle_packets.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "base/log.h"
#include "pow/grin29.h"

namespace {
constexpr uint32_t kSlots = 128;
constexpr uint64_t kUpperHalf = 0xFFFFFFFF00000000ull;

// Files the work in slot wc and builds the packet that carries the same wc, so a later result can
// be matched to it. The slot's former work, 128 works older, is overwritten. send_one_work calls
// this under send_lock, which keeps the table and the counter consistent between senders.
int work_2_packet_grin29(BackendRuntime* rt, const void* work, uint8_t* packet) {
    const auto* w = static_cast<const Grin29Work*>(work);
    const auto* bytes = static_cast<const uint8_t*>(work);
    Grin29Slots* s = slots_of<Grin29Slots>(rt);
    const uint8_t wc = s->wc;
    const uint64_t start = uint64_t(w->nonce_high) << 32 | w->nonce_low;
    s->pool_no[wc] = w->pool_no;
    s->job_no[wc] = w->job_no;
    // The low half stays zero until packet 1 of a result supplies it.
    s->nonce[wc] = start & kUpperHalf;
    s->target[wc] = w->target;
    // 246 bytes are the 238-byte header and both nonce words, the input that check_nonce_grin29
    // uses later.
    std::memcpy(s->work[wc], bytes + 16, 246);
    // A solution left incomplete by the previous work of this slot is dropped.
    s->sol_len[wc] = 0;

    packet[0] = 0x55;
    packet[1] = 0xAA;
    packet[2] = rt->cmd_mode.load(std::memory_order_relaxed) == 1 ? kCmdWorkMode1 : kCmdWork;
    packet[3] = 0xF6;
    packet[4] = wc;
    std::memcpy(packet + 5, w->header, 238);
    // The nonce goes out most significant byte first: 0x0102030405060708 puts 01 in byte 243 and
    // 08 in byte 250.
    for (int i = 0; i < 8; ++i) packet[243 + i] = static_cast<uint8_t>(start >> (56 - 8 * i));
    // Slot 127 is followed by slot 0.
    s->wc = uint32_t(wc) + 1 >= kSlots ? 0 : static_cast<uint8_t>(wc + 1);
    // Bytes 2 to 250 are covered; the CRC fills bytes 251 and 252 and completes the 253-byte
    // packet.
    put_packet_crc16(packet, 251);
    return 0;
}

// The slot's nonce carries the header word from packet 1 to the last packet. An upper half of 5
// and a word of 0x80000001 give nonce 0x0000000580000001, from which the chip byte 0x80 and header
// bit 1 are read back.
const CycleSlotFields<Grin29Slots, Grin29Answer> kGrin29Fields = {
    // The header word is the low half of the slot's nonce, whose high half the work set.
    .keep_header_word = [](Grin29Slots* s, uint8_t wc,
                           uint32_t word) { s->nonce[wc] = (s->nonce[wc] & kUpperHalf) | word; },
    .header_word = [](const Grin29Slots* s,
                      uint8_t wc) { return static_cast<uint32_t>(s->nonce[wc]); },
    .fill_answer =
        [](Grin29Answer* a, Grin29Slots* s, uint8_t wc) {
            a->job_no = s->job_no[wc];
            a->nonce = s->nonce[wc];
            // Runs after the nonce is copied to the answer, so the slot's next solution starts
            // with an empty low half.
            s->nonce[wc] &= kUpperHalf;
        },
};

int packet_2_nonce_grin29(BackendRuntime* rt, const uint8_t* p, void* answer, uint8_t*, uint8_t*,
                          int* chip, int* pool) {
    // The identity outputs are left untouched, so process_packet sees identity_valid as 0 and
    // skips the repeat test for this chip type.
    return gather_cycle_answer(rt, p, kSlots, kGrin29Fields, answer, chip, pool);
}

int check_nonce_grin29(BackendRuntime* rt, void* answer) {
    auto* a = static_cast<Grin29Answer*>(answer);
    const Grin29Slots* s = slots_of<Grin29Slots>(rt);
    // Keeps the index inside the 128-entry slot arrays.
    const uint8_t wc = a->wc % kSlots;
    // The record is packed: work on an aligned copy of the edges.
    uint32_t edges[kMaxSolutionEdges];
    std::memcpy(edges, reinterpret_cast<uint8_t*>(answer) + offsetof(Grin29Answer, edges),
                sizeof edges);
    // Header and target come from the slot, but the nonce comes from the answer, because the
    // slot's low half has been cleared by now.
    const int r = check_nonce_grin29_core(s->work[wc], a->nonce, s->target[wc], edges, a->sol_len,
                                          rt->device_id, wc);
    std::memcpy(reinterpret_cast<uint8_t*>(answer) + offsetof(Grin29Answer, edges), edges,
                sizeof edges);
    return r;
}

void open_33p_double_results_grin29(BackendRuntime* rt, uint8_t chip_addr) {
    applog(LOG_NOTICE, "%s chip_addr %02x reg %02x\n", "open_33p_double_results_grin29", chip_addr,
           kCoreRegDoubleResult);
    RegCmd cmd{};
    cmd.addr = chip_addr;
    cmd.reg = kCoreRegDoubleResult;
    cmd.core = kAllCores;
    cmd.value = 1;
    set_core_reg(rt, &cmd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Addresses are handled first, then the double-result register, the cores and finally the
// frequency. Each of the two addressed chips gets 40 ms to settle: 20 ms inside the register
// helper and 20 ms in the loop.
int setup_all_chip_grin29(BackendRuntime* rt) {
    std::printf("setup_all_chip_grin29\n");
    chip_setting_get_addr(rt, "ChipSetting_get_addr_GRIN29", true);
    for (uint8_t addr : {uint8_t(64), uint8_t(192)}) {
        open_33p_double_results_grin29(rt, addr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    chip_setting_open_cores(rt, "ChipSetting_open_cores_GRIN29", kRegCoreEnable, 1, true);
    chip_setting_freq_in_use(rt);
    return 0;
}

int get_theory_hashrate_grin29(BackendRuntime* rt, double* rate) {
    return theory_hashrate_from_units(rt, rate, 2, 1);
}

}  // namespace

// The sizes here drive the shared runtime: work_size and answer_size set the record copies,
// work_packet_len the FIFO room needed before a send, and nonce_packet_len the cut of the receive
// stream. They must change together with the records and packets they describe.
const BackendTemplate backend_template_grin29 = {
    .ops = backend_ops({
        .setup_all_chip = setup_all_chip_grin29,
        .work_2_packet = work_2_packet_grin29,
        .packet_2_nonce = packet_2_nonce_grin29,
        .check_nonce = check_nonce_grin29,
        .get_theory_hashrate = get_theory_hashrate_grin29,
    }),
    .algo_name = "grin29",
    .chip_type = 0x1941,
    .chip_num = 4,
    .core_num = 1,
    .cycles_per_unit = 30769000,
    .nonce_weight = 21,
    .work_size = sizeof(Grin29Work),
    .answer_size = sizeof(Grin29Answer),
    .unit_size = 8,
    .work_packet_len = kGrin29WorkPacketLen,
    .nonce_packet_len = kCycleResultLen,
    .freq = 200.0f,
    .voltage = 0,
    .work_interval = 120000000,
    .custom_data_size = sizeof(Grin29Slots),
};

BackendRuntime* runtime_ctrl_grin29() { return runtime_from_template(backend_template_grin29); }

void dump_work_packet(const uint8_t* packet) {
    std::printf("work: ");
    dump_bytes(packet, kGrin29WorkPacketLen);
}

void dump_work(const void* work) {
    const auto* w = static_cast<const Grin29Work*>(work);
    const uint64_t start = (uint64_t(w->nonce_high) << 32) | w->nonce_low;
    applog(LOG_NOTICE, "grin29 dump work poolid %lld jobid %llu start_nonce %llu",
           static_cast<long long>(w->pool_no), static_cast<unsigned long long>(w->job_no),
           static_cast<unsigned long long>(start));
    // Skips the two 8-byte ids and prints just the header, as the nonce is already in the log
    // line.
    dump_bytes(static_cast<const uint8_t*>(work) + 16, 238);
}
