#include "sim/vblake.h"

namespace basalt::sim {
namespace {

// The published initial state and mixing constants.
constexpr uint64_t kIv[8] = {
    0x4bbf42c1f006ad9dULL, 0x5d11a8c3b5aeb12eULL, 0xa64ab78dc2774652ULL, 0xc67595724658f253ULL,
    0xb8864e79cb891e56ULL, 0x12ed593e29fb41a1ULL, 0xb1da3ab63c60baa8ULL, 0x6d20e50c1f954dedULL,
};
constexpr uint64_t kC[16] = {
    0xa51b6a89d489e800ULL, 0xd35b2e0e0b723800ULL, 0xa47b39a2ae9f9000ULL, 0x0c0efa33e77e6488ULL,
    0x4f452fec309911ebULL, 0x3cfcc66f74e1022cULL, 0x4606ad364dc879ddULL, 0xbba055b53d47c800ULL,
    0x531655d90c59eb1bULL, 0xd1a00ba6dae5b800ULL, 0x2fe452da9632463eULL, 0x98a7b5496226f800ULL,
    0xbafcd004f92ca000ULL, 0x64a39957839525e7ULL, 0xd859e6f081aae000ULL, 0x63d980597b560e6bULL,
};
// BLAKE2b's ten message permutations; rounds 10 to 15 take rows 0 to 5 again.
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};
// The state words each mixing step works on: four columns, then four diagonals.
constexpr uint8_t kSteps[8][4] = {{0, 4, 8, 12},  {1, 5, 9, 13},  {2, 6, 10, 14}, {3, 7, 11, 15},
                                  {0, 5, 10, 15}, {1, 6, 11, 12}, {2, 7, 8, 13},  {3, 4, 9, 14}};

uint64_t rotr(uint64_t x, int r) { return (x >> r) | (x << (64 - r)); }

}  // namespace

void vblake(const uint8_t header[64], uint8_t out[24]) {
    uint64_t m[16] = {};
    for (int i = 0; i < 8; ++i)
        for (int k = 7; k >= 0; --k) m[i] = m[i] << 8 | header[8 * i + k];
    uint64_t h[8];
    for (int i = 0; i < 8; ++i) h[i] = kIv[i];
    h[0] ^= 0x01010018;  // 24-byte digest, no key
    uint64_t v[16];
    for (int i = 0; i < 8; ++i) v[i] = h[i], v[i + 8] = kIv[i];
    v[12] ^= 64;
    v[14] = ~v[14];
    for (int r = 0; r < 16; ++r) {
        const uint8_t* s = kSigma[r % 10];
        for (int j = 0; j < 8; ++j) {
            uint64_t &a = v[kSteps[j][0]], &b = v[kSteps[j][1]], &c = v[kSteps[j][2]],
                     &d = v[kSteps[j][3]];
            const int x = s[2 * j + 1], y = s[2 * j];
            a += b + (m[x] ^ kC[x]);
            d = rotr(d ^ a, 60);
            c += d;
            b = rotr(b ^ c, 43);
            a += b + (m[y] ^ kC[y]);
            d = rotr(d ^ a, 5);
            c += d;
            b = rotr(b ^ c, 18);
            d = ~d;
        }
    }
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
    h[0] ^= h[3] ^ h[6];
    h[1] ^= h[4] ^ h[7];
    h[2] ^= h[5];
    for (int w = 0; w < 3; ++w)
        for (int k = 0; k < 8; ++k) out[8 * w + k] = uint8_t(h[w] >> (8 * k));
}

int vblake_zero_bits(const uint8_t digest[24]) {
    int zeros = 0;
    for (int i = 0; i < 8; ++i) {
        if (digest[i] == 0) {
            zeros += 8;
            continue;
        }
        for (int b = 7; b >= 0 && !(digest[i] >> b & 1); --b) ++zeros;
        break;
    }
    return zeros;
}

}  // namespace basalt::sim
