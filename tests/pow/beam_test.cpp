/*
 * Checks that the Beam check, which takes no input, returns a share, and that packed difficulties
 * unpack exactly.
 */
#include "pow/beam.h"

#include <gtest/gtest.h>

TEST(Beam, EveryAnswerIsAShare) { EXPECT_EQ(check_nonce_beam_core(), CHECK_SHARE); }

// The top byte is the order and the low 24 bits are the fraction: 0x18800000 gives (1 + 0.5) *
// 2^24.
TEST(Beam, PackedDifficulty) {
    struct Case {
        uint32_t packed;
        double value;
    } cases[] = {
        {0x18000000, 16777216.0},      // order 24, mantissa 0: 2^24
        {0x18800000, 1.5 * 16777216},  // half the mantissa range
        {0x01000000, 2.0},
        {0x00000000, 1.0},
        {0x00FFFFFF, 2.0 - 1.0 / 16777216},
        {0xFF000000, 0x1p255},  // the largest order stays finite
    };
    for (const auto& c : cases)
        EXPECT_EQ(beam_unpack_difficulty(c.packed), c.value) << std::hex << c.packed;
}
