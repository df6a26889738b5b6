// What every coin's nonce check returns, and the helpers the checks share.
#pragma once

#include <cstddef>
#include <cstdint>

// Result of a check-nonce operation; the back-end counts result r under counter r of the
// chip that reported the nonce.
enum CheckResult : int {
    CHECK_SHARE = 0,          // meets the pool target: counted and submitted
    CHECK_BELOW_TARGET = 1,   // valid for the chip, below the pool target: counted only
    CHECK_HW_ERROR = 2,       // not a valid proof: a hardware error of the chip
    CHECK_DIFF_MISMATCH = 3,  // the chip's reported difficulty differs from ours
};

// Leading zero bits of `data`: byte 0 first, within a byte bit 7 first (0 .. 8 * length).
unsigned leading_zero_bits(const uint8_t* data, size_t length);
