// SipHash rounds shared by the cycle checks. The block SipHash of GRIN29 rotates v3 by 25,
// the plain SipHash-2-4 of AE by 21.
#pragma once

#include <cstdint>

namespace pow_internal {

constexpr uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

template <int V3Rotation>
struct SipState {
    uint64_t v0, v1, v2, v3;

    explicit SipState(const uint64_t keys[4])
        : v0(keys[0]), v1(keys[1]), v2(keys[2]), v3(keys[3]) {}

    inline void round() {
        v0 += v1;
        v2 += v3;
        v1 = rotl64(v1, 13);
        v3 = rotl64(v3, 16);
        v1 ^= v0;
        v3 ^= v2;
        v0 = rotl64(v0, 32);
        v2 += v1;
        v0 += v3;
        v1 = rotl64(v1, 17);
        v3 = rotl64(v3, V3Rotation);
        v1 ^= v2;
        v3 ^= v0;
        v2 = rotl64(v2, 32);
    }

    // The Cuckoo form of one hash step: two rounds on the nonce, four finishing rounds.
    inline uint64_t hash24(uint64_t nonce) {
        v3 ^= nonce;
        round();
        round();
        v0 ^= nonce;
        v2 ^= 0xff;
        round();
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

}  // namespace pow_internal
