// The multi-packet results of the chip types that find cycles: each cycle arrives as
// numbered packets that are appended to the work slot's solution buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "backend/packets.h"
#include "backend/runtime.h"

// Edges (32-bit each) that one answer can carry: the slot's 720-byte solution buffer.
constexpr std::size_t kMaxSolutionBytes = 720;
constexpr std::size_t kMaxSolutionEdges = kMaxSolutionBytes / 4;
// Edges of a complete cycle proof.
constexpr std::size_t kProofSize = 42;
// The length of a result packet.
constexpr int kCycleResultLen = 250;

struct CyclePacket {
    uint8_t wc;
    uint8_t total;         // packets of this solution
    uint8_t number;        // this packet's number, from 1
    uint32_t header_word;  // packet 1 only
    const uint8_t* data;
    uint16_t data_len;
};

// Validates L, the CRC-16 and the numbering. Returns kPacketNonce with `out` filled,
// or the decoder's result for a packet to give up on.
PacketResult parse_cycle_packet(const uint8_t* p, uint32_t packet_len, uint32_t slots,
                                CyclePacket* out);

// Appends the packet's data to a slot buffer of kMaxSolutionBytes; false when it would
// not fit (the partial solution is then dropped by the caller).
bool append_solution(uint8_t* buffer, uint16_t* len, const CyclePacket& c);

// Answer edges from the received solution: every four bytes, most significant first.
void solution_to_edges(uint8_t* edges_out, const uint8_t* solution, uint16_t len);

// Logs the dropped solution of a slot whose packets carried more than kMaxSolutionBytes.
void log_solution_overflow(const BackendRuntime* rt, uint8_t wc);

// What a cycle chip type keeps of its own beside the solution: where the first packet's
// header word goes, and the answer fields that only it has (its job and nonce).
template <typename Slots, typename Answer>
struct CycleSlotFields {
    void (*keep_header_word)(Slots* s, uint8_t wc, uint32_t word);
    uint32_t (*header_word)(const Slots* s, uint8_t wc);
    // Fills the answer's job and nonce once the solution is whole, and forgets the slot's
    // per-solution state besides the solution itself.
    void (*fill_answer)(Answer* a, Slots* s, uint8_t wc);
};

// The decoding every cycle chip type shares: the packet is checked, its data appended to its
// work slot's solution, and on the solution's last packet the answer is written (pool, chip,
// header bit, slot, solution length and edges, then the chip type's own fields) and the slot's
// solution emptied. Returns kPacketPartial until then, or the result of a packet given up on.
template <typename Slots, typename Answer>
int gather_cycle_answer(BackendRuntime* rt, const uint8_t* p, uint32_t slots,
                        const CycleSlotFields<Slots, Answer>& own, void* answer, int* chip,
                        int* pool) {
    CyclePacket c{};
    const PacketResult r = parse_cycle_packet(p, rt->nonce_packet_len, slots, &c);
    if (r != kPacketNonce) return r;
    Slots* s = slots_of<Slots>(rt);
    const uint8_t wc = c.wc;
    if (c.number == 1) {
        s->sol_len[wc] = 0;
        own.keep_header_word(s, wc, c.header_word);
    }
    if (!append_solution(s->solution[wc], &s->sol_len[wc], c)) {
        log_solution_overflow(rt, wc);
        s->sol_len[wc] = 0;
        return kPacketMalformed;
    }
    if (c.number != c.total) return kPacketPartial;

    auto* a = static_cast<Answer*>(answer);
    const uint32_t header_word = own.header_word(s, wc);
    const int index = chip_index_from_byte(rt, static_cast<uint8_t>(header_word >> 24));
    a->pool_no = s->pool_no[wc];
    a->chip = static_cast<uint32_t>(index);
    a->header_bit = header_word & 1;
    a->wc = wc;
    a->sol_len = s->sol_len[wc];
    own.fill_answer(a, s, wc);
    solution_to_edges(static_cast<uint8_t*>(answer) + offsetof(Answer, edges), s->solution[wc],
                      s->sol_len[wc]);
    s->sol_len[wc] = 0;
    std::memset(s->solution[wc], 0, kMaxSolutionBytes);
    *chip = index;
    *pool = static_cast<int>(static_cast<uint32_t>(a->pool_no));
    return kPacketNonce;
}
