// The multi-packet results of the chip types that find cycles: each cycle arrives as
// numbered packets that are appended to the work slot's solution buffer.
#pragma once

#include <cstddef>
#include <cstdint>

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
