// One-call BLAKE2b-256 (unkeyed, 32-byte digest) for the cycle checks' keys and hashes.
// The compression is written out per round like vBlake's; for these short inputs it is
// faster than the hash library's dispatched path (see bench_pow).
#pragma once

#include <cstddef>
#include <cstdint>

// Unkeyed BLAKE2b with an out_length-byte digest (1-64), on the stack, allocating nothing.
// On ARM processors with NEON the compression runs in vector registers (chosen at run time,
// see pow/simd.h); elsewhere the scalar compression, which blake2b_digest_scalar, the
// portable twin, always uses.
void blake2b_digest(uint8_t* out, size_t out_length, const void* in, size_t in_length);
void blake2b_digest_scalar(uint8_t* out, size_t out_length, const void* in, size_t in_length);

// Writes the 32-byte digest of `in`. Returns 0 (kept for callers that test it).
int blake2b(uint8_t out[32], const void* in, size_t in_length);

// The four SipHash keys of the cycle checks: the digest of `in` read as four 64-bit
// words, each least significant byte first.
void blake2b_siphash_keys(uint64_t keys[4], const void* in, size_t in_length);

// The cycle hash of a packed proof: its digest (copied to digest_out when given) with the
// first 8 bytes read most significant first.
uint64_t blake2b_cycle_hash(const void* packed, size_t length, uint8_t digest_out[32]);
