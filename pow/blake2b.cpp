#include "pow/blake2b.h"

#include <cstring>
#include <utility>

#include "pow/blake2_sigma.h"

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
void compress(uint64_t h[8], const uint8_t block[kBlockBytes], uint64_t count, bool last) {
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

}  // namespace

void blake2b_digest(uint8_t* out, size_t out_length, const void* in, size_t in_length) {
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
    for (size_t i = 0; i < out_length; ++i)
        out[i] = static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8)));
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
