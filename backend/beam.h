// The beam chip type: the work record its front-end hands to a chain and the answer record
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

struct BeamWork {
    int64_t pool_no;
    int64_t job_no;
    uint8_t input[32];
    uint8_t tail[8];
};

struct BeamAnswer {
    int64_t pool_no;
    uint8_t zero[8];
    int64_t job_no;
    uint8_t nonce[8];  // in the order the chip sent them
    uint8_t extra;     // result byte 11
    uint8_t wc;
    uint8_t solution[104];
    uint8_t spare[6];
};

#pragma pack(pop)

static_assert(sizeof(BeamWork) == 56);
static_assert(sizeof(BeamAnswer) == 144 && offsetof(BeamAnswer, solution) == 34);

// The work-slot table (the runtime's custom_data) that ties a result's work counter wc
// back to its work. Its layout is fixed; it ends with the next wc to hand out.
// wc takes 256 values, so the table has 256 entries.
struct BeamSlots {
    int64_t pool_no[256];
    int64_t job_no[256];
    uint8_t wc;
};

constexpr int kBeamWorkPacketLen = 47;
constexpr int kBeamResultLen = 119;

extern const BackendTemplate backend_template_beam;
// An unregistered runtime copied from the template.
BackendRuntime* runtime_ctrl_beam();

// Debug dump on standard output.
void dump_work_beam(const void* work);
