// The CKB nonce check: one Eaglesong hash of the work's 48-byte input with the chip's
// nonce, judged against the chip's reported difficulty and the pool target.
#pragma once

#include <cstdint>

#include "pow/check.h"

// The chips report only hashes with at least this many leading zero bits.
constexpr unsigned TICKET_MASK_CKB = 32;

constexpr int CKB_INPUT_LEN = 48;  // 32-byte pow hash, then the 16-byte nonce field
constexpr int CKB_NONCE_LEN = 16;
constexpr int CKB_TARGET_LEN = 32;

// The check on plain inputs (what `check_nonce_ckb` reads from the answer and the slot):
//  input          the work slot's 48-byte Eaglesong input (bytes 0-31 the pool's pow hash,
//                 bytes 32-47 the nonce field); not modified
//  nonce          the 16-byte nonce of the answer record (answer bytes 48-63), which replaces
//                 input bytes 32-47 unchanged: the 128-bit nonce least significant byte first
//  reported_diff  the leading zero bits the chip reported (answer byte 64)
//  expected_diff  the slot's expected difficulty (leading zero bits of the pool target)
//  target         the slot's 32-byte pool target, big-endian (byte 0 most significant)
//  ticket         the leading zero bits below which a nonce is a hardware error: the chips'
//                 TICKET_MASK_CKB, or a simulated board's test ticket
// Returns CHECK_SHARE, CHECK_BELOW_TARGET, CHECK_HW_ERROR or CHECK_DIFF_MISMATCH; the
// debug messages are formatted only at debug log level. Allocates nothing.
// `digest_out`, when not null, receives the 32-byte Eaglesong digest.
int check_nonce_ckb_core(const uint8_t input[CKB_INPUT_LEN], const uint8_t nonce[CKB_NONCE_LEN],
                         uint8_t reported_diff, uint32_t expected_diff,
                         const uint8_t target[CKB_TARGET_LEN], uint8_t* digest_out = nullptr,
                         unsigned ticket = TICKET_MASK_CKB);

// The Eaglesong state after the first input block, the work's 32-byte pow hash: every
// nonce of a work shares it, so a check from it runs one permutation instead of two.
struct CkbMidstate {
    uint8_t pow_hash[32];
    uint32_t state[16];
};

// Fills `mid` for the pow hash (input bytes 0-31).
void ckb_midstate(CkbMidstate& mid, const uint8_t pow_hash[32]);

// check_nonce_ckb_core on an input whose first 32 bytes are mid.pow_hash: same results,
// same messages, same digest.
int check_nonce_ckb_from(const CkbMidstate& mid, const uint8_t nonce[CKB_NONCE_LEN],
                         uint8_t reported_diff, uint32_t expected_diff,
                         const uint8_t target[CKB_TARGET_LEN], uint8_t* digest_out = nullptr,
                         unsigned ticket = TICKET_MASK_CKB);

// The decision alone, on a computed 32-byte Eaglesong digest (same inputs and results).
int judge_nonce_ckb(const uint8_t digest[32], uint8_t reported_diff, uint32_t expected_diff,
                    const uint8_t target[CKB_TARGET_LEN], unsigned ticket = TICKET_MASK_CKB);
