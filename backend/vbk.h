// The vbk chip type: the work record its front-end hands to a chain and the answer record
// it gets back, the chain's work-slot table, its packet lengths and its back-end template.
//
// The records are copied byte for byte through the runtime queues, so each is a packed
// plain record whose size is the template's work_size or answer_size. Multi-byte numbers
// are in the host's little-endian order unless the field says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

struct BackendRuntime;
struct BackendTemplate;

#pragma pack(push, 1)

struct VbkWork {
    int64_t pool_no;
    uint32_t job_no;
    uint32_t zero;
    uint8_t header[64];  // VBK block header, numbers big-endian
    uint32_t timestamp;
    uint32_t expected_diff;  // leading zero bits of the first 8 target bytes
    uint8_t target[24];
    uint8_t spare[8];
};

struct VbkAnswer {
    int64_t pool_no;
    uint32_t chip;
    uint32_t zero;
    uint64_t job_no;
    uint32_t nonce;
    uint8_t diff;
    uint8_t wc;
    uint8_t spare[6];
    uint32_t timestamp;       // work bytes 80-83
    uint8_t merkle_root[16];  // header bytes 36-51
};

#pragma pack(pop)

static_assert(sizeof(VbkWork) == 120 && offsetof(VbkWork, timestamp) == 80 &&
              offsetof(VbkWork, target) == 88);
static_assert(sizeof(VbkAnswer) == 56 && offsetof(VbkAnswer, timestamp) == 36);

// The work-slot table (the runtime's custom_data) that ties a result's work counter wc
// back to its work. Its layout is fixed; it ends with the next wc to hand out.
struct VbkSlots {
    int64_t pool_no[256];
    uint64_t job_no[256];  // work bytes 8-15
    uint8_t header[256][64];
    uint32_t timestamp[256];      // work bytes 80-83
    uint32_t expected_diff[256];  // work bytes 84-87
    uint8_t target[256][24];      // work bytes 88-111
    uint8_t wc;
};

static_assert(offsetof(VbkSlots, header) == 4096 && offsetof(VbkSlots, timestamp) == 20480 &&
              offsetof(VbkSlots, target) == 22528 && offsetof(VbkSlots, wc) == 28672 &&
              sizeof(VbkSlots) == 28680);

// Work packet; results are kShortResultLen bytes.
constexpr int kVbkWorkPacketLen = 71;

extern const BackendTemplate backend_template_vbk;
// An unregistered runtime copied from the template.
BackendRuntime* runtime_ctrl_vbk();

// Debug dump on standard output.
void dump_work_vbk(const void* work, int wc);
