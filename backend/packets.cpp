#include "backend/packets.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "backend/chain.h"
#include "backend/runtime.h"
#include "main/base/log.h"
#include "pow/crc.h"

template <typename Slots>
Slots* slots_of(BackendRuntime* rt) {
    return reinterpret_cast<Slots*>(rt->custom_data.get());
}
template CkbSlots* slots_of<CkbSlots>(BackendRuntime*);
template Grin29Slots* slots_of<Grin29Slots>(BackendRuntime*);
template VbkSlots* slots_of<VbkSlots>(BackendRuntime*);
template BeamSlots* slots_of<BeamSlots>(BackendRuntime*);
template AeSlots* slots_of<AeSlots>(BackendRuntime*);

void put_packet_crc16(uint8_t* packet, std::size_t end) {
    const uint16_t crc = BM_CRC16(packet + 2, end - 2);
    packet[end] = static_cast<uint8_t>(crc >> 8);
    packet[end + 1] = static_cast<uint8_t>(crc);
}

int chip_index_from_byte(const BackendRuntime* rt, uint8_t top) {
    const int step = rt->addr_step.load(std::memory_order_relaxed);
    int chip = step > 0 ? top / step : -1;
    if (chip < 0 || chip >= rt->chip_num)
        chip = rt->chip_num > 0 ? static_cast<int>(backend_random() % uint32_t(rt->chip_num)) : 0;
    return chip;
}

int platform_check_repeat_nonce(BackendRuntime* rt, int chip, const uint8_t* identity) {
    const std::size_t n = rt->unit_size;
    uint8_t* newer = rt->chip_words.get() + std::size_t(chip) * 2 * n;
    uint8_t* older = newer + n;
    if (std::memcmp(identity, newer, n) != 0 && std::memcmp(identity, older, n) != 0) {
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

namespace {
void dump_bytes(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) std::printf("%02x ", p[i]);
    std::printf("\n");
}
}  // namespace

void dump_work_vbk(const void* work, int wc) {
    std::printf("dump work wc %d:", wc);
    dump_bytes(static_cast<const uint8_t*>(work) + 16, 64);
}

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
    dump_bytes(static_cast<const uint8_t*>(work) + 16, 238);
}

void dump_work_beam(const void* work) {
    const auto* w = static_cast<const BeamWork*>(work);
    const uint8_t* tail = w->tail;
    unsigned long long start = 0;
    std::memcpy(&start, tail, 8);
    std::printf("beam dump work jobid %llu start_nonce %llx\n",
                static_cast<unsigned long long>(w->job_no), start);
    dump_bytes(static_cast<const uint8_t*>(work) + 16, 32);
}

void dump_work_packet_ae(const uint8_t* packet) {
    std::printf("the work packet ");
    dump_bytes(packet, kAeWorkPacketLen);
}

void dump_work_ae(const void* work) {
    const auto* w = static_cast<const AeWork*>(work);
    char job[33] = {};
    std::memcpy(job, w->job_id, 32);
    unsigned long long start = 0;
    std::memcpy(&start, w->header + 32, 8);
    applog(LOG_NOTICE, "ae dump work poolid %lld jobid %s start_nonce %llx",
           static_cast<long long>(w->pool_no), job, start);
    dump_bytes(w->header, 80);
}
