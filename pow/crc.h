// CRCs of the chip line: CRC-5 of the command frames and register replies, CRC-16 of the
// work and nonce packets.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16/CCITT-FALSE lookup table (polynomial 0x1021, most significant bit first).
extern const uint16_t crc_itu_t_table[256];

// CRC-5, polynomial x^5 + x^2 + 1, initial value 0x1F, over exactly `bit_count` bits of
// `data` taken most significant bit of byte 0 first; no reflection, no final XOR. `data`
// must hold (bit_count + 7) / 8 bytes; bits past bit_count in the last byte are ignored.
// The frames and replies need at most 255 bits. 0 bits give 0x1F.
uint8_t BM_CRC5(const uint8_t* data, unsigned bit_count);

// CRC-16/CCITT-FALSE: initial 0xFFFF, no final XOR. Empty input gives 0xFFFF; packets
// store the result most significant byte first.
uint16_t BM_CRC16(const uint8_t* data, size_t length);

// The same CRC-16 with a caller-given initial register value (to continue a CRC over
// several pieces, or for other initial values).
uint16_t BM_CRC16_WITH_KEY(const uint8_t* data, size_t length, uint16_t initial);

// Kept for the chip protocol's function set; no packet carries a CRC-8.
uint8_t BM_CRC8(const uint8_t* data, size_t length);
