/*
 * Checks the Eaglesong hash against stored digests, the unrolled permutation against the plain
 * loop on equal states, and the sponge's output beyond 32 bytes.
 */
#include "pow/eaglesong.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "pow/check.h"
#include "vectors.h"

using namespace powtest;

TEST(Eaglesong, PublishedAndGeneratedVectors) {
    auto root = load_vectors("eaglesong.json");
    ASSERT_TRUE(root);
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(root.get(), "vectors"), i, v) {
        SCOPED_TRACE(str(v, "name"));
        auto in = hex(str(v, "input_hex"));
        uint8_t digest[32];
        EaglesongHash(digest, in.data(), in.size());
        EXPECT_EQ(std::vector<uint8_t>(digest, digest + 32), hex(str(v, "digest_hex")));
        EXPECT_EQ(leading_zero_bits(digest, 32), num(v, "leading_zero_bits"));
    }
}

TEST(Eaglesong, UnrolledPermutationEqualsThePlainRoundLoop) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 64; ++trial) {
        uint32_t a[16], b[16];
        for (auto& w : a) w = static_cast<uint32_t>(rng());
        // Random words would practically never produce the all-zero state, so the first trial
        // forces it.
        if (trial == 0) std::memset(a, 0, sizeof a);
        // Both permutations work in place, so each needs its own copy of the start state.
        std::memcpy(b, a, sizeof a);
        EaglesongPermutation(a);
        EaglesongPermutationPlain(b);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "trial " << trial;
    }
}

TEST(Eaglesong, LongerOutputsSqueezeMoreBlocks) {
    // The first 32 bytes of a longer squeeze are the ordinary digest; the next block differs.
    const uint8_t msg[] = {'a', 'b', 'c'};
    uint8_t one[32], two[64];
    EaglesongHash(one, msg, sizeof msg);
    // 64 bytes take two 32-byte blocks; a sponge that repeated its first block would pass the
    // first comparison and fail the second.
    EaglesongSponge(two, sizeof two, msg, sizeof msg, EAGLESONG_DELIMITER);
    EXPECT_EQ(0, std::memcmp(one, two, 32));
    EXPECT_NE(0, std::memcmp(two, two + 32, 32));
}
