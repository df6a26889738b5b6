// vBlake, the VeriBlock proof-of-work hash, and the VBK nonce check.
#pragma once

#include <cstdint>

#include "pow/check.h"

constexpr int VBK_HEADER_LEN = 64;
constexpr int VBK_DIGEST_LEN = 24;
constexpr int VBK_TARGET_LEN = 24;
// The chips report only hashes with at least this many leading zero bits.
constexpr unsigned VBK_TICKET_MASK = 32;

// The 24-byte vBlake digest of one 64-byte header (state on the stack, no allocation).
void vblake_hash(uint8_t out[VBK_DIGEST_LEN], const uint8_t header[VBK_HEADER_LEN]);

// The check on plain inputs (what `check_nonce_vbk` reads from the answer and the slot):
//  header         the work slot's 64-byte header; only bytes 0-59 are read
//  nonce          the chip's 32-bit nonce (answer bytes 24-27, native order); it is
//                 written into header bytes 60-63 most significant byte first
//  reported_diff  the leading zero bits the chip reported (answer byte 28)
//  expected_diff  the slot's expected difficulty
//  target         the slot's 24-byte pool target: six 32-bit words, each big-endian,
//                 word 0 the most significant (so byte 0 is the most significant byte)
//  ticket         the leading zero bits below which a nonce is a hardware error: the chips'
//                 32, or a simulated board's test ticket
// Returns CHECK_SHARE, CHECK_BELOW_TARGET, CHECK_HW_ERROR (fewer than `ticket` leading zero
// bits in the first 8 digest bytes) or CHECK_DIFF_MISMATCH. Allocates nothing.
// `digest_out`, when not null, receives the 24-byte digest.
int check_nonce_vbk_core(const uint8_t header[VBK_HEADER_LEN], uint32_t nonce,
                         uint8_t reported_diff, uint32_t expected_diff,
                         const uint8_t target[VBK_TARGET_LEN], uint8_t* digest_out = nullptr,
                         unsigned ticket = VBK_TICKET_MASK);
