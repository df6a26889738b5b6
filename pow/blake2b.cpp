#include "pow/blake2b.h"

#include <blake2.h>

#include <cstring>

int blake2b(uint8_t out[32], const void* in, size_t in_length) {
    return ::blake2b(out, in, nullptr, 32, in_length, 0) == 0 ? 0 : -1;
}

void blake2b_siphash_keys(uint64_t keys[4], const void* in, size_t in_length) {
    uint8_t digest[32];
    blake2b(digest, in, in_length);
    for (int w = 0; w < 4; ++w) {
        uint64_t k = 0;
        for (int i = 7; i >= 0; --i) k = (k << 8) | digest[8 * w + i];
        keys[w] = k;
    }
}

uint64_t blake2b_cycle_hash(const void* packed, size_t length, uint8_t digest_out[32]) {
    uint8_t digest[32];
    blake2b(digest, packed, length);
    if (digest_out) std::memcpy(digest_out, digest, sizeof digest);
    uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | digest[i];
    return h;
}
