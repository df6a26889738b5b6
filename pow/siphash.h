// SipHash rounds shared by the cycle checks. The block SipHash of GRIN29 rotates v3 by 25,
// the plain SipHash-2-4 of AE by 21.
#pragma once

#include <cstdint>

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

}  // namespace pow_internal
