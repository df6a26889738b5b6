/*
 * Checks one numbered packet of a cycle solution, collects its bytes and turns the collected bytes
 * into edges. gather_cycle_answer calls parse_cycle_packet first, then append_solution, and
 * solution_to_edges after the last packet. CyclePacket.data points into the caller's packet, so it
 * must be consumed before that buffer is reused.
 */
#include "backend/cycle_packets.h"

#include <cstring>

#include "backend/runtime.h"
#include "base/log.h"
#include "pow/crc.h"

PacketResult parse_cycle_packet(const uint8_t* p, uint32_t packet_len, uint32_t slots,
                                CyclePacket* out) {
    const uint32_t len = p[2];
    // Shorter lengths count as register replies, which also keeps the subtractions of 10 and 6
    // below from wrapping.
    if (len < 10) return kPacketRegReply;
    // The CRC sits in bytes L and L + 1, which must lie inside the packet.
    if (len + 2 > packet_len) return kPacketMalformed;
    // With L = 248 in a 250-byte packet, the CRC covers bytes 2 to 247 and sits in bytes 248 and
    // 249.
    const uint16_t calc = BM_CRC16(p + 2, len - 2);
    const uint16_t resp = static_cast<uint16_t>(p[len] << 8 | p[len + 1]);
    if (calc != resp) {
        applog(LOG_DEBUG, "get nonce crc error calc value %04x resp value %04x", calc, resp);
        return kPacketCrcError;
    }
    out->wc = p[3];
    out->total = p[4];
    out->number = p[5];
    if (out->wc >= slots || out->number == 0 || out->number > out->total) return kPacketMalformed;
    if (out->number == 1) {
        out->header_word = uint32_t(p[6]) << 24 | uint32_t(p[7]) << 16 | uint32_t(p[8]) << 8 | p[9];
        out->data = p + 10;
        out->data_len = static_cast<uint16_t>(len - 10);
    } else {
        out->header_word = 0;
        out->data = p + 6;
        out->data_len = static_cast<uint16_t>(len - 6);
    }
    return kPacketNonce;
}

bool append_solution(uint8_t* buffer, uint16_t* len, const CyclePacket& c) {
    // The sum is taken in size_t, so it cannot wrap at 16 bits.
    if (size_t(*len) + c.data_len > kMaxSolutionBytes) return false;
    std::memcpy(buffer + *len, c.data, c.data_len);
    *len = static_cast<uint16_t>(*len + c.data_len);
    return true;
}

void solution_to_edges(uint8_t* edges_out, const uint8_t* solution, uint16_t len) {
    for (uint16_t i = 0; i + 4 <= len; i += 4) {
        const uint32_t e = uint32_t(solution[i]) << 24 | uint32_t(solution[i + 1]) << 16 |
                           uint32_t(solution[i + 2]) << 8 | solution[i + 3];
        // memcpy, because edges_out may be unaligned: a packed answer's edges can start at an odd
        // offset.
        std::memcpy(edges_out + i, &e, 4);
    }
}

void log_solution_overflow(const BackendRuntime* rt, uint8_t wc) {
    applog(LOG_WARNING, "chain %d wc %d solution longer than %d bytes dropped", rt->device_id, wc,
           int(kMaxSolutionBytes));
}
