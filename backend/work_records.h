// Work and answer records exchanged between the coin front-ends and the chain
// runtimes. They are copied byte for byte through the runtime queues, so each one is a
// packed plain record whose size is the runtime's work_size or answer_size. Multi-byte
// numbers are in the host's little-endian order unless the field says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// Edges (32-bit each) that one grin29 or ae answer can carry: the slot's 720-byte buffer.
constexpr std::size_t kMaxSolutionBytes = 720;
constexpr std::size_t kMaxSolutionEdges = kMaxSolutionBytes / 4;
constexpr std::size_t kProofSize = 42;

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

static_assert(sizeof(CkbWork) == 128 && offsetof(CkbWork, header) == 40 &&
              offsetof(CkbWork, expected_diff) == 88 && offsetof(CkbWork, target) == 92);
static_assert(sizeof(CkbAnswer) == 72 && offsetof(CkbAnswer, nonce) == 48 &&
              offsetof(CkbAnswer, wc) == 65);
static_assert(sizeof(Grin29Work) == 270 && offsetof(Grin29Work, nonce_low) == 254 &&
              offsetof(Grin29Work, target) == 262);
static_assert(sizeof(Grin29Answer) == 755 && offsetof(Grin29Answer, nonce) == 25 &&
              offsetof(Grin29Answer, edges) == 35);
static_assert(sizeof(VbkWork) == 120 && offsetof(VbkWork, timestamp) == 80 &&
              offsetof(VbkWork, target) == 88);
static_assert(sizeof(VbkAnswer) == 56 && offsetof(VbkAnswer, timestamp) == 36);
static_assert(sizeof(BeamWork) == 56);
static_assert(sizeof(BeamAnswer) == 144 && offsetof(BeamAnswer, solution) == 34);
static_assert(sizeof(AeWork) == 140 && offsetof(AeWork, header) == 40 &&
              offsetof(AeWork, target_low) == 132);
static_assert(sizeof(AeAnswer) == 775 && offsetof(AeAnswer, nonce) == 49 &&
              offsetof(AeAnswer, edges) == 55);
