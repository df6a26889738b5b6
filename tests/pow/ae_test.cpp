/*
 * Runs the AE share check on one recorded 42-edge cycle and on altered copies of it, to pin down
 * when a record is a share, below target or a hardware error. The fixture reloads the proof from
 * the JSON vectors before each test, and its helper takes the record by value, so the core's
 * reordering never reaches the stored proof. Separate tests compare node values with the vectors
 * and check the base64 encoder, which also builds the fixture's slot.
 */
#include "pow/ae.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "vectors.h"

using namespace powtest;

namespace {

struct Proof {
    uint8_t slot[AE_PREIMAGE_LEN] = {};  // the work slot's pre-image, before the chip's nonce
    uint32_t nonce = 0;
    std::vector<uint32_t> edges;  // ascending
    uint64_t h = 0;
};

// Takes the first vector that has cycle edges. Without one the edges stay empty, and the size
// assertion in SetUp ends the test.
Proof full_cycle() {
    Proof p;
    auto root = load_vectors("ae_cuckoo.json");
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(root.get(), "vectors"), i, v) {
        if (!json_object_get(v, "cycle_edges")) continue;
        const auto hash = hex(str(v, "header_hash_hex"));
        const uint64_t nonce = num(v, "nonce_u64");
        // A 32-byte hash becomes 44 characters, so the nonce bytes follow from offset 44.
        base64_encode(reinterpret_cast<char*>(p.slot), hash.data(), hash.size());
        // The 64-bit nonce is split: the upper half goes into the slot, most significant byte
        // first, and the lower half is passed separately as the chip's nonce.
        const auto upper = static_cast<uint32_t>(nonce >> 32);
        p.slot[44] = static_cast<uint8_t>(upper >> 24);
        p.slot[45] = static_cast<uint8_t>(upper >> 16);
        p.slot[46] = static_cast<uint8_t>(upper >> 8);
        p.slot[47] = static_cast<uint8_t>(upper);
        p.nonce = static_cast<uint32_t>(nonce);
        size_t j;
        json_t* e;
        json_array_foreach(json_object_get(v, "cycle_edges"), j, e)
            p.edges.push_back(static_cast<uint32_t>(std::stoul(json_string_value(e), nullptr, 16)));
        p.h = num(v, "H");
        break;
    }
    return p;
}

std::vector<uint32_t> shuffled(std::vector<uint32_t> e, unsigned seed) {
    std::mt19937 rng(seed);
    std::shuffle(e.begin(), e.end(), rng);
    return e;
}

}  // namespace

class AeCheck : public ::testing::Test {
protected:
    void SetUp() override {
        p = full_cycle();
        ASSERT_EQ(p.edges.size(), 42u);
    }
    // sol_len counts bytes, 4 per edge: 168 covers the 42 edges.
    int check(std::vector<uint32_t> record, uint64_t target, unsigned sol_len) {
        return check_nonce_ae_core(p.slot, p.nonce, target, record, sol_len, 0, 0);
    }
    Proof p;
};

TEST_F(AeCheck, ProofAgainstTargets) {
    EXPECT_EQ(check(p.edges, ~0ull, 168), CHECK_SHARE);
    EXPECT_EQ(check(p.edges, p.h, 168), CHECK_SHARE) << "H equal to the target is accepted";
    EXPECT_EQ(check(p.edges, p.h - 1, 168), CHECK_BELOW_TARGET);
    EXPECT_EQ(check(p.edges, 0, 168), CHECK_BELOW_TARGET);
}

TEST_F(AeCheck, CycleAmongMoreEdgesIsSubmittedSortedWithoutDuplicates) {
    std::mt19937 rng(5);
    std::vector<uint32_t> record = p.edges;
    record.push_back(p.edges[7]);  // a repeated cycle edge closes a 2-cycle and is ignored
    while (record.size() < AE_MAX_EDGES) record.push_back(rng() & 0x1FFFFFFF);
    record = shuffled(record, 4);
    ASSERT_EQ(check_nonce_ae_core(p.slot, p.nonce, ~0ull, record, 4 * AE_MAX_EDGES, 0, 0),
              CHECK_SHARE);
    // On success the core leaves the cycle in the first 42 entries in ascending order, whatever
    // order the record had.
    EXPECT_EQ(std::vector<uint32_t>(record.begin(), record.begin() + 42), p.edges);
}

TEST_F(AeCheck, BadRecordsAreHardwareErrors) {
    std::vector<uint32_t> broken = p.edges;
    // One flipped bit names another edge, so the 42 edges no longer close into a cycle.
    broken[11] ^= 0x40;
    std::vector<uint32_t> doubled = p.edges;
    doubled[41] = doubled[40];
    // The length decides how much of the record counts: 164 bytes stop after 41 edges although the
    // vector holds 42.
    struct Case {
        const char* what;
        std::vector<uint32_t> record;
        unsigned sol_len;
    } cases[] = {
        {"no edges", p.edges, 0},
        {"fewer than 4 bytes", p.edges, 3},
        {"41 of the 42 edges", p.edges, 164},
        {"one edge replaced", broken, 168},
        {"a duplicate in place of a cycle edge", doubled, 168},
        {"all-zero edges", std::vector<uint32_t>(42, 0), 168},
        {"all-ones edges", std::vector<uint32_t>(42, 0xFFFFFFFF), 168},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.record, ~0ull, c.sol_len), CHECK_HW_ERROR) << c.what;
}

TEST_F(AeCheck, AnotherChipNonceIsAHardwareError) {
    std::vector<uint32_t> record = p.edges;
    // The nonce is part of the hashed pre-image, so nonce + 1 gives other keys, under which these
    // edges form no cycle.
    EXPECT_EQ(check_nonce_ae_core(p.slot, p.nonce + 1, ~0ull, record, 168, 0, 0), CHECK_HW_ERROR);
}

TEST_F(AeCheck, SolutionLengthIsClampedToTheRecord) {
    // 171 bytes hold 42 whole edges and 3 spare bytes; 0xFFFF bytes would be 16383 edges, far past
    // the 42 stored.
    EXPECT_EQ(check(p.edges, ~0ull, 171), CHECK_SHARE);
    EXPECT_EQ(check(p.edges, ~0ull, 0xFFFF), CHECK_SHARE);
}

TEST(AeNodes, NodeValuesKeepAll29Bits) {
    // The 28-bit form (one more shift right) would give other values, and pools reject
    // cycles found with it.
    auto root = load_vectors("ae_cuckoo.json");
    ASSERT_TRUE(root);
    json_t* v = json_array_get(json_object_get(root.get(), "vectors"), 0);
    uint64_t keys[4];
    ae_keys(keys, hex(str(v, "preimage_hex")).data());
    bool saw_bit_28 = false;
    size_t i;
    json_t* e;
    json_array_foreach(json_object_get(v, "edges"), i, e) {
        const auto nu = static_cast<uint32_t>(num(e, "n_u"));
        EXPECT_EQ(ae_node(keys, nu), num(e, "node_u"));
        EXPECT_EQ(ae_node(keys, nu + 1), num(e, "node_v"));
        saw_bit_28 |= (num(e, "node_u") >> 28) & 1;
    }
    // Guards the test itself: unless some node has bit 28, the top one, set, the vectors could not
    // show that it is kept.
    EXPECT_TRUE(saw_bit_28);
}

TEST(Base64, StandardAlphabetWithPaddingAndNoTerminator) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string(8, '\0'), "AAAAAAAAAAA="},
        {std::string(32, '\0'), std::string(43, 'A') + "="},
    };
    for (const auto& c : cases) {
        char out[64];
        // '#' is outside the base64 alphabet, so finding it at out[n] shows that nothing was
        // written there. The longest case gives 44 characters, which keeps out[n] inside the
        // buffer.
        std::memset(out, '#', sizeof out);
        const size_t n =
            base64_encode(out, reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
        EXPECT_EQ(std::string(out, n), c.out);
        EXPECT_EQ(out[n], '#');
    }
}
