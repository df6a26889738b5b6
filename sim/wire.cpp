/*
 * Computes checksums and converts between bytes and text, for code that builds or checks messages.
 * The functions are independent and keep no state between calls. The checksums and the Base64
 * encoder accept empty input, while hex_decode alone can refuse its input.
 */
#include "sim/wire.h"

namespace basalt::sim {

uint8_t crc5_bits(std::span<const uint8_t> data, size_t bits) {
    // Clamping keeps data[i / 8] inside the span when the caller asks for more bits than it holds.
    if (bits > data.size() * 8) bits = data.size() * 8;
    uint8_t reg = 0x1F;
    for (size_t i = 0; i < bits; ++i) {
        const unsigned in = (data[i / 8] >> (7 - i % 8)) & 1u;
        const unsigned top = (reg >> 4) & 1u;
        reg = static_cast<uint8_t>((reg << 1) & 0x1F);
        // 0x05 is x^2 + 1; the x^5 term is the bit shifted out. From 0x1F a 0 bit gives 0x1E ^
        // 0x05 = 0x1B, a 1 bit just 0x1E.
        if (in ^ top) reg ^= 0x05;
    }
    return reg;
}

// With no final XOR, passing one call's result as `init` of the next continues the CRC over data
// held in pieces.
uint16_t crc16_ccitt(std::span<const uint8_t> data, uint16_t init) {
    uint16_t crc = init;
    for (uint8_t b : data) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// Wraps modulo 65536: 258 bytes of 0xFF add up to 65790 and return 254.
uint16_t sum16(std::span<const uint8_t> data) {
    uint16_t s = 0;
    for (uint8_t b : data) s = static_cast<uint16_t>(s + b);
    return s;
}

std::string base64_encode(std::span<const uint8_t> data) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs under two bytes.
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = data.size() - i;
    // One byte fills two characters, with zeros in the spare bits: 0x4D gives indexes 19 and 16,
    // so "TQ==".
    if (rest == 1) {
        const uint32_t v = data[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Odd length returns before `out` is cleared, but a bad digit leaves the pairs decoded so far in
// it. Empty text succeeds with no bytes.
bool hex_decode(const std::string& hex, std::string& out) {
    if (hex.size() % 2) return false;
    out.clear();
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

}  // namespace basalt::sim
