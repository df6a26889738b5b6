#include "pow/blake2b.h"

#include <bit>
#include <cstring>
#include <utility>

#include "pow/blake2_sigma.h"
#include "pow/simd.h"

namespace {

using pow_internal::kBlake2Sigma;
using pow_internal::load_le64;
using pow_internal::rotr64;

constexpr uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};
constexpr int kBlockBytes = 128;
constexpr int kRounds = 12;

// One mixing step; the schedule is compile-time, so every call is straight-line code.
template <int R, int J, int A, int B, int C, int D>
inline void G(uint64_t* v, const uint64_t* m) {
    v[A] += v[B] + m[kBlake2Sigma[R][2 * J]];
    v[D] = rotr64(v[D] ^ v[A], 32);
    v[C] += v[D];
    v[B] = rotr64(v[B] ^ v[C], 24);
    v[A] += v[B] + m[kBlake2Sigma[R][2 * J + 1]];
    v[D] = rotr64(v[D] ^ v[A], 16);
    v[C] += v[D];
    v[B] = rotr64(v[B] ^ v[C], 63);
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

// Compresses one 128-byte block; `count` is the number of bytes hashed so far, this block
// included (inputs here are far below 2^64 bytes, so the counter's upper word stays 0).
void compress_scalar(uint64_t h[8], const uint8_t block[kBlockBytes], uint64_t count, bool last) {
    uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le64(block + 8 * i);
    uint64_t v[16];
    std::memcpy(v, h, 8 * sizeof(uint64_t));
    std::memcpy(v + 8, kIv, sizeof kIv);
    v[12] ^= count;
    if (last) v[14] = ~v[14];
    all_rounds(v, m, std::make_integer_sequence<int, kRounds>{});
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

#ifdef BASALT_POW_NEON
// The compression in NEON registers. Each row of the 4x4 state is two vectors of two words
// (a0 = v0 v1, a1 = v2 v3, b0 = v4 v5, ...), so the four column mixes run as two two-lane
// mixes; the diagonal step turns rows b, c and d by one, two and three words first. A 32-bit
// ARM core has 32-bit registers only: the scalar mix spends four instructions on each 64-bit
// rotation and spills the state, a vector rotates in two (or one, for 32).
template <int R>
BASALT_NEON_INLINE uint64x2_t rotr(uint64x2_t x) {
    return vsriq_n_u64(vshlq_n_u64(x, 64 - R), x, R);
}
template <>
BASALT_NEON_INLINE uint64x2_t rotr<32>(uint64x2_t x) {
    return vreinterpretq_u64_u32(vrev64q_u32(vreinterpretq_u32_u64(x)));
}

BASALT_NEON_INLINE uint64x2_t words(const uint64_t* m, int i, int j) {
    return vcombine_u64(vld1_u64(m + i), vld1_u64(m + j));
}

// Two mixes side by side: lane k mixes a[k], b[k], c[k], d[k] with x[k] and y[k].
BASALT_NEON_INLINE void mix2(uint64x2_t& a, uint64x2_t& b, uint64x2_t& c, uint64x2_t& d,
                             uint64x2_t x, uint64x2_t y) {
    a = vaddq_u64(vaddq_u64(a, b), x);
    d = rotr<32>(veorq_u64(d, a));
    c = vaddq_u64(c, d);
    b = rotr<24>(veorq_u64(b, c));
    a = vaddq_u64(vaddq_u64(a, b), y);
    d = rotr<16>(veorq_u64(d, a));
    c = vaddq_u64(c, d);
    b = rotr<63>(veorq_u64(b, c));
}

struct NeonState {
    uint64x2_t a0, a1, b0, b1, c0, c1, d0, d1;
};

template <int R>
BASALT_NEON_INLINE void neon_round(NeonState& v, const uint64_t* m) {
    constexpr const uint8_t* s = kBlake2Sigma[R];
    mix2(v.a0, v.b0, v.c0, v.d0, words(m, s[0], s[2]), words(m, s[1], s[3]));
    mix2(v.a1, v.b1, v.c1, v.d1, words(m, s[4], s[6]), words(m, s[5], s[7]));
    // Diagonals into columns: b by one word, c by two (the halves trade places), d by three.
    uint64x2_t b0 = vextq_u64(v.b0, v.b1, 1), b1 = vextq_u64(v.b1, v.b0, 1);
    uint64x2_t d0 = vextq_u64(v.d1, v.d0, 1), d1 = vextq_u64(v.d0, v.d1, 1);
    mix2(v.a0, b0, v.c1, d0, words(m, s[8], s[10]), words(m, s[9], s[11]));
    mix2(v.a1, b1, v.c0, d1, words(m, s[12], s[14]), words(m, s[13], s[15]));
    v.b0 = vextq_u64(b1, b0, 1);
    v.b1 = vextq_u64(b0, b1, 1);
    v.d0 = vextq_u64(d0, d1, 1);
    v.d1 = vextq_u64(d1, d0, 1);
}

template <int... R>
BASALT_NEON_INLINE void neon_rounds(NeonState& v, const uint64_t* m,
                                    std::integer_sequence<int, R...>) {
    (neon_round<R>(v, m), ...);
}

BASALT_NEON_FN void compress_neon(uint64_t h[8], const uint8_t block[kBlockBytes], uint64_t count,
                                  bool last) {
    uint64_t m[16];
    std::memcpy(m, block, sizeof m);  // the words are little-endian, as the core is
    NeonState v;
    v.a0 = vld1q_u64(h);
    v.a1 = vld1q_u64(h + 2);
    v.b0 = vld1q_u64(h + 4);
    v.b1 = vld1q_u64(h + 6);
    v.c0 = vld1q_u64(kIv);
    v.c1 = vld1q_u64(kIv + 2);
    v.d0 = veorq_u64(vld1q_u64(kIv + 4), vcombine_u64(vcreate_u64(count), vcreate_u64(0)));
    v.d1 =
        veorq_u64(vld1q_u64(kIv + 6), vcombine_u64(vcreate_u64(last ? ~0ull : 0), vcreate_u64(0)));
    neon_rounds(v, m, std::make_integer_sequence<int, kRounds>{});
    vst1q_u64(h, veorq_u64(vld1q_u64(h), veorq_u64(v.a0, v.c0)));
    vst1q_u64(h + 2, veorq_u64(vld1q_u64(h + 2), veorq_u64(v.a1, v.c1)));
    vst1q_u64(h + 4, veorq_u64(vld1q_u64(h + 4), veorq_u64(v.b0, v.d0)));
    vst1q_u64(h + 6, veorq_u64(vld1q_u64(h + 6), veorq_u64(v.b1, v.d1)));
}
#endif

using Compress = void (*)(uint64_t h[8], const uint8_t block[kBlockBytes], uint64_t count,
                          bool last);

Compress best_compress() {
#ifdef BASALT_POW_NEON
    if (pow_internal::have_neon()) return compress_neon;
#endif
    return compress_scalar;
}

void digest_with(Compress compress, uint8_t* out, size_t out_length, const void* in,
                 size_t in_length) {
    const auto* p = static_cast<const uint8_t*>(in);
    uint64_t h[8];
    std::memcpy(h, kIv, sizeof h);
    h[0] ^= 0x01010000ULL ^ out_length;  // no key, fanout 1, depth 1
    size_t done = 0;
    // Every block but the last goes as it is; the last (or an empty input's only block) is
    // zero-padded and flagged.
    while (in_length - done > static_cast<size_t>(kBlockBytes)) {
        compress(h, p + done, done + kBlockBytes, false);
        done += kBlockBytes;
    }
    uint8_t last[kBlockBytes] = {};
    if (in_length > done) std::memcpy(last, p + done, in_length - done);
    compress(h, last, in_length, true);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, h, out_length);  // the digest is the state's bytes, as they lie
    } else {
        for (size_t i = 0; i < out_length; ++i)
            out[i] = static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8)));
    }
}

}  // namespace

void blake2b_digest(uint8_t* out, size_t out_length, const void* in, size_t in_length) {
    static const Compress compress = best_compress();
    digest_with(compress, out, out_length, in, in_length);
}

void blake2b_digest_scalar(uint8_t* out, size_t out_length, const void* in, size_t in_length) {
    digest_with(compress_scalar, out, out_length, in, in_length);
}

int blake2b(uint8_t out[32], const void* in, size_t in_length) {
    blake2b_digest(out, 32, in, in_length);
    return 0;
}

void blake2b_siphash_keys(uint64_t keys[4], const void* in, size_t in_length) {
    uint8_t digest[32];
    blake2b(digest, in, in_length);
    for (int w = 0; w < 4; ++w) keys[w] = load_le64(digest + 8 * w);
}

uint64_t blake2b_cycle_hash(const void* packed, size_t length, uint8_t digest_out[32]) {
    uint8_t digest[32];
    blake2b(digest, packed, length);
    if (digest_out) std::memcpy(digest_out, digest, sizeof digest);
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | digest[i];
    return h;
}
