// One-call BLAKE2b-256 (unkeyed, 32-byte digest) for the cycle checks' keys and hashes.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the 32-byte digest of `in`. Returns 0, or -1 if the hash library failed.
int blake2b(uint8_t out[32], const void* in, size_t in_length);
