// The ae chip type: its template, work and result packets, proof check and set-up.
#include "backend/ae.h"

#include <cstdio>
#include <cstring>

#include "backend/chain.h"
#include "backend/chip_cmd.h"
#include "backend/chip_type.h"
#include "backend/cycle_packets.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "base/log.h"
#include "pow/ae.h"

namespace {
// Turns ae work into packets for the chips and gathers their answers, which arrive in pieces, into
// one checked solution. The link between the two directions is the slot number wc:
// work_2_packet_ae files the pool, job, target and packet body under it, and packet_2_nonce_ae and
// check_nonce_ae look them up again by the wc of the result. These slots live in the AeSlots data
// of the runtime. A slot keeps its job until 128 further works have been built, so a result must
// be read and checked before then. backend_template_ae hands the functions and buffer sizes to the
// shared backend code.
constexpr uint32_t kSlots = 128;

// Builds one packet from 5 head bytes and an 80-byte body, files the job under the current slot,
// then moves on to the next slot. The slot data must be complete before results with this wc are
// parsed, since the answer takes its pool, job and target from here and not from the chips.
int work_2_packet_ae(BackendRuntime* rt, const void* work, uint8_t* packet) {
    const auto* w = static_cast<const AeWork*>(work);
    AeSlots* s = slots_of<AeSlots>(rt);
    const uint8_t wc = s->wc;

    packet[0] = 0x55;
    packet[1] = 0xAA;
    // The mode is read once for each packet, so a change of mode takes effect with the next packet
    // built. The relaxed load gives no ordering for other data; whatever else changes along with
    // the mode needs its own synchronisation.
    packet[2] = rt->cmd_mode.load(std::memory_order_relaxed) == 1 ? kCmdWorkMode1 : kCmdWork;
    packet[3] = 0x50;
    packet[4] = wc;
    // The chips hash the base64 text of the header hash, as the pool does.
    base64_encode(reinterpret_cast<char*>(packet + 5), w->header, 32);
    // 32 bytes become 44 base64 characters, which fill packet bytes 5 to 48, so these 8 bytes go
    // to 49. Keep this copy after the encoding: a terminator written behind the text would land on
    // byte 49 and is overwritten here.
    std::memcpy(packet + 49, w->header + 32, 8);
    // Zeroes bytes 57 to 84, which brings the body to 80 bytes (44 + 8 + 28). Without it,
    // leftovers in the caller's buffer would go into the packet, its CRC and the saved body.
    std::memset(packet + 57, 0, 28);

    s->pool_no[wc] = w->pool_no;
    std::memcpy(s->job_id[wc], w->job_id, 32);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 2 give 0x100000002.
    const uint64_t target = uint64_t(w->target_high) << 32 | w->target_low;
    s->target[wc] = target;
    // Keeps the body exactly as sent, because check_nonce_ae proves the solution against these
    // bytes. The copy has to come after the last write to bytes 5 to 84.
    std::memcpy(s->body[wc], packet + 5, 80);
    // Drops pieces of a solution still being gathered for the job that held this slot before, so
    // they cannot run into the new job's solution.
    s->sol_len[wc] = 0;
    // Wraps to stay a valid slot index: wc 126 is followed by 127, and after 127 the sum 128
    // reaches kSlots and gives 0.
    s->wc = uint32_t(wc) + 1 >= kSlots ? 0 : static_cast<uint8_t>(wc + 1);
    // Comes last because it covers the 85 bytes of head and body; a byte changed afterwards would
    // no longer match the CRC.
    put_packet_crc16(packet, 85);
    return 0;
}

const CycleSlotFields<AeSlots, AeAnswer> kAeFields = {
    .keep_header_word = [](AeSlots* s, uint8_t wc, uint32_t word) { s->header_word[wc] = word; },
    .header_word = [](const AeSlots* s, uint8_t wc) { return s->header_word[wc]; },
    // The chip's header word is the answer's nonce.
    .fill_answer =
        [](AeAnswer* a, AeSlots* s, uint8_t wc) {
            std::memcpy(a->job_id, s->job_id[wc], 32);
            a->nonce = s->header_word[wc];
        },
};

int packet_2_nonce_ae(BackendRuntime* rt, const uint8_t* p, void* answer, uint8_t*, uint8_t*,
                      int* chip, int* pool) {
    return gather_cycle_answer(rt, p, kSlots, kAeFields, answer, chip, pool);
}

// Proves a finished answer against the body and target filed when its work was sent. The answer
// carries only wc, not the target, so this must run before the slot is given to a newer job. The
// verdict of check_nonce_ae_core is returned unchanged.
int check_nonce_ae(BackendRuntime* rt, void* answer) {
    auto* a = static_cast<AeAnswer*>(answer);
    const AeSlots* s = slots_of<AeSlots>(rt);
    // Keeps the index within the slot arrays whatever the answer holds: 127 stays 127, 130 becomes
    // 2.
    const uint8_t wc = a->wc % kSlots;
    uint32_t edges[kMaxSolutionEdges];
    // The core works on a local array, which is properly aligned for uint32_t whatever the offset
    // of edges in the answer.
    std::memcpy(edges, reinterpret_cast<uint8_t*>(answer) + offsetof(AeAnswer, edges),
                sizeof edges);
    const int r = check_nonce_ae_core(s->body[wc], a->nonce, s->target[wc], edges, a->sol_len,
                                      rt->device_id, wc);
    // Copied back for good and bad results alike, so the answer holds the edges as the core left
    // them. The copy covers kMaxSolutionEdges entries, not just those of this solution.
    std::memcpy(reinterpret_cast<uint8_t*>(answer) + offsetof(AeAnswer, edges), edges,
                sizeof edges);
    return r;
}

// Takes the chips through addressing, core enabling and frequency in that order, and returns 0
// once all three steps have run.
int setup_all_chip_ae(BackendRuntime* rt) {
    std::printf("setup_all_chip_ae\n");
    chip_setting_get_addr(rt, "ChipSetting_get_addr_AE", true);
    chip_setting_open_cores(rt, "ChipSetting_open_cores_AE", kRegCoreEnable, 1, true);
    chip_setting_freq_in_use(rt);
    return 0;
}

// The 4 and 1 are passed as literals and not read from the template, so changing chip_num,
// core_num or unit_size below does not change them here.
int get_theory_hashrate_ae(BackendRuntime* rt, double* rate) {
    return theory_hashrate_from_units(rt, rate, 4, 1);
}

}  // namespace

// The work and answer buffers are passed around as void pointers, so the sizes must belong to the
// types the functions cast to; sizeof keeps them in step when a struct grows. custom_data_size
// does the same for the slots. Designated initialisers have to follow the order in which the
// members are declared.
const BackendTemplate backend_template_ae = {
    .ops = backend_ops({
        .setup_all_chip = setup_all_chip_ae,
        .work_2_packet = work_2_packet_ae,
        .packet_2_nonce = packet_2_nonce_ae,
        .check_nonce = check_nonce_ae,
        .get_theory_hashrate = get_theory_hashrate_ae,
    }),
    .algo_name = "ae",
    .chip_type = 0x1941,
    .chip_num = 4,
    .core_num = 1,
    .cycles_per_unit = 39338016,
    .nonce_weight = 42,
    .work_size = sizeof(AeWork),
    .answer_size = sizeof(AeAnswer),
    .unit_size = 4,
    .work_packet_len = kAeWorkPacketLen,
    .nonce_packet_len = kCycleResultLen,
    .freq = 300.0f,
    .voltage = 0,
    .work_interval = 100000000,
    .custom_data_size = sizeof(AeSlots),
};

BackendRuntime* runtime_ctrl_ae() { return runtime_from_template(backend_template_ae); }

// Reads a full kAeWorkPacketLen bytes, so the buffer must hold a finished packet, not just its
// head and body.
void dump_work_packet_ae(const uint8_t* packet) {
    std::printf("the work packet ");
    dump_bytes(packet, kAeWorkPacketLen);
}

void dump_work_ae(const void* work) {
    const auto* w = static_cast<const AeWork*>(work);
    // The job id is a plain 32-byte field with no room promised for a terminator. The 33rd byte,
    // zeroed here, ends the string for %s.
    char job[33] = {};
    std::memcpy(job, w->job_id, 32);
    unsigned long long start = 0;
    // Copied byte by byte because header + 32 need not be aligned for a 64-bit read. The value is
    // in host order: on a little-endian machine the bytes 01 02 followed by zeros print as 201.
    std::memcpy(&start, w->header + 32, 8);
    applog(LOG_NOTICE, "ae dump work poolid %lld jobid %s start_nonce %llx",
           static_cast<long long>(w->pool_no), job, start);
    // Shows all 80 header bytes, although work_2_packet_ae uses only the first 40 of them: 32 for
    // the base64 text and 8 for the start nonce.
    dump_bytes(w->header, 80);
}
