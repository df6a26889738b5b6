/*
 * Checks the vblake hash, the nonce check built on it and the zero-bit count against known-answer
 * vectors and small hand-made inputs. The decision test hashes a header with exactly 32 leading
 * zero bits and then varies the nonce, the reported and expected difficulty and the target one at
 * a time. Other tests pin down where the nonce lands in the 64-byte header, by comparing digests,
 * and that a job header with a blank nonce field is accepted once the nonce is supplied.
 */
#include "pow/vbk.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "vectors.h"

using namespace powtest;

namespace {

struct Header {
    std::vector<uint8_t> bytes;
    uint32_t nonce;
    unsigned zeros;
};

// The testnet header whose digest has exactly 32 leading zero bits.
Header exactly_32() {
    auto root = load_vectors("vblake.json");
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(root.get(), "vectors"), i, v) {
        if (num(v, "leading_zero_bits_first8") == 32)
            return {hex(str(v, "header_hex")), static_cast<uint32_t>(num(v, "nonce_u32")), 32};
    }
    // An empty header here fails the size check of the test that asked for it.
    return {};
}

// No digest exceeds an all-FF target, so tests that use it see the other rules alone.
std::array<uint8_t, VBK_TARGET_LEN> loose() {
    std::array<uint8_t, VBK_TARGET_LEN> t;
    t.fill(0xFF);
    return t;
}

}  // namespace

TEST(Vblake, EveryVectorsDigest) {
    auto root = load_vectors("vblake.json");
    ASSERT_TRUE(root);
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(root.get(), "vectors"), i, v) {
        const auto header = hex(str(v, "header_hex"));
        ASSERT_EQ(header.size(), 64u);
        uint8_t digest[VBK_DIGEST_LEN];
        vblake_hash(digest, header.data());
        EXPECT_EQ(std::vector<uint8_t>(digest, digest + VBK_DIGEST_LEN), hex(str(v, "digest_hex")))
            << str(v, "name");
    }
}

TEST(VbkCheck, DecisionTableOnAHeaderWithExactly32ZeroBits) {
    const Header h = exactly_32();
    ASSERT_EQ(h.bytes.size(), 64u);
    uint8_t digest[VBK_DIGEST_LEN];
    vblake_hash(digest, h.bytes.data());
    std::array<uint8_t, VBK_TARGET_LEN> equal;
    std::memcpy(equal.data(), digest, sizeof digest);
    auto below = equal;  // one below the digest
    // Subtracts one from a big-endian number: a byte that was 0 wraps to 0xFF and the borrow moves
    // left, so an ending of 05 00 becomes 04 FF and the loop stops at the 05.
    for (int i = VBK_TARGET_LEN - 1; i >= 0 && below[i]-- == 0; --i) {
    }

    struct Case {
        const char* what;
        uint32_t nonce;
        uint8_t reported;
        uint32_t expected;
        std::array<uint8_t, VBK_TARGET_LEN> target;
        int result;
    } cases[] = {
        {"32 zero bits, reported 32", h.nonce, 32, 32, loose(), CHECK_SHARE},
        {"reported difficulty differs", h.nonce, 33, 32, loose(), CHECK_DIFF_MISMATCH},
        {"below the expected difficulty", h.nonce, 32, 33, loose(), CHECK_BELOW_TARGET},
        {"digest equal to the target", h.nonce, 32, 32, equal, CHECK_SHARE},
        {"digest above the target", h.nonce, 32, 32, below, CHECK_BELOW_TARGET},
        {"another nonce is a hardware error", h.nonce ^ 1, 32, 32, loose(), CHECK_HW_ERROR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            check_nonce_vbk_core(h.bytes.data(), c.nonce, c.reported, c.expected, c.target.data()),
            c.result)
            << c.what;
    }
}

TEST(VbkCheck, NonceGoesIntoTheLastFourHeaderBytesMostSignificantFirst) {
    uint8_t header[64];
    // Multiplying by 7, an odd number, keeps all 64 bytes distinct even after the cut to 8 bits,
    // so a shifted or swapped header can't look the same.
    for (int i = 0; i < 64; ++i) header[i] = static_cast<uint8_t>(i * 7);
    uint8_t expected_block[64];
    std::memcpy(expected_block, header, 64);
    expected_block[60] = 0x01;
    expected_block[61] = 0x02;
    expected_block[62] = 0x03;
    expected_block[63] = 0x04;
    uint8_t want[VBK_DIGEST_LEN], got[VBK_DIGEST_LEN];
    vblake_hash(want, expected_block);
    const auto target = loose();
    // The verdict is ignored; the digest has to be written whatever the check decides.
    check_nonce_vbk_core(header, 0x01020304, 0, 0, target.data(), got);
    EXPECT_EQ(0, std::memcmp(want, got, sizeof got));
}

TEST(VbkCheck, GoldenShareBuiltFromTheJobIsAccepted) {
    auto root = load_vectors("vbk_golden.json");
    ASSERT_TRUE(root);
    json_t* v = json_array_get(json_object_get(root.get(), "vectors"), 0);
    auto header = hex(str(v, "header_hex"));
    std::memset(header.data() + 60, 0, 4);  // the slot holds the header before the nonce
    const auto target = loose();
    EXPECT_EQ(check_nonce_vbk_core(header.data(), static_cast<uint32_t>(num(v, "nonce_u32")),
                                   static_cast<uint8_t>(num(v, "leading_zero_bits_first8")), 32,
                                   target.data()),
              CHECK_SHARE);
}

// {0x00, 0x01} counts 8 bits from the first byte and 7 from the second, 15 in all; 0x1F is
// 00011111 and gives 3.
TEST(LeadingZeroBits, CountsFromByteZeroBitSeven) {
    const uint8_t zeros[8] = {};
    const uint8_t b1[] = {0x80};
    const uint8_t b2[] = {0x00, 0x01};
    const uint8_t b3[] = {0x1F, 0x00};
    EXPECT_EQ(leading_zero_bits(zeros, 8), 64u);
    EXPECT_EQ(leading_zero_bits(b1, 1), 0u);
    EXPECT_EQ(leading_zero_bits(b2, 2), 15u);
    EXPECT_EQ(leading_zero_bits(b3, 2), 3u);
}
