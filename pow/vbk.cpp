#include "pow/vbk.h"

#include <cstring>
#include <utility>

#include "main/base/log.h"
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
// message schedule and constants are compile-time, so each call is straight-line code.
template <int R, int J, int A, int B, int C, int D>
inline void G(uint64_t* v, const uint64_t* m) {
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
inline void round(uint64_t* v, const uint64_t* m) {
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
inline void all_rounds(uint64_t* v, const uint64_t* m, std::integer_sequence<int, R...>) {
    (round<R>(v, m), ...);
}

// The state before the rounds, and the folding after them: shared by every path.
struct Compression {
    uint64_t h[8];
    uint64_t v[16];
    uint64_t m[16];  // one 64-byte block in a 128-byte compression block: words 8-15 are zero
};

void start(Compression& s, const uint8_t header[VBK_HEADER_LEN]) {
    for (int i = 0; i < 8; ++i) s.m[i] = load_le64(header + 8 * i);
    for (int i = 8; i < 16; ++i) s.m[i] = 0;
    std::memcpy(s.h, kVblakeIv, sizeof s.h);
    s.h[0] ^= 0x01010018;  // digest length 24, no key, fanout 1, depth 1
    std::memcpy(s.v, s.h, sizeof s.h);
    std::memcpy(s.v + 8, kVblakeIv, sizeof kVblakeIv);
    s.v[12] ^= 64;       // bytes hashed
    s.v[14] = ~s.v[14];  // last block
}

void finish(Compression& s, uint8_t out[VBK_DIGEST_LEN]) {
    uint64_t* h = s.h;
    for (int i = 0; i < 8; ++i) h[i] ^= s.v[i] ^ s.v[i + 8];
    h[0] ^= h[3] ^ h[6];
    h[1] ^= h[4] ^ h[7];
    h[2] ^= h[5];
    for (int w = 0; w < 3; ++w)
        for (int k = 0; k < 8; ++k) out[8 * w + k] = static_cast<uint8_t>(h[w] >> (8 * k));
}

void rounds_scalar(Compression& s) { all_rounds(s.v, s.m, std::make_integer_sequence<int, 16>{}); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BASALT_VBLAKE_VECTOR 1

// The state as four rows of four words: a round's four column mixes run side by side in
// the lanes, then the rows are turned so that its four diagonal mixes do. Sixteen words
// do not fit the general registers, so the scalar rounds spill; four vectors do fit. A
// helper compiled on its own would be built for the baseline instruction set, so
// everything below is inlined into the functions that carry a target.
using Row = uint64_t __attribute__((vector_size(32)));

// In place and by reference: a vector passed by value outside the target functions would
// change the calling convention.
template <int N>
[[gnu::always_inline]] inline void rotate_right(Row& x) {
    x = (x >> N) | (x << (64 - N));
}

// Lane j becomes lane (j + K) % 4.
template <int K>
[[gnu::always_inline]] inline void turn(Row& x) {
    x = __builtin_shufflevector(x, x, K % 4, (K + 1) % 4, (K + 2) % 4, (K + 3) % 4);
}

// Four mixes side by side: lane k runs mix Gk of the round (0-3 the columns, 4-7 the
// diagonals), whose message words come from the round's schedule.
template <int R, int G0, int G1, int G2, int G3>
[[gnu::always_inline]] inline void mix4(Row& a, Row& b, Row& c, Row& d, const uint64_t* mc) {
    constexpr const uint8_t* s = kBlake2Sigma[R];
    a += b + Row{mc[s[2 * G0 + 1]], mc[s[2 * G1 + 1]], mc[s[2 * G2 + 1]], mc[s[2 * G3 + 1]]};
    d ^= a;
    rotate_right<60>(d);
    c += d;
    b ^= c;
    rotate_right<43>(b);
    a += b + Row{mc[s[2 * G0]], mc[s[2 * G1]], mc[s[2 * G2]], mc[s[2 * G3]]};
    d ^= a;
    rotate_right<5>(d);
    c += d;
    b ^= c;
    rotate_right<18>(b);
    d = ~d;
}

// For the diagonals, rows a, c and d turn while b stays: b is the last row a mix writes,
// so the next half round never waits for it to be moved. Lane k then holds the diagonal
// through word 4 + k: mixes 7, 4, 5 and 6.
template <int R>
[[gnu::always_inline]] inline void vector_round(Row& a, Row& b, Row& c, Row& d,
                                                const uint64_t* mc) {
    mix4<R, 0, 1, 2, 3>(a, b, c, d, mc);
    turn<3>(a);
    turn<1>(c);
    turn<2>(d);
    mix4<R, 7, 4, 5, 6>(a, b, c, d, mc);
    turn<1>(a);
    turn<3>(c);
    turn<2>(d);
}

template <int... R>
[[gnu::always_inline]] inline void vector_rounds(Compression& s, std::integer_sequence<int, R...>) {
    uint64_t mc[16];
    for (int i = 0; i < 16; ++i) mc[i] = s.m[i] ^ kVblakeC[i];
    Row a, b, c, d;
    std::memcpy(&a, s.v, sizeof a);
    std::memcpy(&b, s.v + 4, sizeof b);
    std::memcpy(&c, s.v + 8, sizeof c);
    std::memcpy(&d, s.v + 12, sizeof d);
    (vector_round<R>(a, b, c, d, mc), ...);
    std::memcpy(s.v, &a, sizeof a);
    std::memcpy(s.v + 4, &b, sizeof b);
    std::memcpy(s.v + 8, &c, sizeof c);
    std::memcpy(s.v + 12, &d, sizeof d);
}

// With AVX-512VL a rotation is one instruction; with AVX2 alone it is two shifts and an or.
__attribute__((target("avx2,avx512f,avx512vl"))) void rounds_avx512vl(Compression& s) {
    vector_rounds(s, std::make_integer_sequence<int, 16>{});
}

__attribute__((target("avx2"))) void rounds_avx2(Compression& s) {
    vector_rounds(s, std::make_integer_sequence<int, 16>{});
}
#endif

using Rounds = void (*)(Compression&);

bool supported(VblakePath path) {
    switch (path) {
        case VblakePath::scalar:
            return true;
#ifdef BASALT_VBLAKE_VECTOR
        case VblakePath::avx2:
            return __builtin_cpu_supports("avx2");
        case VblakePath::avx512vl:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512vl");
#endif
        default:
            return false;
    }
}

Rounds rounds_for(VblakePath path) {
    if (!supported(path)) return rounds_scalar;
    switch (path) {
#ifdef BASALT_VBLAKE_VECTOR
        case VblakePath::avx512vl:
            return rounds_avx512vl;
        case VblakePath::avx2:
            return rounds_avx2;
#endif
        default:
            return rounds_scalar;
    }
}

Rounds best_rounds() {
    for (VblakePath path : {VblakePath::avx512vl, VblakePath::avx2})
        if (supported(path)) return rounds_for(path);
    return rounds_scalar;
}

void hash_with(Rounds rounds, uint8_t out[VBK_DIGEST_LEN], const uint8_t header[VBK_HEADER_LEN]) {
    Compression s;
    start(s, header);
    rounds(s);
    finish(s, out);
}

}  // namespace

bool vblake_path_available(VblakePath path) { return supported(path); }

void vblake_hash_on(VblakePath path, uint8_t out[VBK_DIGEST_LEN],
                    const uint8_t header[VBK_HEADER_LEN]) {
    hash_with(rounds_for(path), out, header);
}

void vblake_hash(uint8_t out[VBK_DIGEST_LEN], const uint8_t header[VBK_HEADER_LEN]) {
    static const Rounds rounds = best_rounds();
    hash_with(rounds, out, header);
}

int check_nonce_vbk_core(const uint8_t header[VBK_HEADER_LEN], uint32_t nonce,
                         uint8_t reported_diff, uint32_t expected_diff,
                         const uint8_t target[VBK_TARGET_LEN], uint8_t* digest_out) {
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
    if (calc <= 31) {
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
