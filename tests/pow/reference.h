// Plain, straightforward versions of the proof-of-work paths, written for clarity rather
// than speed. The differential tests run the fast paths against them on random inputs, and
// the benchmarks time them beside the fast paths so one run shows both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pow/blake2b.h"
#include "pow/ckb.h"
#include "pow/eaglesong.h"
#include "pow/grin29.h"

namespace powref {

// The Eaglesong sponge as a textbook loop: byte-wise absorbing, the plain round loop, and a
// permutation after every squeezed block (the last one feeds no output).
inline void eaglesong_sponge(uint8_t* output, size_t output_length, const uint8_t* input,
                             size_t input_length, uint8_t delimiter) {
    uint32_t state[16] = {};
    const size_t blocks = ((input_length + 1) * 8 + 255) / 256;
    for (size_t i = 0; i < blocks; ++i) {
        for (size_t j = 0; j < 8; ++j) {
            uint32_t word = 0;
            for (size_t k = 0; k < 4; ++k) {
                const size_t pos = i * 32 + j * 4 + k;
                if (pos < input_length)
                    word = (word << 8) ^ input[pos];
                else if (pos == input_length)
                    word = (word << 8) ^ delimiter;
            }
            state[j] ^= word;
        }
        EaglesongPermutationPlain(state);
    }
    for (size_t i = 0; i < output_length / 32; ++i) {
        for (size_t j = 0; j < 8; ++j)
            for (size_t k = 0; k < 4; ++k)
                output[i * 32 + j * 4 + k] = static_cast<uint8_t>(state[j] >> (8 * k));
        EaglesongPermutationPlain(state);
    }
}

// The CKB check: the slot's input with the chip's nonce, hashed whole, then judged.
inline int ckb_check(const uint8_t input[CKB_INPUT_LEN], const uint8_t nonce[CKB_NONCE_LEN],
                     uint8_t reported_diff, uint32_t expected_diff,
                     const uint8_t target[CKB_TARGET_LEN], uint8_t* digest_out = nullptr) {
    uint8_t message[CKB_INPUT_LEN];
    std::memcpy(message, input, 32);
    std::memcpy(message + 32, nonce, CKB_NONCE_LEN);
    uint8_t digest[32];
    eaglesong_sponge(digest, sizeof digest, message, sizeof message, EAGLESONG_DELIMITER);
    if (digest_out) std::memcpy(digest_out, digest, sizeof digest);
    return judge_nonce_ckb(digest, reported_diff, expected_diff, target);
}

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// One SipHash round with the given v3 rotation.
inline void sip_round(uint64_t v[4], int v3_rotation) {
    v[0] += v[1];
    v[2] += v[3];
    v[1] = rotl(v[1], 13);
    v[3] = rotl(v[3], 16);
    v[1] ^= v[0];
    v[3] ^= v[2];
    v[0] = rotl(v[0], 32);
    v[2] += v[1];
    v[0] += v[3];
    v[1] = rotl(v[1], 17);
    v[3] = rotl(v[3], v3_rotation);
    v[1] ^= v[2];
    v[3] ^= v[0];
    v[2] = rotl(v[2], 32);
}

// The GRIN29 block SipHash of one edge: the 64 hashes of its block, one after another.
inline uint64_t grin29_sip_node(const uint64_t keys[4], uint32_t edge) {
    uint64_t v[4] = {keys[0], keys[1], keys[2], keys[3]};
    uint64_t out[64];
    const uint64_t base = edge & ~63u;
    for (uint64_t i = 0; i < 64; ++i) {
        v[3] ^= base + i;
        for (int r = 0; r < 2; ++r) sip_round(v, 25);
        v[0] ^= base + i;
        v[2] ^= 0xff;
        for (int r = 0; r < 4; ++r) sip_round(v, 25);
        out[i] = v[0] ^ v[1] ^ v[2] ^ v[3];
    }
    const uint32_t pos = edge & 63;
    return pos == 63 ? out[63] : out[pos] ^ out[63];
}

// The GRIN29 cycle hash with the edges packed one bit at a time.
inline uint64_t grin29_cycle_hash(const uint32_t edges[PROOFSIZE], uint8_t* digest_out = nullptr) {
    uint8_t packed[GRIN29_PACKED_LEN] = {};
    for (int i = 0; i < PROOFSIZE; ++i) {
        const uint32_t e = edges[i] & 0x1FFFFFFFu;
        for (int j = 0; j < 29; ++j) {
            const int bit = 29 * i + j;
            packed[bit >> 3] |= static_cast<uint8_t>(((e >> j) & 1u) << (bit & 7));
        }
    }
    return blake2b_cycle_hash(packed, sizeof packed, digest_out);
}

}  // namespace powref
