// The GRIN29 proof check (the directed 29-bit Cuckoo variant): block SipHash of the edges,
// a 42-cycle search over the chip's reported edges, the packed cycle hash and the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pow/check.h"

constexpr int GRIN29_HEADER_LEN = 246;  // 238-byte pre-proof-of-work header + 8 nonce bytes
constexpr int PROOFSIZE = 42;
constexpr int GRIN29_MAX_EDGES = 180;   // room in a work slot's reply buffer
constexpr int GRIN29_PACKED_LEN = 153;  // 42 edges x 29 bits

// SipHash keys: copies the header, writes `nonce` into bytes 238-245 most significant byte
// first, and reads BLAKE2b-256 of the 246 bytes as four little-endian 64-bit words.
void grin29_keys(uint64_t keys[4], const uint8_t header[GRIN29_HEADER_LEN], uint64_t nonce);

// Block SipHash (v3 rotation 25) of `edge`'s 64-edge block: out[edge mod 64] XOR out[63],
// or out[63] itself for the last edge of a block. u = low word & 0x0fffffff, v = high word
// & 0x0fffffff, direction = edge & 1.
uint64_t sip_node(const uint64_t keys[4], uint32_t edge);

// sip_node of each of the n edges into out[0..n-1], several edges' blocks side by side: on
// x86-64 processors with AVX2 eight edges at once in vector registers, on ARM processors
// with NEON four (both chosen at run time, see pow/simd.h); elsewhere scalar lanes, which
// sip_nodes_scalar, the portable twin, always uses.
void sip_nodes(const uint64_t keys[4], const uint32_t* edges, size_t n, uint64_t* out);
void sip_nodes_scalar(const uint64_t keys[4], const uint32_t* edges, size_t n, uint64_t* out);

// Searches `edges` (the chip's order) for a 42-cycle with a per-call graph (no shared
// state, no allocation). On success rewrites edges[0..41] with the cycle's edges, ascending,
// and returns true. `cycle_len`, when given, receives 42, or the length of the last traced
// path when there is no cycle. `device_id` only names the chain in the overflow message.
bool grin29_find_cycle(const uint64_t keys[4], std::span<uint32_t> edges, int device_id,
                       int* cycle_len = nullptr);

// H: the first 8 bytes, big-endian, of BLAKE2b-256 over the 42 ascending edges packed 29
// bits each, least significant bit first. `digest_out` gets the 32-byte digest if given.
uint64_t grin29_cycle_hash(const uint32_t edges[PROOFSIZE], uint8_t* digest_out = nullptr);

// The check on plain inputs (what `check_nonce_grin29` reads from the answer and the slot):
//  header     the work slot's 246-byte header (bytes 238-245 are overwritten in a copy)
//  nonce      the answer's 64-bit nonce (native integer)
//  target     the slot's 64-bit pool target (native integer): H <= target is a share
//  edges      the answer's edge words (native integers, the chip's order); on a cycle the
//             first 42 are replaced by the cycle, ascending, which is what gets submitted
//  sol_len    the answer's solution length in bytes: sol_len / 4 edges are used, at most
//             edges.size() and GRIN29_MAX_EDGES
//  device_id, wc  name the chain and the work slot in messages
// Returns CHECK_SHARE, CHECK_BELOW_TARGET or CHECK_HW_ERROR (no 42-cycle).
int check_nonce_grin29_core(const uint8_t header[GRIN29_HEADER_LEN], uint64_t nonce,
                            uint64_t target, std::span<uint32_t> edges, unsigned sol_len,
                            int device_id, int wc);
