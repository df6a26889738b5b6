// The fast paths against the plain versions of reference.h and their portable twins on many
// random inputs: every digest, node and result must be the same bit for bit. The dispatched
// functions take the vector path this processor has (AVX2 on x86-64, NEON on ARM, see
// pow/simd.h); each test names it in its failure messages.
#include <blake2.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pow/ae.h"
#include "pow/blake2b.h"
#include "pow/ckb.h"
#include "pow/eaglesong.h"
#include "pow/grin29.h"
#include "pow/simd.h"
#include "reference.h"

namespace {

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

std::vector<uint8_t> powtest_hex(const char* s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; s[i] && s[i + 1]; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(s + i, 2), nullptr, 16)));
    return out;
}

}  // namespace

TEST(FastPaths, EaglesongSpongeMatchesThePlainSponge) {
    std::mt19937_64 rng(1);
    for (int trial = 0; trial < 300; ++trial) {
        const size_t length = trial < 100 ? static_cast<size_t>(trial) : rng() % 300;
        const size_t out_length = 32 * (1 + rng() % 3);
        const auto in = random_bytes(rng, length);
        const auto delimiter = static_cast<uint8_t>(trial % 3 == 0 ? EAGLESONG_DELIMITER : rng());
        std::vector<uint8_t> fast(out_length), plain(out_length);
        EaglesongSponge(fast.data(), out_length, in.data(), length, delimiter);
        powref::eaglesong_sponge(plain.data(), out_length, in.data(), length, delimiter);
        ASSERT_EQ(fast, plain) << "length " << length << " output " << out_length;

        // From the state after any whole-block prefix, the same digest.
        const size_t blocks = length / 32 ? rng() % (length / 32 + 1) : 0;
        uint32_t state[16];
        EaglesongAbsorbPrefix(state, in.data(), blocks);
        std::vector<uint8_t> split(out_length);
        EaglesongSpongeFrom(state, split.data(), out_length, in.data() + 32 * blocks,
                            length - 32 * blocks, delimiter);
        ASSERT_EQ(split, plain) << "length " << length << " prefix blocks " << blocks;
    }
}

TEST(FastPaths, CkbCheckFromTheMidstateMatchesThePlainCheck) {
    std::mt19937_64 rng(2);
    CkbMidstate mid;
    for (int trial = 0; trial < 500; ++trial) {
        const auto input = random_bytes(rng, CKB_INPUT_LEN);
        const auto nonce = random_bytes(rng, CKB_NONCE_LEN);
        auto target = random_bytes(rng, CKB_TARGET_LEN);
        const auto reported = static_cast<uint8_t>(rng() % 128);
        const auto expected = static_cast<uint32_t>(rng() % 64);
        uint8_t plain_digest[32], core_digest[32], mid_digest[32];
        const int plain = powref::ckb_check(input.data(), nonce.data(), reported, expected,
                                            target.data(), plain_digest);
        EXPECT_EQ(check_nonce_ckb_core(input.data(), nonce.data(), reported, expected,
                                       target.data(), core_digest),
                  plain);
        // The midstate of a pow hash serves every nonce of it: keep one for several trials.
        if (trial % 4 == 0) ckb_midstate(mid, input.data());
        std::vector<uint8_t> shared = input;
        std::memcpy(shared.data(), mid.pow_hash, 32);
        const int plain_shared = powref::ckb_check(shared.data(), nonce.data(), reported, expected,
                                                   target.data(), plain_digest);
        EXPECT_EQ(
            check_nonce_ckb_from(mid, nonce.data(), reported, expected, target.data(), mid_digest),
            plain_shared);
        ASSERT_EQ(0, std::memcmp(mid_digest, plain_digest, 32)) << "trial " << trial;
        // The same digest as the full check on that input.
        check_nonce_ckb_core(shared.data(), nonce.data(), reported, expected, target.data(),
                             core_digest);
        ASSERT_EQ(0, std::memcmp(core_digest, plain_digest, 32)) << "trial " << trial;
    }
}

TEST(FastPaths, Grin29SipNodesMatchTheOneAtATimeBlockHash) {
    SCOPED_TRACE(std::string("vector unit: ") + pow_vector_unit());
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 40; ++trial) {
        const uint64_t keys[4] = {rng(), rng(), rng(), rng()};
        // Any count up to a full record, so the lane tail takes every length.
        const size_t n = trial < 10 ? static_cast<size_t>(trial) : rng() % (GRIN29_MAX_EDGES + 1);
        std::vector<uint32_t> edges(n);
        for (size_t i = 0; i < n; ++i) {
            edges[i] = static_cast<uint32_t>(rng()) & 0x1FFFFFFFu;
            // The first and the last edge of a block take their own branch.
            if (i % 5 == 0) edges[i] |= 63;
            if (i % 7 == 0) edges[i] &= ~63u;
        }
        // The dispatched path (vector lanes where the processor has them) and the scalar one.
        std::vector<uint64_t> fast(n + 1, 0xDEADull), scalar(n + 1, 0xDEADull);
        sip_nodes(keys, edges.data(), n, fast.data());
        sip_nodes_scalar(keys, edges.data(), n, scalar.data());
        for (size_t i = 0; i < n; ++i) {
            const uint64_t plain = powref::grin29_sip_node(keys, edges[i]);
            ASSERT_EQ(fast[i], plain) << "edge " << i << " of " << n;
            ASSERT_EQ(scalar[i], plain) << "edge " << i << " of " << n;
            ASSERT_EQ(sip_node(keys, edges[i]), plain);
        }
        EXPECT_EQ(fast[n], 0xDEADull) << "sip_nodes wrote past n";
        EXPECT_EQ(scalar[n], 0xDEADull) << "sip_nodes_scalar wrote past n";
    }
}

TEST(FastPaths, AeNodesMatchTheOneAtATimeNodes) {
    SCOPED_TRACE(std::string("vector unit: ") + pow_vector_unit());
    std::mt19937_64 rng(6);
    for (int trial = 0; trial < 60; ++trial) {
        const uint64_t keys[4] = {rng(), rng(), rng(), rng()};
        // Odd and even counts up to a full record, so the pair tail takes every length.
        const size_t n = trial < 10 ? static_cast<size_t>(trial) : rng() % (AE_MAX_EDGES + 1);
        std::vector<uint32_t> edges(n);
        for (size_t i = 0; i < n; ++i) {
            edges[i] = static_cast<uint32_t>(rng());
            // Chips report 29-bit edges, but any word must give the numbers 2e and 2e + 1
            // modulo 2^32: edges from 2^31 up wrap.
            if (i % 3 == 0) edges[i] &= 0x1FFFFFFFu;
        }
        std::vector<uint32_t> fast(2 * n + 1, 0xDEADu), scalar(2 * n + 1, 0xDEADu);
        ae_nodes(keys, edges.data(), n, fast.data());
        ae_nodes_scalar(keys, edges.data(), n, scalar.data());
        for (size_t i = 0; i < n; ++i) {
            for (uint32_t side = 0; side < 2; ++side) {
                const uint32_t one = ae_node(keys, 2 * edges[i] + side);
                ASSERT_EQ(fast[2 * i + side], one) << "edge " << i << " of " << n;
                ASSERT_EQ(scalar[2 * i + side], one) << "edge " << i << " of " << n;
            }
        }
        EXPECT_EQ(fast[2 * n], 0xDEADu) << "ae_nodes wrote past n";
        EXPECT_EQ(scalar[2 * n], 0xDEADu) << "ae_nodes_scalar wrote past n";
    }
}

TEST(FastPaths, Grin29CycleHashMatchesTheBitByBitPacking) {
    std::mt19937_64 rng(4);
    for (int trial = 0; trial < 200; ++trial) {
        uint32_t edges[PROOFSIZE];
        // The upper three bits are not part of an edge: random ones must not leak in.
        for (auto& e : edges) e = static_cast<uint32_t>(rng());
        if (trial == 0) std::memset(edges, 0xFF, sizeof edges);
        uint8_t fast_digest[32], plain_digest[32];
        EXPECT_EQ(grin29_cycle_hash(edges, fast_digest),
                  powref::grin29_cycle_hash(edges, plain_digest));
        ASSERT_EQ(0, std::memcmp(fast_digest, plain_digest, 32)) << "trial " << trial;
    }
}

TEST(FastPaths, Blake2bMatchesTheRfcVectorAndTheHashLibrary) {
    SCOPED_TRACE(std::string("vector unit: ") + pow_vector_unit());
    // RFC 7693, appendix A: BLAKE2b-512 of "abc".
    const auto abc = powtest_hex(
        "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
        "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    uint8_t digest[64];
    blake2b_digest(digest, sizeof digest, "abc", 3);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 64), abc);
    blake2b_digest_scalar(digest, sizeof digest, "abc", 3);
    EXPECT_EQ(std::vector<uint8_t>(digest, digest + 64), abc);

    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 400; ++trial) {
        // Every length around the block edges, then random ones.
        const size_t length = trial < 300 ? static_cast<size_t>(trial) : rng() % 2000;
        const size_t out_length = trial % 5 == 0 ? 1 + rng() % 64 : 32;
        const auto in = random_bytes(rng, length);
        uint8_t ours[64], scalar[64], library[64];
        blake2b_digest(ours, out_length, in.data(), length);
        blake2b_digest_scalar(scalar, out_length, in.data(), length);
        ASSERT_EQ(::blake2b(library, in.data(), nullptr, out_length, length, 0), 0);
        ASSERT_EQ(0, std::memcmp(ours, library, out_length))
            << "length " << length << " output " << out_length;
        ASSERT_EQ(0, std::memcmp(scalar, library, out_length))
            << "scalar, length " << length << " output " << out_length;
    }
}
