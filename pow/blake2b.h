// One-call BLAKE2b-256 (unkeyed, 32-byte digest) for the cycle checks' keys and hashes.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the 32-byte digest of `in`. Returns 0, or -1 if the hash library failed.
int blake2b(uint8_t out[32], const void* in, size_t in_length);

// The four SipHash keys of the cycle checks: the digest of `in` read as four 64-bit
// words, each least significant byte first.
void blake2b_siphash_keys(uint64_t keys[4], const void* in, size_t in_length);

// The cycle hash of a packed proof: its digest (copied to digest_out when given) with the
// first 8 bytes read most significant first.
uint64_t blake2b_cycle_hash(const void* packed, size_t length, uint8_t digest_out[32]);
