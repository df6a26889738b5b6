// The ckb chip type: the work record its front-end hands to a chain and the answer record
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

struct CkbWork {
    int64_t pool_no;
    char job_id[32];         // NUL-terminated
    uint8_t header[48];      // pow hash (32) then the 16-byte nonce
    uint32_t expected_diff;  // leading zero bits of the pool target
    uint8_t target[32];      // big-endian pool target
    uint8_t spare[4];
};

struct CkbAnswer {
    int64_t pool_no;
    uint32_t chip;
    uint32_t reply_byte;  // result byte 6 & 0x1F
    char job_id[32];
    uint8_t nonce[16];  // the work's nonce, last 5 bytes from the chip
    uint8_t diff;       // leading zero bits the chip found
    uint8_t wc;
    uint8_t spare[6];
};

#pragma pack(pop)

static_assert(sizeof(CkbWork) == 128 && offsetof(CkbWork, header) == 40 &&
              offsetof(CkbWork, expected_diff) == 88 && offsetof(CkbWork, target) == 92);
static_assert(sizeof(CkbAnswer) == 72 && offsetof(CkbAnswer, nonce) == 48 &&
              offsetof(CkbAnswer, wc) == 65);

// The work-slot table (the runtime's custom_data) that ties a result's work counter wc
// back to its work. Its layout is fixed; it ends with the next wc to hand out.
struct CkbSlots {
    int64_t pool_no[256];
    char job_id[256][32];
    uint8_t input[256][48];
    uint32_t expected_diff[256];
    uint8_t target[256][32];
    uint8_t wc;
};

static_assert(offsetof(CkbSlots, job_id) == 2048 && offsetof(CkbSlots, input) == 10240 &&
              offsetof(CkbSlots, expected_diff) == 22528 && offsetof(CkbSlots, target) == 23552 &&
              offsetof(CkbSlots, wc) == 31744 && sizeof(CkbSlots) == 31752);

// Work packet: 55 AA, command, wc, the 48 header bytes, CRC-16. Results are
// kShortResultLen bytes.
constexpr int kCkbWorkPacketLen = 54;
// The ckb chips' core-enable register.
constexpr uint8_t kRegCoreEnableCkb = 0x50;

extern const BackendTemplate backend_template_ckb;
// An unregistered runtime copied from the template.
BackendRuntime* runtime_ctrl_ckb();

// The PCBA test level read from the voltage controller's flash.
struct PcbaFlash {
    uint16_t freq;
    uint16_t voltage;
    uint8_t rate_int;
    uint8_t rate_frac;
};
int pcba_level_from_flash(const PcbaFlash& f);
// The get_pcba_test_level slot: the given level, else the one the flash names.
int get_pcba_test_level_ckb(BackendRuntime* rt, int* level);
