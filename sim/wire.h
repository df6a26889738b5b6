// The byte-level checks of the chip line and the voltage controller link, written for the
// simulator on its own: CRC-5 of command frames and register replies, CRC-16 of work and
// result packets, the controller's 16-bit sums, and Base64 for the ae work text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace basalt::sim {

// CRC-5, polynomial x^5 + x^2 + 1, register starting at 0x1F, over exactly `bits` bits
// taken from bit 7 of byte 0 on. Never reads past bits / 8 rounded up.
uint8_t crc5_bits(std::span<const uint8_t> data, size_t bits);

// CRC-16, polynomial 0x1021, most significant bit first, no reflection, no final XOR.
uint16_t crc16_ccitt(std::span<const uint8_t> data, uint16_t init = 0xFFFF);

// The voltage controller's checksum: the 16-bit sum of the bytes.
uint16_t sum16(std::span<const uint8_t> data);

// Standard Base64 with padding.
std::string base64_encode(std::span<const uint8_t> data);

// Lower- or upper-case hex to bytes; false on odd length or a non-hex digit.
bool hex_decode(const std::string& hex, std::string& out);

}  // namespace basalt::sim
