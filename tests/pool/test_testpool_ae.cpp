// The test pool's AE protocol against the daemon's own AE front-end: the job carries a
// full-cycle vector's header hash and extranonce 1, and every share gets its own verdict.
#include <gtest/gtest.h>
#include <jansson.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "frontend/ae.h"
#include "frontend/coin_helpers.h"
#include "pool/session.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "tests/e2e/process.h"
#include "tests/pool/pool_fixture.h"
#include "tests/pool/testpool_child.h"

namespace {

// One solved proof: the nonce it belongs to and the edges that form its cycle.
struct Cycle {
    uint64_t nonce;
    std::vector<uint32_t> edges;
};

// The full 42-cycle vectors, in file order.
std::vector<Cycle> cycles() {
    // Entries not marked as 42-cycles are skipped, so an index into the result is not an index
    // into the file. Numbers are copied out of the JSON tree, which can then be released.
    std::vector<Cycle> out;
    json_t* root = json_load_file(BASALT_VECTORS_DIR "/ae_cuckoo.json", 0, nullptr);
    std::size_t i;
    json_t* v;
    json_array_foreach(json_object_get(root, "vectors"), i, v) {
        if (!json_is_true(json_object_get(v, "is_42_cycle"))) continue;
        // Base 0 lets strtoull take decimal or 0x-prefixed text. The value is unsigned and 64 bits
        // wide, so its upper half survives.
        Cycle c{std::strtoull(json_string_value(json_object_get(v, "nonce_u64")), nullptr, 0), {}};
        std::size_t k;
        json_t* e;
        json_array_foreach(json_object_get(v, "cycle_edges"), k, e) c.edges.push_back(
            static_cast<uint32_t>(std::strtoull(json_string_value(e), nullptr, 0)));
        out.push_back(c);
    }
    json_decref(root);
    return out;
}

// Follows the same course as the other fixtures: select the front-end, log in, read until a job
// arrives, then submit and read the reply on the test's own thread.
class AeTestPool : public testing::Test {
protected:
    void SetUp() override {
        reset_pools();
        set_frontend_runtime_type(ALGO_AE);
        basalt::LockGuard lock(reject_reason_lock);
        reject_reason_map.clear();
        reject_reason_counter = 0;
    }
    void TearDown() override { reset_pools(); }
    void mine_on(TestPool& tp) {
        pool_ = make_pool(tp.url());
        set_idle(pool_, false);
        ASSERT_TRUE(stratum_connect(pool_));
        ASSERT_TRUE(stratum_login_ae(pool_));
        for (int i = 0; i < 50 && !snapshot().job_id; ++i) {
            std::optional<std::string> line =
                stratum_recv_line_within(pool_, std::chrono::milliseconds(2000));
            ASSERT_TRUE(line);
            if (!stratum_handle_method_ae(pool_, line->c_str()))
                stratum_handle_response_ae(line->c_str(), pool_);
        }
        ASSERT_TRUE(snapshot().job_id);
    }
    // Copies the whole work under job_lock. Callers can change the copy, and references into it
    // stay valid while the copy lives, even if a new job comes.
    PoolWork snapshot() {
        basalt::LockGuard lock(pool_->job_lock);
        return pool_->work;
    }
    // Submits the extranonce 2 bytes and edges; returns whether a reply came.
    bool submit(std::vector<uint8_t> en2, const std::vector<uint32_t>& edges,
                const char* job_id = nullptr) {
        // The job id, extranonce and edges are all set on a copy, so a bad share leaves the
        // current job intact for the next one.
        PoolWork w = snapshot();
        if (job_id) w.job_id = job_id;
        w.extra = std::move(en2);
        // No more than kProofSize edges are copied, so an oversized list cannot write past sols.
        std::copy(edges.begin(), edges.begin() + std::min<std::size_t>(edges.size(), kProofSize),
                  w.job<AeJob>().sols);
        std::string line;
        stratum_prepare_upstream_work_ae(&w, pool_, line);
        if (edges.size() < kProofSize) {  // a short solution: drop the missing edges from the line
            // A missing edge is printed as "00000000". With 41 edges the line is cut before the
            // 42nd entry, and "]]}" closes the lists and the object again, so the pool gets valid
            // JSON with a short solution.
            const std::size_t cut = line.find(",\"00000000\"");
            if (cut != std::string::npos) line = line.substr(0, cut) + "]]}";
        }
        EXPECT_TRUE(send_share_line(pool_, line, submission_key(line)));
        std::optional<std::string> reply =
            stratum_recv_line_within(pool_, std::chrono::milliseconds(3000));
        // No reply is a result and not a failure here, because the stalling pool is expected to
        // stay silent. Callers expecting a verdict assert on the return value.
        if (!reply) return false;
        EXPECT_TRUE(stratum_handle_response_ae(reply->c_str(), pool_)) << *reply;
        return true;
    }
    // Puts the highest byte first: 0x77 becomes 00 00 00 77.
    static std::vector<uint8_t> be(uint32_t v) {
        return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    }
    struct pool* pool_ = nullptr;
};

TEST_F(AeTestPool, KnownCycleIsAcceptedAndEveryOtherShareJudgedOnItsOwn) {
    const std::vector<Cycle> known = cycles();
    ASSERT_GE(known.size(), 2u);
    const std::string status = testing::TempDir() + "/testpool_ae_status.json";
    TestPool tp({"--algo", "ae", "--status", status});
    mine_on(tp);
    if (HasFatalFailure()) return;
    const PoolWork w = snapshot();
    EXPECT_EQ(w.extra.size(), 4u);
    EXPECT_EQ(pool_->pool_diff, 1.0);
    const AeJob& job = w.job<AeJob>();
    // Extranonce 1 is the upper half of the nonce, highest byte first, at header bytes 32 to 35:
    // the shifts run 56, 48, 40, 32. For 0x0102030405060708 these bytes would be 01 02 03 04.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(job.data[32 + i], uint8_t(known[0].nonce >> (56 - 8 * i))) << i;

    // The cast keeps the lower 32 bits, which are the miner's half. Together with the pool's
    // extranonce 1 they restore the full nonce the cycle was found for.
    ASSERT_TRUE(submit(be(uint32_t(known[0].nonce)), known[0].edges));
    EXPECT_NE(tp.line("share 1 ").find("accepted (known answer"), std::string::npos);
    ASSERT_TRUE(
        submit(be(uint32_t(known[1].nonce)), known[1].edges));  // the other cycle of the header
    EXPECT_NE(tp.line("share 2 ").find("accepted"), std::string::npos);
    EXPECT_EQ(pool_->accepted, 2);

    std::vector<uint32_t> swapped = known[0].edges;
    // Exchanging two neighbours keeps the set of edges and breaks only their order; the next
    // variant keeps the first 41 edges and alters the last.
    std::swap(swapped[3], swapped[4]);
    std::vector<uint32_t> changed = known[0].edges;
    changed[41] += 1;
    // Apart from the deliberate duplicate, the full-length extranonces differ from row to row, so
    // a share meant to fail for another reason is not taken for a repeat.
    const struct {
        std::vector<uint8_t> en2;
        std::vector<uint32_t> edges;
        const char* job;
        const char* reason;
    } bad[] = {
        {be(uint32_t(known[0].nonce)), known[0].edges, nullptr, "Duplicate share"},
        {be(uint32_t(known[0].nonce) + 1), known[0].edges, nullptr,
         "Invalid solution"},                              // other keys
        {be(0x77), swapped, nullptr, "Invalid solution"},  // not ascending
        {be(0x78), changed, nullptr, "Invalid solution"},
        {be(0x79), std::vector<uint32_t>(known[0].edges.begin(), known[0].edges.begin() + 41),
         nullptr, "Malformed solution"},
        {{0x0e}, known[0].edges, nullptr, "Malformed nonce"},
        {be(0x7a), known[0].edges, "no-such-job", "Job not found"},
    };
    // Two shares were accepted before, so the seven rows are reported as shares 3 to 9, and the
    // final count is 2 + 7 = 9.
    int n = 2;
    for (const auto& b : bad) {
        SCOPED_TRACE(b.reason);
        ASSERT_TRUE(submit(b.en2, b.edges, b.job));
        EXPECT_NE(tp.line("share " + std::to_string(++n) + " ")
                      .find(std::string("rejected: ") + b.reason),
                  std::string::npos);
    }
    EXPECT_EQ(pool_->rejected, 7);
    std::stringstream text;
    text << std::ifstream(status).rdbuf();
    EXPECT_NE(text.str().find("\"algo\":\"ae\",\"connections\":1,\"jobs\":1,\"shares\":9,"
                              "\"accepted\":2,\"rejected\":7,"
                              "\"known_answers\":2,\"mismatches\":0"),
              std::string::npos)
        << text.str();
}

TEST_F(AeTestPool, MisbehavingPool) {
    const std::vector<Cycle> known = cycles();
    {
        // The inner scope ends this pool before the second one starts; mine_on then points pool_
        // at a new pool.
        TestPool tp({"--algo", "ae", "--garbage", "--long-job-id", "--reject", "Bad luck",
                     "--drop-after", "1", "--quiet"});
        mine_on(tp);  // malformed lines and other coins' lines before the job change nothing
        if (HasFatalFailure()) return;
        ASSERT_GE(snapshot().job_id->size(), 64u);
        EXPECT_EQ(pool_->pool_diff, 1.0);
        // The solution is a good one, so the refusal comes from --reject alone.
        ASSERT_TRUE(submit(be(uint32_t(known[0].nonce)), known[0].edges));
        EXPECT_NE(tp.line("share 1 ").find("rejected: Bad luck"), std::string::npos);
        EXPECT_EQ(pool_->rejected, 1);
        EXPECT_FALSE(stratum_recv_line_within(pool_, std::chrono::milliseconds(3000)));  // dropped
        stratum_disconnect(pool_);
    }
    TestPool tp({"--algo", "ae", "--stall-after", "1", "--quiet"});
    mine_on(tp);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(submit(be(uint32_t(known[0].nonce)), known[0].edges));
    // The pool answers one share and then stalls, so this submit sends its line, waits out the 3
    // seconds and returns false.
    EXPECT_FALSE(submit(be(uint32_t(known[1].nonce)), known[1].edges));  // read, never answered
    EXPECT_NE(tp.line("share 1 ").find("accepted"), std::string::npos);
}

TEST(AeTestPoolStart, RefusesAVectorsFileWithoutACycle) {
    std::string err;
    // The CKB file is readable JSON but holds no cycle, and --vectors-only keeps other vectors
    // from filling the gap, so the pool has to refuse to start.
    EXPECT_EQ(run({BASALT_POOL_BIN, "--algo", "ae", "--port", "0", "--vectors-only", "--vectors",
                   BASALT_VECTORS_DIR "/ckb_pow.json"},
                  nullptr, &err, 10),
              1);
    EXPECT_NE(err.find("no AE 42-cycle vector"), std::string::npos) << err;
}

}  // namespace
