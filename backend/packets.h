// Work packets to the chips, result packets from them, and the per-chain work-slot tables
// (the runtime's custom_data) that tie a result's work counter wc back to its work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend/work_records.h"

struct BackendRuntime;

// Slot tables. Their layouts are fixed; each ends with the next wc to hand out.
struct CkbSlots {
    int64_t pool_no[256];
    char job_id[256][32];
    uint8_t input[256][48];
    uint32_t expected_diff[256];
    uint8_t target[256][32];
    uint8_t wc;
};

struct Grin29Slots {
    int64_t pool_no[128];
    int64_t job_no[128];
    uint64_t nonce[128];   // start nonce's upper half; lower half from the result
    uint64_t target[128];  // work bytes 262-269
    uint16_t sol_len[128];
    uint8_t work[128][246];  // work bytes 16-261: header, then nonce low and high
    uint8_t solution[128][kMaxSolutionBytes];
    uint8_t wc;
};

struct VbkSlots {
    int64_t pool_no[256];
    uint64_t job_no[256];  // work bytes 8-15
    uint8_t header[256][64];
    uint32_t timestamp[256];      // work bytes 80-83
    uint32_t expected_diff[256];  // work bytes 84-87
    uint8_t target[256][24];      // work bytes 88-111
    uint8_t wc;
};

// wc takes 256 values, so every table has 256 entries.
struct BeamSlots {
    int64_t pool_no[256];
    int64_t job_no[256];
    uint8_t wc;
};

struct AeSlots {
    int64_t pool_no[128];
    char job_id[128][32];
    uint8_t unused[512];
    uint32_t header_word[128];  // the chip's nonce from the first result packet
    uint64_t target[128];       // work bytes 132-139
    uint16_t sol_len[128];
    uint8_t body[128][80];  // packet bytes 5-84: the pre-image of the check
    uint8_t solution[128][kMaxSolutionBytes];
    uint8_t wc;
};

static_assert(offsetof(CkbSlots, job_id) == 2048 && offsetof(CkbSlots, input) == 10240 &&
              offsetof(CkbSlots, expected_diff) == 22528 && offsetof(CkbSlots, target) == 23552 &&
              offsetof(CkbSlots, wc) == 31744 && sizeof(CkbSlots) == 31752);
static_assert(offsetof(Grin29Slots, sol_len) == 4096 && offsetof(Grin29Slots, work) == 4352 &&
              offsetof(Grin29Slots, solution) == 35840 && offsetof(Grin29Slots, wc) == 128000);
static_assert(offsetof(VbkSlots, header) == 4096 && offsetof(VbkSlots, timestamp) == 20480 &&
              offsetof(VbkSlots, target) == 22528 && offsetof(VbkSlots, wc) == 28672 &&
              sizeof(VbkSlots) == 28680);
static_assert(offsetof(AeSlots, header_word) == 5632 && offsetof(AeSlots, target) == 6144 &&
              offsetof(AeSlots, sol_len) == 7168 && offsetof(AeSlots, body) == 7424 &&
              offsetof(AeSlots, solution) == 17664 && offsetof(AeSlots, wc) == 109824);

template <typename Slots>
Slots* slots_of(BackendRuntime* rt);

// Packet layout constants.
constexpr int kCkbWorkPacketLen = 54;
constexpr int kGrin29WorkPacketLen = 253;
constexpr int kVbkWorkPacketLen = 71;
constexpr int kBeamWorkPacketLen = 47;
constexpr int kAeWorkPacketLen = 87;
constexpr int kShortResultLen = 10;
constexpr int kBeamResultLen = 119;
constexpr int kCycleResultLen = 250;

// 0 new, 4 repeated (the two most recent identities of the chip are kept).
int platform_check_repeat_nonce(BackendRuntime* rt, int chip, const uint8_t* identity);
constexpr int kRepeatNonce = 4;

// Chip index from the top byte of a result: byte / addr_step, replaced by a random index
// below chip_num when it names no chip (as before the set-up, when addr_step is -1).
int chip_index_from_byte(const BackendRuntime* rt, uint8_t top);

// Debug dumps on standard output.
void dump_work_vbk(const void* work, int wc);
void dump_work_packet(const uint8_t* packet);
void dump_work(const void* work);
void dump_work_beam(const void* work);
void dump_work_packet_ae(const uint8_t* packet);
void dump_work_ae(const void* work);

// CRC-16 stored most significant byte first after `length` bytes from packet byte 2.
void put_packet_crc16(uint8_t* packet, std::size_t end);
