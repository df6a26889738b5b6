/*
 * Checks the grin29 proof check against known-answer vectors, first through
 * check_nonce_grin29_core and then at the level of its cycle search and hashes. The fixture loads
 * one full header proof from the JSON file before each test, and the tests vary the edges, their
 * order, the byte length and the target around it. The core sorts the cycle into the front of the
 * record it is given, so tests that inspect the record call it directly, while check() works on a
 * copy. The last test does without the fixture and walks the vectors with their listed keys.
 */
#include "pow/grin29.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "vectors.h"

using namespace powtest;

namespace {

// The first header-level proof of the known-answer vectors.
struct Proof {
    std::vector<uint8_t> header;
    uint64_t nonce = 0;
    std::vector<uint32_t> edges;  // ascending
    uint64_t h = 0;
};

// Yields an empty Proof when the file can't be loaded or holds no 42-cycle with a header; the size
// checks in SetUp then stop the test before its body runs.
Proof header_proof() {
    auto root = load_vectors("cuckarood29.json");
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(root.get(), "vectors"), i, v) {
        if (json_object_get(v, "header_hex") && json_is_true(json_object_get(v, "is_42_cycle")))
            return {hex(str(v, "header_hex")), num(v, "nonce_u64"), numbers(v, "edges"),
                    num(v, "H")};
    }
    return {};
}

// Takes its own copy, and the fixed seed gives the same order on each run of a build.
std::vector<uint32_t> shuffled(std::vector<uint32_t> e, unsigned seed) {
    std::mt19937 rng(seed);
    std::shuffle(e.begin(), e.end(), rng);
    return e;
}

int check(const Proof& p, std::vector<uint32_t> record, uint64_t target, unsigned sol_len) {
    return check_nonce_grin29_core(p.header.data(), p.nonce, target, record, sol_len, 0, 0);
}

}  // namespace

class Grin29Check : public ::testing::Test {
protected:
    void SetUp() override {
        p = header_proof();
        ASSERT_EQ(p.edges.size(), 42u);
        ASSERT_EQ(p.header.size(), 246u);
    }
    Proof p;
};

TEST_F(Grin29Check, ProofAgainstTargets) {
    // 168 is 42 edges of 4 bytes, and the all-ones target admits any 64-bit hash.
    EXPECT_EQ(check(p, p.edges, ~0ull, 168), CHECK_SHARE);
    EXPECT_EQ(check(p, p.edges, 0, 168), CHECK_BELOW_TARGET);
    EXPECT_EQ(check(p, p.edges, p.h, 168), CHECK_SHARE) << "H equal to the target is accepted";
    EXPECT_EQ(check(p, p.edges, p.h - 1, 168), CHECK_BELOW_TARGET);
}

TEST_F(Grin29Check, EdgesInAnyOrderAreSortedIntoTheSubmittedProof) {
    std::vector<uint32_t> record = shuffled(p.edges, 1);
    EXPECT_EQ(check_nonce_grin29_core(p.header.data(), p.nonce, ~0ull, record, 168, 0, 0),
              CHECK_SHARE);
    EXPECT_EQ(record, p.edges);
}

TEST_F(Grin29Check, CycleAmongExtraEdgesReplacesTheRecordsFirstEdges) {
    std::mt19937 rng(3);
    // The mask keeps the random fillers within 29 bits, so they count as edge indexes in range
    // rather than failing as too wide.
    std::vector<uint32_t> record = p.edges;
    while (record.size() < GRIN29_MAX_EDGES) record.push_back(rng() & 0x1FFFFFFF);
    record = shuffled(record, 2);
    EXPECT_EQ(check_nonce_grin29_core(p.header.data(), p.nonce, ~0ull, record, 4 * GRIN29_MAX_EDGES,
                                      0, 0),
              CHECK_SHARE);
    EXPECT_EQ(std::vector<uint32_t>(record.begin(), record.begin() + 42), p.edges);
}

TEST_F(Grin29Check, BadRecordsAreHardwareErrors) {
    std::vector<uint32_t> path = p.edges;  // one cycle edge swapped for a stranger
    path[20] ^= 0x1000;
    std::vector<uint32_t> doubled = p.edges;  // 41 distinct edges and a repeat
    doubled[41] = doubled[0];
    std::vector<uint32_t> wide = p.edges;  // an index with bits above the 29 is another edge
    // The low 29 bits stay as they were, so a check that masked the index would see the true proof
    // here and return CHECK_SHARE.
    wide[0] |= 0xE0000000;
    struct Case {
        const char* what;
        std::vector<uint32_t> record;
        unsigned sol_len;
    } cases[] = {
        {"no edges", p.edges, 0},
        {"fewer than 4 bytes", p.edges, 3},
        {"41 of the 42 edges", p.edges, 164},
        {"42 edges forming a path", path, 168},
        {"a duplicate edge", doubled, 168},
        {"all-zero edges", std::vector<uint32_t>(42, 0), 168},
        {"an edge index wider than 29 bits", wide, 168},
    };
    // The all-ones target rules out a rejection by hash, which leaves the record itself as the
    // cause.
    for (const auto& c : cases)
        EXPECT_EQ(check(p, c.record, ~0ull, c.sol_len), CHECK_HW_ERROR) << c.what;
}

TEST_F(Grin29Check, SolutionLengthIsClampedToTheRecord) {
    // 169 bytes hold 42 whole edges; a length beyond the record reads no further than it.
    EXPECT_EQ(check(p, p.edges, ~0ull, 169), CHECK_SHARE);
    // 720 bytes would be 180 edges, but the record holds 42.
    EXPECT_EQ(check(p, p.edges, ~0ull, 720), CHECK_SHARE);
    EXPECT_EQ(check(p, p.edges, ~0ull, 0xFFFF), CHECK_SHARE);
}

TEST_F(Grin29Check, ChainsCheckInParallelWithoutSharedState) {
    std::vector<uint32_t> broken = p.edges;
    broken[5] ^= 2;
    int results[4][2] = {};
    std::vector<std::thread> chains;
    for (int id = 0; id < 4; ++id) {
        // Each thread writes its own row of results, which needs no lock, and the sums are judged
        // after the joins.
        chains.emplace_back([&, id] {
            for (int n = 0; n < 20; ++n) {
                std::vector<uint32_t> good = shuffled(p.edges, static_cast<unsigned>(n));
                results[id][0] +=
                    check_nonce_grin29_core(p.header.data(), p.nonce, ~0ull, good, 168, id, n);
                std::vector<uint32_t> bad = broken;
                results[id][1] +=
                    check_nonce_grin29_core(p.header.data(), p.nonce, ~0ull, bad, 168, id, n);
            }
        });
    }
    for (auto& t : chains) t.join();
    for (auto& r : results) {
        EXPECT_EQ(r[0], 0);
        EXPECT_EQ(r[1], 20 * CHECK_HW_ERROR);
    }
}

TEST(Grin29Vectors, KeyLevelReferenceProofAndItsBrokenTwin) {
    auto root = load_vectors("cuckarood29.json");
    ASSERT_TRUE(root);
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(root.get(), "vectors"), i, v) {
        SCOPED_TRACE(str(v, "name"));
        uint64_t keys[4];
        std::vector<uint64_t> k64;
        size_t j;
        json_t* e;
        json_array_foreach(json_object_get(v, "keys"), j, e)
            k64.push_back(std::stoull(json_string_value(e), nullptr, 16));
        std::copy(k64.begin(), k64.end(), keys);
        json_array_foreach(json_object_get(v, "edge_components"), j, e) {
            const auto edge = static_cast<uint32_t>(num(e, "edge"));
            EXPECT_EQ(sip_node(keys, edge), std::stoull(str(e, "sipblock_hex"), nullptr, 16))
                << edge;
        }
        // The search must bring the shuffled cycle back into ascending order at the front of
        // edges, because the hash below depends on their order in the array.
        std::vector<uint32_t> edges = shuffled(numbers(v, "edges"), 9);
        const bool want = json_is_true(json_object_get(v, "is_42_cycle"));
        int len = -1;
        EXPECT_EQ(grin29_find_cycle(keys, edges, 0, &len), want);
        if (want) {
            EXPECT_EQ(len, 42);
            EXPECT_EQ(grin29_cycle_hash(edges.data()), num(v, "H"));
        }
    }
}
