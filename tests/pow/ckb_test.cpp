/*
 * Tests the CKB nonce check in two layers: the judging step alone on hand-made digests, then the
 * full path that hashes a recorded block input with the chip's nonce. The hand-made digests put
 * the zero-bit count and the target comparison exactly on their limits, while the block vectors
 * confirm the digest itself. A flipped nonce bit covers the failing path.
 */
#include "pow/ckb.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "pow/eaglesong.h"
#include "vectors.h"

using namespace powtest;

namespace {

using Digest = std::array<uint8_t, 32>;

// A digest with `zeros` leading zero bits followed by a one bit and 0x55 filler.
Digest digest_with_zeros(unsigned zeros) {
    Digest d;
    d.fill(0x55);
    // For 31, three zero bytes are followed by 0x80 >> 7 = 0x01; for 32, four zero bytes are
    // followed by 0x80. zeros must stay below 256, or the index leaves the array.
    std::memset(d.data(), 0, zeros / 8);
    d[zeros / 8] = static_cast<uint8_t>(0x80u >> (zeros % 8));
    return d;
}

Digest all(uint8_t b) {
    Digest d;
    d.fill(b);
    return d;
}

}  // namespace

TEST(CkbCheck, DecisionTable) {
    const Digest d32 = digest_with_zeros(32);
    const Digest d31 = digest_with_zeros(31);
    Digest just_below = d32;  // the target one below the digest
    // The first byte is the most significant, so lowering the last one from 0x55 to 0x54 is a step
    // of one.
    just_below[31] = 0x54;
    // The rows also fix the order of the tests: with 31 zero bits and a claim of 32, the hardware
    // error wins over the mismatch.
    struct Case {
        const char* what;
        Digest digest;
        uint8_t reported;
        uint32_t expected;
        Digest target;
        int result;
    } cases[] = {
        {"32 zero bits, reported 32, loose target", d32, 32, 32, all(0xFF), CHECK_SHARE},
        {"32 zero bits but the pool expects 33", d32, 32, 33, all(0xFF), CHECK_BELOW_TARGET},
        {"31 zero bits is a hardware error whatever the chip says", d31, 31, 0, all(0xFF),
         CHECK_HW_ERROR},
        {"31 zero bits, chip claims 32", d31, 32, 0, all(0xFF), CHECK_HW_ERROR},
        {"chip reports a different difficulty", d32, 33, 32, all(0xFF), CHECK_DIFF_MISMATCH},
        {"digest equal to the target", d32, 32, 32, d32, CHECK_SHARE},
        {"digest one above the target", d32, 32, 32, just_below, CHECK_BELOW_TARGET},
        {"digest above an all-zero target", d32, 32, 0, all(0x00), CHECK_BELOW_TARGET},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge_nonce_ckb(c.digest.data(), c.reported, c.expected, c.target.data()),
                  c.result)
            << c.what;
    }
}

TEST(CkbCheck, RealMainnetBlocksAreShares) {
    auto root = load_vectors("ckb_pow.json");
    ASSERT_TRUE(root);
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(root.get(), "vectors"), i, v) {
        SCOPED_TRACE(num(v, "block_number"));
        auto input = hex(str(v, "eaglesong_input_hex"));
        auto nonce = hex(str(v, "nonce_field_hex"));
        auto target = hex(str(v, "target_hex"));
        const auto zeros = static_cast<uint8_t>(num(v, "leading_zero_bits"));
        // The work slot's input carries an older nonce: the check must use the chip's.
        auto slot = input;
        std::memset(slot.data() + 32, 0xEE, 16);
        uint8_t digest[32];
        EXPECT_EQ(check_nonce_ckb_core(slot.data(), nonce.data(), zeros,
                                       static_cast<uint32_t>(num(v, "target_leading_zero_bits")),
                                       target.data(), digest),
                  CHECK_SHARE);
        EXPECT_EQ(std::vector<uint8_t>(digest, digest + 32), hex(str(v, "digest_hex")));
        // A claim of one bit more than the digest has must be caught even though the digest meets
        // the target.
        EXPECT_EQ(check_nonce_ckb_core(slot.data(), nonce.data(), zeros + 1, 0, target.data()),
                  CHECK_DIFF_MISMATCH);
        // The digest written by the first call serves as the target here, so this is the equality
        // case on real data.
        EXPECT_EQ(check_nonce_ckb_core(slot.data(), nonce.data(), zeros, 0, digest), CHECK_SHARE);
        EXPECT_EQ(slot[32], 0xEE) << "the slot's input must not be modified";
    }
}

TEST(CkbCheck, WrongNonceIsAHardwareError) {
    auto root = load_vectors("ckb_pow.json");
    ASSERT_TRUE(root);
    json_t* v = json_array_get(json_object_get(root.get(), "vectors"), 0);
    auto input = hex(str(v, "eaglesong_input_hex"));
    auto nonce = hex(str(v, "nonce_field_hex"));
    // One changed input bit gives an unrelated digest, which falls short of the 32 zero bits a
    // working chip must deliver.
    nonce[0] ^= 1;
    const Digest target = all(0xFF);
    EXPECT_EQ(check_nonce_ckb_core(input.data(), nonce.data(), 52, 0, target.data()),
              CHECK_HW_ERROR);
}
