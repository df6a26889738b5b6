// The ae chip type: the work record its front-end hands to a chain and the answer record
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

struct AeWork {
    int64_t pool_no;
    char job_id[32];     // NUL-terminated
    uint8_t header[80];  // header hash (32), nonce (8), zeros
    uint8_t unused[4];
    uint32_t nonce_start;
    uint32_t zero;
    uint32_t target_low;   // target bytes 4-7 read big-endian
    uint32_t target_high;  // target bytes 0-3 read big-endian
};

struct AeAnswer {
    int64_t pool_no;
    uint32_t chip;
    uint32_t header_bit;
    uint8_t wc;
    char job_id[32];
    uint32_t nonce;  // the chip's header word
    uint16_t sol_len;
    uint32_t edges[kMaxSolutionEdges];
};

#pragma pack(pop)

static_assert(sizeof(AeWork) == 140 && offsetof(AeWork, header) == 40 &&
              offsetof(AeWork, target_low) == 132);
static_assert(sizeof(AeAnswer) == 775 && offsetof(AeAnswer, nonce) == 49 &&
              offsetof(AeAnswer, edges) == 55);

// The work-slot table (the runtime's custom_data) that ties a result's work counter wc
// back to its work. Its layout is fixed; it ends with the next wc to hand out.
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

static_assert(offsetof(AeSlots, header_word) == 5632 && offsetof(AeSlots, target) == 6144 &&
              offsetof(AeSlots, sol_len) == 7168 && offsetof(AeSlots, body) == 7424 &&
              offsetof(AeSlots, solution) == 17664 && offsetof(AeSlots, wc) == 109824);

// Work packet; results are kCycleResultLen-byte cycle packets.
constexpr int kAeWorkPacketLen = 87;

extern const BackendTemplate backend_template_ae;
// An unregistered runtime copied from the template.
BackendRuntime* runtime_ctrl_ae();

// Debug dumps on standard output.
void dump_work_packet_ae(const uint8_t* packet);
void dump_work_ae(const void* work);
