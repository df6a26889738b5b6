// The AE proof check (Cuckoo Cycle, 29-bit edges, 42-cycles): keys from the base64
// pre-image, SipHash-2-4 node values, the path-following cycle finder, the cycle hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pow/check.h"

constexpr int AE_PREIMAGE_LEN = 80;
constexpr int AE_PROOFSIZE = 42;
constexpr int AE_MAX_EDGES = 180;
constexpr int AE_MAX_PATH = 256;

// Standard-alphabet base64 with '=' padding; writes 4 * ((length + 2) / 3) characters and
// no terminating zero. Returns the number of characters written.
size_t base64_encode(char* out, const uint8_t* in, size_t length);

// Fills in the chip's nonce: `out` = `preimage` with bytes 44-55 replaced by the base64 of
// the 8-byte nonce [chip nonce, least significant byte first][preimage bytes 44-47
// reversed]. The slot's pre-image carries the work's upper nonce word in bytes 44-47, most
// significant byte first; bytes 0-43 are the base64 of the header hash, the rest zero.
void ae_fill_preimage(uint8_t out[AE_PREIMAGE_LEN], const uint8_t preimage[AE_PREIMAGE_LEN],
                      uint32_t chip_nonce);

// k0-k3: BLAKE2b-256 of the 80-byte pre-image as four little-endian 64-bit words.
void ae_keys(uint64_t keys[4], const uint8_t preimage[AE_PREIMAGE_LEN]);

// Cuckoo-form SipHash-2-4 of node number n (v3 rotation 21): h = v0 ^ v1 ^ v2 ^ v3.
uint64_t ae_siphash(const uint64_t keys[4], uint64_t n);

// 29-bit node value: rotl64(h, 17) & 0x1FFFFFFF with h = ae_siphash(keys, n).
// Edge e has U node 2e mod 2^32 and V node 2e + 1 (mod 2^32).
uint32_t ae_node(const uint64_t keys[4], uint32_t n);

// The U and V node values of each of the n edges: nodes[2i] = ae_node(keys, 2 edges[i]),
// nodes[2i + 1] = ae_node(keys, 2 edges[i] + 1). On ARM processors with NEON two edges at
// once in vector registers (chosen at run time, see pow/simd.h); elsewhere scalar lanes,
// which ae_nodes_scalar, the portable twin, always uses.
void ae_nodes(const uint64_t keys[4], const uint32_t* edges, size_t n, uint32_t* nodes);
void ae_nodes_scalar(const uint64_t keys[4], const uint32_t* edges, size_t n, uint32_t* nodes);

// Runs the cycle finder over `edges` (the chip's order) with per-call state. On a 42-cycle
// rewrites edges[0..41] with the collected cycle edges, ascending, and returns true.
// `device_id` only names the chain in messages.
bool ae_find_cycle(const uint64_t keys[4], std::span<uint32_t> edges, int device_id);

// H: first 8 bytes, big-endian, of BLAKE2b-256 over the 42 edges each written as 4 bytes
// most significant first (168 bytes). `digest_out` gets the 32-byte digest if given.
uint64_t ae_cycle_hash(const uint32_t edges[AE_PROOFSIZE], uint8_t* digest_out = nullptr);

// The check on plain inputs (what `check_nonce_ae` reads from the answer and the slot):
//  preimage   the work slot's 80-byte pre-image (see ae_fill_preimage); not modified
//  nonce      the chip's 32-bit nonce (the slot's header word, native integer)
//  target     the slot's 64-bit pool target (native integer): H <= target is a share
//  edges      the answer's edge words (native integers, the chip's order); on a cycle the
//             first 42 are replaced by the cycle, ascending, which is what gets submitted
//  sol_len    the answer's solution length in bytes: sol_len / 4 edges are used, at most
//             edges.size() and AE_MAX_EDGES
//  device_id, wc  name the chain and the work slot in messages
// Returns CHECK_SHARE, CHECK_BELOW_TARGET or CHECK_HW_ERROR (no 42-cycle).
int check_nonce_ae_core(const uint8_t preimage[AE_PREIMAGE_LEN], uint32_t nonce, uint64_t target,
                        std::span<uint32_t> edges, unsigned sol_len, int device_id, int wc);
