// What the chip types' work and result packets share: the work-slot table every runtime
// keeps in custom_data (its layout is the chip type's own, in the chip type's header), the
// repeat test, the chip index of a result and the packet CRC.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend/runtime.h"

// The chain's work-slot table, of the chip type's own layout.
template <typename Slots>
Slots* slots_of(BackendRuntime* rt) {
    return reinterpret_cast<Slots*>(rt->custom_data.get());
}

// The length of the short result packets.
constexpr int kShortResultLen = 10;

// 0 new, 4 repeated (the two most recent identities of the chip are kept).
int platform_check_repeat_nonce(BackendRuntime* rt, int chip, const uint8_t* identity);
constexpr int kRepeatNonce = 4;

// Chip index from the top byte of a result: byte / addr_step, replaced by a random index
// below chip_num when it names no chip (as before the set-up, when addr_step is -1).
int chip_index_from_byte(const BackendRuntime* rt, uint8_t top);

// Prints n bytes as "%02x " and a newline on standard output (the debug dumps).
void dump_bytes(const uint8_t* p, int n);

// CRC-16 stored most significant byte first after `length` bytes from packet byte 2.
void put_packet_crc16(uint8_t* packet, std::size_t end);
