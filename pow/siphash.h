// SipHash rounds shared by the cycle checks. The block SipHash of GRIN29 rotates v3 by 25,
// the plain SipHash-2-4 of AE by 21.
#pragma once

#include <cstdint>

#include "pow/simd.h"

namespace pow_internal {

constexpr uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// L independent SipHash states side by side: every step loops over the lanes, so the
// processor overlaps the lanes' dependency chains. (Two-word vectors were tried for the
// lanes: without a 64-bit rotate instruction in the baseline x86-64 vector set they were
// slower than two interleaved scalar lanes.)
template <int V3Rotation, int L = 1>
struct SipLanes {
    uint64_t v0[L], v1[L], v2[L], v3[L];

    explicit SipLanes(const uint64_t keys[4]) {
        for (int l = 0; l < L; ++l) {
            v0[l] = keys[0];
            v1[l] = keys[1];
            v2[l] = keys[2];
            v3[l] = keys[3];
        }
    }

    inline void round() {
        for (int l = 0; l < L; ++l) {
            v0[l] += v1[l];
            v2[l] += v3[l];
            v1[l] = rotl64(v1[l], 13);
            v3[l] = rotl64(v3[l], 16);
            v1[l] ^= v0[l];
            v3[l] ^= v2[l];
            v0[l] = rotl64(v0[l], 32);
            v2[l] += v1[l];
            v0[l] += v3[l];
            v1[l] = rotl64(v1[l], 17);
            v3[l] = rotl64(v3[l], V3Rotation);
            v1[l] ^= v2[l];
            v3[l] ^= v0[l];
            v2[l] = rotl64(v2[l], 32);
        }
    }

    // The Cuckoo form of one hash step on every lane (lane l takes nonce[l]): two rounds on
    // the nonce, four finishing rounds; out[l] receives the lane's output.
    inline void hash24(const uint64_t* nonce, uint64_t* out) {
        for (int l = 0; l < L; ++l) v3[l] ^= nonce[l];
        round();
        round();
        for (int l = 0; l < L; ++l) {
            v0[l] ^= nonce[l];
            v2[l] ^= 0xff;
        }
        round();
        round();
        round();
        round();
        for (int l = 0; l < L; ++l) out[l] = v0[l] ^ v1[l] ^ v2[l] ^ v3[l];
    }
};

// One state: hash24 on a single nonce.
template <int V3Rotation>
struct SipState : SipLanes<V3Rotation, 1> {
    using SipLanes<V3Rotation, 1>::SipLanes;

    inline uint64_t hash24(uint64_t nonce) {
        uint64_t out;
        SipLanes<V3Rotation, 1>::hash24(&nonce, &out);
        return out;
    }
};

#ifdef BASALT_POW_NEON
// 2Q SipHash states in NEON registers, Q vectors of two 64-bit lanes per state word. A
// 32-bit ARM core has no 64-bit scalar registers, so a scalar lane spends four instructions
// on every 64-bit rotation and a second lane spills; a vector rotates in two (shift, then
// shift and insert), or in one for the rotations by 32 (swap the halves).
template <int V3Rotation, int Q>
struct SipNeon {
    uint64x2_t v0[Q], v1[Q], v2[Q], v3[Q];

    BASALT_NEON_INLINE void init(const uint64_t keys[4]) {
        for (int q = 0; q < Q; ++q) {
            v0[q] = vdupq_n_u64(keys[0]);
            v1[q] = vdupq_n_u64(keys[1]);
            v2[q] = vdupq_n_u64(keys[2]);
            v3[q] = vdupq_n_u64(keys[3]);
        }
    }

    template <int R>
    BASALT_NEON_INLINE static uint64x2_t rotl(uint64x2_t x) {
        return vsriq_n_u64(vshlq_n_u64(x, R), x, 64 - R);
    }
    BASALT_NEON_INLINE static uint64x2_t swap_halves(uint64x2_t x) {
        return vreinterpretq_u64_u32(vrev64q_u32(vreinterpretq_u32_u64(x)));
    }

    BASALT_NEON_INLINE void round() {
        for (int q = 0; q < Q; ++q) {
            v0[q] = vaddq_u64(v0[q], v1[q]);
            v2[q] = vaddq_u64(v2[q], v3[q]);
            v1[q] = rotl<13>(v1[q]);
            v3[q] = rotl<16>(v3[q]);
            v1[q] = veorq_u64(v1[q], v0[q]);
            v3[q] = veorq_u64(v3[q], v2[q]);
            v0[q] = swap_halves(v0[q]);
            v2[q] = vaddq_u64(v2[q], v1[q]);
            v0[q] = vaddq_u64(v0[q], v3[q]);
            v1[q] = rotl<17>(v1[q]);
            v3[q] = rotl<V3Rotation>(v3[q]);
            v1[q] = veorq_u64(v1[q], v2[q]);
            v3[q] = veorq_u64(v3[q], v0[q]);
            v2[q] = swap_halves(v2[q]);
        }
    }

    // SipLanes::hash24 on every lane: nonce[q] holds two lanes' nonces.
    BASALT_NEON_INLINE void hash24(const uint64x2_t nonce[Q], uint64x2_t out[Q]) {
        const uint64x2_t ff = vdupq_n_u64(0xff);
        for (int q = 0; q < Q; ++q) v3[q] = veorq_u64(v3[q], nonce[q]);
        round();
        round();
        for (int q = 0; q < Q; ++q) {
            v0[q] = veorq_u64(v0[q], nonce[q]);
            v2[q] = veorq_u64(v2[q], ff);
        }
        round();
        round();
        round();
        round();
        for (int q = 0; q < Q; ++q)
            out[q] = veorq_u64(veorq_u64(v0[q], v1[q]), veorq_u64(v2[q], v3[q]));
    }
};
#endif

}  // namespace pow_internal
