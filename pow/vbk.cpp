#include "pow/vbk.h"

#include <cstring>
#include <utility>

#include "base/log.h"
#include "pow/blake2_sigma.h"

namespace {

constexpr uint64_t kVblakeIv[8] = {
    0x4bbf42c1f006ad9dULL, 0x5d11a8c3b5aeb12eULL, 0xa64ab78dc2774652ULL, 0xc67595724658f253ULL,
    0xb8864e79cb891e56ULL, 0x12ed593e29fb41a1ULL, 0xb1da3ab63c60baa8ULL, 0x6d20e50c1f954dedULL,
};

constexpr uint64_t kVblakeC[16] = {
    0xa51b6a89d489e800ULL, 0xd35b2e0e0b723800ULL, 0xa47b39a2ae9f9000ULL, 0x0c0efa33e77e6488ULL,
    0x4f452fec309911ebULL, 0x3cfcc66f74e1022cULL, 0x4606ad364dc879ddULL, 0xbba055b53d47c800ULL,
    0x531655d90c59eb1bULL, 0xd1a00ba6dae5b800ULL, 0x2fe452da9632463eULL, 0x98a7b5496226f800ULL,
    0xbafcd004f92ca000ULL, 0x64a39957839525e7ULL, 0xd859e6f081aae000ULL, 0x63d980597b560e6bULL,
};

using pow_internal::kBlake2Sigma;
using pow_internal::load_le64;
using pow_internal::rotr64;

// The mixing function for one (round, position): a, b, c, d are the state indices. The
// message schedule and constants are compile-time, so each call is straight-line code; all
// 128 calls are inlined (a call keeps the state in memory, and the inliner's size limits
// stop short of that at -O2).
template <int R, int J, int A, int B, int C, int D>
[[gnu::always_inline]] inline void G(uint64_t* v, const uint64_t* m) {
    constexpr int x = kBlake2Sigma[R][2 * J + 1];
    constexpr int y = kBlake2Sigma[R][2 * J];
    v[A] += v[B] + (m[x] ^ kVblakeC[x]);
    v[D] = rotr64(v[D] ^ v[A], 60);
    v[C] += v[D];
    v[B] = rotr64(v[B] ^ v[C], 43);
    v[A] += v[B] + (m[y] ^ kVblakeC[y]);
    v[D] = rotr64(v[D] ^ v[A], 5);
    v[C] += v[D];
    v[B] = rotr64(v[B] ^ v[C], 18);
    // XNOR(a, b, c) XOR XOR(a, b, c) is all ones: d ends inverted.
    v[D] = ~v[D];
}

template <int R>
[[gnu::always_inline]] inline void round(uint64_t* v, const uint64_t* m) {
    G<R, 0, 0, 4, 8, 12>(v, m);
    G<R, 1, 1, 5, 9, 13>(v, m);
    G<R, 2, 2, 6, 10, 14>(v, m);
    G<R, 3, 3, 7, 11, 15>(v, m);
    G<R, 4, 0, 5, 10, 15>(v, m);
    G<R, 5, 1, 6, 11, 12>(v, m);
    G<R, 6, 2, 7, 8, 13>(v, m);
    G<R, 7, 3, 4, 9, 14>(v, m);
}

template <int... R>
[[gnu::always_inline]] inline void all_rounds(uint64_t* v, const uint64_t* m,
                                              std::integer_sequence<int, R...>) {
    (round<R>(v, m), ...);
}

}  // namespace

void vblake_hash(uint8_t out[VBK_DIGEST_LEN], const uint8_t header[VBK_HEADER_LEN]) {
    // One 64-byte block in a 128-byte compression block: message words 8-15 are zero.
    uint64_t m[16] = {};
    for (int i = 0; i < 8; ++i) m[i] = load_le64(header + 8 * i);

    uint64_t h[8];
    std::memcpy(h, kVblakeIv, sizeof h);
    h[0] ^= 0x01010018;  // digest length 24, no key, fanout 1, depth 1

    uint64_t v[16];
    std::memcpy(v, h, sizeof h);
    std::memcpy(v + 8, kVblakeIv, sizeof kVblakeIv);
    v[12] ^= 64;     // bytes hashed
    v[14] = ~v[14];  // last block

    all_rounds(v, m, std::make_integer_sequence<int, 16>{});

    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
    h[0] ^= h[3] ^ h[6];
    h[1] ^= h[4] ^ h[7];
    h[2] ^= h[5];
    for (int w = 0; w < 3; ++w)
        for (int k = 0; k < 8; ++k) out[8 * w + k] = static_cast<uint8_t>(h[w] >> (8 * k));
}

int check_nonce_vbk_core(const uint8_t header[VBK_HEADER_LEN], uint32_t nonce,
                         uint8_t reported_diff, uint32_t expected_diff,
                         const uint8_t target[VBK_TARGET_LEN], uint8_t* digest_out,
                         unsigned ticket) {
    uint8_t block[VBK_HEADER_LEN];
    std::memcpy(block, header, 60);
    block[60] = static_cast<uint8_t>(nonce >> 24);
    block[61] = static_cast<uint8_t>(nonce >> 16);
    block[62] = static_cast<uint8_t>(nonce >> 8);
    block[63] = static_cast<uint8_t>(nonce);

    uint8_t digest[VBK_DIGEST_LEN];
    vblake_hash(digest, block);
    if (digest_out) std::memcpy(digest_out, digest, sizeof digest);

    const unsigned calc = leading_zero_bits(digest, 8);
    if (calc < ticket) {
        applog(LOG_DEBUG, "check_nonce_vbk hw error diff %d %d expected diff %d nonce %x\n", calc,
               reported_diff, expected_diff, nonce);
        return CHECK_HW_ERROR;
    }
    if (calc != reported_diff) {
        applog(LOG_DEBUG, "nonce %x DIFF not match (%d:%d) not reach pool %d\n", nonce,
               reported_diff, calc, expected_diff);
        return CHECK_DIFF_MISMATCH;
    }
    if (calc < expected_diff) return CHECK_BELOW_TARGET;
    // Six big-endian words, most significant first: the same order as comparing bytes.
    for (int i = 0; i < VBK_TARGET_LEN; ++i) {
        if (digest[i] > target[i]) return CHECK_BELOW_TARGET;
        if (digest[i] < target[i]) return CHECK_SHARE;
    }
    return CHECK_SHARE;
}
