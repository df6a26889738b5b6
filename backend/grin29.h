// The grin29 chip type: the work record its front-end hands to a chain and the answer record
// it gets back, the chain's work-slot table, its packet lengths and its back-end template.
//
// The records are copied byte for byte through the runtime queues, so each is a packed
// plain record whose size is the template's work_size or answer_size. Multi-byte numbers
// are in the host's little-endian order unless the field says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backend/cycle_packets.h"

struct BackendRuntime;
struct BackendTemplate;

#pragma pack(push, 1)

struct Grin29Work {
    int64_t pool_no;
    int64_t job_no;
    uint8_t header[238];  // pre-proof-of-work header
    uint32_t nonce_low;   // searched by the chips
    uint32_t nonce_high;  // the chain's nonce prefix
    uint64_t target;      // 64-bit share target
};

struct Grin29Answer {
    int64_t pool_no;
    uint32_t chip;
    uint32_t header_bit;  // bit 0 of the chip's header word
    uint8_t wc;
    int64_t job_no;
    uint64_t nonce;
    uint16_t sol_len;  // bytes, four per edge
    uint32_t edges[kMaxSolutionEdges];
};

#pragma pack(pop)

static_assert(sizeof(Grin29Work) == 270 && offsetof(Grin29Work, nonce_low) == 254 &&
              offsetof(Grin29Work, target) == 262);
static_assert(sizeof(Grin29Answer) == 755 && offsetof(Grin29Answer, nonce) == 25 &&
              offsetof(Grin29Answer, edges) == 35);

// The work-slot table (the runtime's custom_data) that ties a result's work counter wc
// back to its work. Its layout is fixed; it ends with the next wc to hand out.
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

static_assert(offsetof(Grin29Slots, sol_len) == 4096 && offsetof(Grin29Slots, work) == 4352 &&
              offsetof(Grin29Slots, solution) == 35840 && offsetof(Grin29Slots, wc) == 128000);

// Work packet; results are kCycleResultLen-byte cycle packets.
constexpr int kGrin29WorkPacketLen = 253;

extern const BackendTemplate backend_template_grin29;
// An unregistered runtime copied from the template.
BackendRuntime* runtime_ctrl_grin29();

// Debug dumps on standard output.
void dump_work_packet(const uint8_t* packet);
void dump_work(const void* work);
