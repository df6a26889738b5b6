/*
 * Finishes work packets with their CRC and helps judge results: which chip sent one, and whether
 * that chip sent it recently. The repeat test keeps its history in the runtime's chip_words, which
 * backend_init_base allocates.
 */
#include "backend/packets.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "backend/chain.h"
#include "backend/runtime.h"
#include "base/log.h"
#include "pow/crc.h"

void put_packet_crc16(uint8_t* packet, std::size_t end) {
    // The two preamble bytes are left out, so `end` must be at least 2.
    const uint16_t crc = BM_CRC16(packet + 2, end - 2);
    packet[end] = static_cast<uint8_t>(crc >> 8);
    packet[end + 1] = static_cast<uint8_t>(crc);
}

int chip_index_from_byte(const BackendRuntime* rt, uint8_t top) {
    const int step = rt->addr_step.load(std::memory_order_relaxed);
    // With a step of 64, byte 130 gives chip 2.
    int chip = step > 0 ? top / step : -1;
    if (chip < 0 || chip >= rt->chip_num)
        chip = rt->chip_num > 0 ? static_cast<int>(backend_random() % uint32_t(rt->chip_num)) : 0;
    return chip;
}

int platform_check_repeat_nonce(BackendRuntime* rt, int chip, const uint8_t* identity) {
    const std::size_t n = rt->unit_size;
    // Each chip owns 2 * n bytes, newer identity first: with n = 8, chip 3 starts at byte 48.
    uint8_t* newer = rt->chip_words.get() + std::size_t(chip) * 2 * n;
    uint8_t* older = newer + n;
    if (std::memcmp(identity, newer, n) != 0 && std::memcmp(identity, older, n) != 0) {
        // The newer identity must move down before it is overwritten. A repeat leaves both entries
        // as they were.
        std::memcpy(older, newer, n);
        std::memcpy(newer, identity, n);
        return 0;
    }
    if (n <= 4) {
        uint32_t a = 0, b = 0, c = 0;
        std::memcpy(&a, identity, n);
        std::memcpy(&b, newer, n);
        std::memcpy(&c, older, n);
        applog(LOG_NOTICE, "chain %d asic %d repeat nonce %x %x %x\n", rt->device_id, chip, a, b,
               c);
    } else {
        unsigned long long a = 0, b = 0, c = 0;
        std::memcpy(&a, identity, 8);
        std::memcpy(&b, newer, 8);
        std::memcpy(&c, older, 8);
        applog(LOG_NOTICE, "chain %d asic %d repeat nonce %llx %llx %llx\n", rt->device_id, chip, a,
               b, c);
    }
    return kRepeatNonce;
}

void dump_bytes(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) std::printf("%02x ", p[i]);
    std::printf("\n");
}
