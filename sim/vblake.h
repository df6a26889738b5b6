// vBlake, the vbk proof-of-work hash, as the simulated vbk chips search with it: a
// BLAKE2b-like compression of one 64-byte header to a 24-byte digest.
#pragma once

#include <cstdint>

namespace basalt::sim {

// The 24-byte digest of a 64-byte header.
void vblake(const uint8_t header[64], uint8_t out[24]);

// Leading zero bits of the digest's first 8 bytes (0 .. 64), as the chips count them.
int vblake_zero_bits(const uint8_t digest[24]);

}  // namespace basalt::sim
