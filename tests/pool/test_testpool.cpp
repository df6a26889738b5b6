// The test pool against the daemon's own CKB front-end: golden jobs reach the miner with
// the right extranonce, and every share gets the verdict the pool prints and counts.
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "backend/vbk.h"
#include "base/helpers.h"
#include "frontend/ckb.h"
#include "frontend/coin_helpers.h"
#include "frontend/pipeline.h"
#include "frontend/vbk.h"
#include "pool/session.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "pow/check.h"
#include "pow/eaglesong.h"
#include "tests/e2e/process.h"
#include "tests/pool/pool_fixture.h"
#include "tests/pool/testpool_child.h"

namespace {

// The first block of the known-answer vectors: what the first job must carry.
struct Golden {
    // The whole 16-byte nonce: the pool's extranonce1 followed by the miner's extranonce2.
    std::vector<uint8_t> nonce;
};
Golden first_golden() {
    json_t* root = json_load_file(BASALT_VECTORS_DIR "/ckb_pow.json", 0, nullptr);
    Golden g;
    // The string belongs to the JSON tree, so it must be decoded before json_decref releases the
    // tree.
    const char* hex = json_string_value(
        json_object_get(json_array_get(json_object_get(root, "vectors"), 0), "nonce_field_hex"));
    g.nonce.resize(16);
    hex2bin(g.nonce.data(), hex, 16);
    json_decref(root);
    return g;
}

// Runs the daemon's CKB client code against a test pool in a child process. No receiving thread is
// involved: the test itself reads lines and passes them to the handlers, so it decides when a job
// or a verdict takes effect.
class WithTestPool : public testing::Test {
protected:
    void SetUp() override {
        reset_pools();
        set_frontend_runtime_type(ALGO_CKB);
        basalt::LockGuard lock(reject_reason_lock);
        reject_reason_map.clear();
        reject_reason_counter = 0;
    }
    void TearDown() override { reset_pools(); }
    // Logs in and reads lines until the first job has arrived.
    void mine_on(TestPool& tp) {
        pool_ = make_pool(tp.url());
        set_idle(pool_, false);
        ASSERT_TRUE(stratum_connect(pool_));
        ASSERT_TRUE(stratum_login_ckb(pool_));
        // Login replies and notifications share one stream. A line the method handler does not
        // take goes to the response handler, and after 50 lines without a job the wait ends and
        // the assertion below fails.
        for (int i = 0; i < 50 && !job_id(); ++i) {
            std::optional<std::string> line =
                stratum_recv_line_within(pool_, std::chrono::milliseconds(2000));
            ASSERT_TRUE(line);
            if (!stratum_handle_method_ckb(pool_, line->c_str()))
                stratum_handle_response_ckb(line->c_str(), pool_);
        }
        ASSERT_TRUE(job_id());
    }
    // Returns the id by value, so callers can use it after the lock is released.
    std::optional<std::string> job_id() {
        basalt::LockGuard lock(pool_->job_lock);
        return pool_->work.job_id;
    }
    // Submits extranonce2 and hands the pool's reply to the response handler.
    void submit(const std::vector<uint8_t>& en2) {
        // The answer is put into a copy, so the pool's current job stays as it was and the lock is
        // not held while sending and waiting.
        PoolWork w;
        {
            basalt::LockGuard lock(pool_->job_lock);
            w = pool_->work;
        }
        w.extra = en2;
        std::string line;
        stratum_prepare_upstream_work_ckb(&w, pool_, line);
        // The key is derived from the line that is sent, so it belongs to the request id the pool
        // will answer.
        ASSERT_TRUE(send_share_line(pool_, line, submission_key(line)));
        // One line is read and must be the verdict; unlike the VBK fixture below, this one does
        // not step over a job that arrives first.
        std::optional<std::string> reply =
            stratum_recv_line_within(pool_, std::chrono::milliseconds(3000));
        ASSERT_TRUE(reply);
        EXPECT_TRUE(stratum_handle_response_ckb(reply->c_str(), pool_)) << *reply;
    }
    struct pool* pool_ = nullptr;
};

TEST_F(WithTestPool, GoldenShareIsAcceptedAndBadOnesRejectedWithReasons) {
    const std::string status = testing::TempDir() + "/testpool_status.json";
    TestPool tp({"--known-answers", "--status", status});
    mine_on(tp);
    // A failed ASSERT inside mine_on returns from mine_on alone, so the test has to stop itself
    // before it uses a job that never came.
    if (HasFatalFailure()) return;
    const Golden g = first_golden();
    int n1size;
    {
        // The block's nonce has zero bytes before the chips' 5: the counter covers them.
        basalt::LockGuard lock(pool_->job_lock);
        ASSERT_GT(ckb_session(pool_).n2size, 5);
        // The pool fixes the front of the 16 nonce bytes and the miner fills the other n2size.
        // With an extranonce2 of 12 bytes, for example, n1size is 4.
        n1size = 16 - ckb_session(pool_).n2size;
        EXPECT_EQ(std::vector<uint8_t>(pool_->work.job<CkbJob>().nonce,
                                       pool_->work.job<CkbJob>().nonce + n1size),
                  std::vector<uint8_t>(g.nonce.begin(), g.nonce.begin() + n1size));
        EXPECT_EQ(pool_->work.job<CkbJob>().difficulty, 32);
    }
    // The first chain after a clean job carries counter 0, which is the block's nonce.
    PoolWork first;
    {
        basalt::LockGuard lock(pool_->job_lock);
        first = pool_->work;
    }
    pre_push_work_ckb(&first, pool_, true);
    // The chips search the last 5 of 16 bytes, so 11 are set beforehand: extranonce1 and then the
    // counter.
    EXPECT_EQ(std::vector<uint8_t>(first.job<CkbJob>().nonce, first.job<CkbJob>().nonce + 11),
              std::vector<uint8_t>(g.nonce.begin(), g.nonce.begin() + 11));
    // Without the clean flag the counter moves on, so the next chain gets a different prefix and
    // does not repeat the first one's search.
    pre_push_work_ckb(&first, pool_, false);
    EXPECT_NE(std::vector<uint8_t>(first.job<CkbJob>().nonce, first.job<CkbJob>().nonce + 11),
              std::vector<uint8_t>(g.nonce.begin(), g.nonce.begin() + 11));
    // The pool already knows extranonce1, so only the rest of the golden nonce is submitted.
    const std::vector<uint8_t> answer(g.nonce.begin() + n1size, g.nonce.end());
    submit(answer);
    EXPECT_EQ(pool_->accepted, 1);
    // The space after the number keeps "share 1" from matching a longer number such as "share 10".
    EXPECT_NE(tp.line("share 1 ").find("accepted (known answer"), std::string::npos);

    submit(answer);
    EXPECT_NE(tp.line("share 2 ").find("rejected: Duplicate share"), std::string::npos);
    std::vector<uint8_t> wrong = answer;
    // Flipping one bit gives a nonce not sent before, so the share gets past the duplicate check
    // and fails on its hash.
    wrong.back() ^= 1;
    submit(wrong);
    EXPECT_NE(tp.line("share 3 ").find("rejected: Low difficulty share"), std::string::npos);
    // Two bytes cannot fill an extranonce2, which was checked above to be longer than 5.
    submit({1, 2});
    EXPECT_NE(tp.line("share 4 ").find("rejected: Malformed nonce"), std::string::npos);
    EXPECT_EQ(pool_->rejected, 3);
    {
        basalt::LockGuard lock(reject_reason_lock);
        ASSERT_NE(reject_reason_map.get("Low difficulty share"), nullptr);
        EXPECT_EQ(*reject_reason_map.get("Duplicate share"), 1);
    }
    std::stringstream text;
    text << std::ifstream(status).rdbuf();
    // The fields are searched for as one piece of text, so their order and spacing matter as well
    // as their values.
    EXPECT_NE(
        text.str().find(
            "\"shares\":4,\"accepted\":1,\"rejected\":3,\"known_answers\":1,\"mismatches\":0"),
        std::string::npos)
        << text.str();
}

// By default the pool sizes its jobs as a public pool does (extranonce1 4 bytes, extranonce2
// 12) with a share target of 16 bits, and judges every share by its Eaglesong hash.
TEST_F(WithTestPool, PublicPoolSizesAndAShareTargetAboveTheTestTicket) {
    // One round leaves the size to the pool and expects 12 bytes; the other asks for 5. Each round
    // has its own pool process.
    for (const char* en2 : {"", "5"}) {
        std::vector<std::string> args{"--quiet"};
        if (*en2) args = {"--quiet", "--extranonce2", en2};
        TestPool tp(args);
        mine_on(tp);
        if (HasFatalFailure()) return;
        // The hashed input is the 32-byte header hash followed by the 16-byte nonce, 48 bytes in
        // all.
        uint8_t input[48];
        int n2size;
        {
            basalt::LockGuard lock(pool_->job_lock);
            n2size = ckb_session(pool_).n2size;
            EXPECT_EQ(pool_->work.job<CkbJob>().difficulty, 16);
            std::memcpy(input, pool_->work.job<CkbJob>().header_hash, 32);
            std::memcpy(input + 32, pool_->work.job<CkbJob>().nonce, 16 - n2size);
        }
        EXPECT_EQ(n2size, *en2 ? 5 : 12);
        // The first extranonce2 values whose hash has 16 or more leading zero bits, and fewer.
        std::vector<uint8_t> share, low;
        // About one hash in 65536 has 16 leading zero bits, so the search is short enough to run
        // in a test.
        for (uint32_t n = 0; share.empty() || low.empty(); ++n) {
            std::vector<uint8_t> en(size_t(n2size), 0);
            // The counter goes into the last four bytes, highest byte first: n = 258 ends in 00 00
            // 01 02. This needs n2size to be at least 4, and both rounds meet that.
            for (int i = 0; i < 4; ++i) en[size_t(n2size - 1 - i)] = uint8_t(n >> (8 * i));
            // Extranonce2 is the tail of the input: it starts at byte 36 when it has 12 bytes and
            // at byte 43 when it has 5.
            std::memcpy(input + 48 - n2size, en.data(), en.size());
            uint8_t digest[32];
            EaglesongHash(digest, input, sizeof input);
            (leading_zero_bits(digest, 32) >= 16 ? share : low) = en;
        }
        submit(share);
        EXPECT_NE(tp.line("share 1 ").find("accepted (recomputed"), std::string::npos);
        submit(low);
        EXPECT_NE(tp.line("share 2 ").find("rejected: Low difficulty share"), std::string::npos);
        EXPECT_EQ(pool_->accepted, 1);
        // The connection and the pool record are cleared here because the next round logs in to
        // another process on a new URL.
        stratum_disconnect(pool_);
        reset_pools();
    }
}

TEST_F(WithTestPool, MisbehavingPool) {
    TestPool tp(
        {"--garbage", "--long-job-id", "--reject", "Bad luck", "--drop-after", "1", "--quiet"});
    mine_on(tp);  // the garbage before the job changes nothing
    if (HasFatalFailure()) return;
    ASSERT_GE(job_id()->size(), 64u);
    const Golden g = first_golden();
    int n2size;
    {
        basalt::LockGuard lock(pool_->job_lock);
        n2size = ckb_session(pool_).n2size;
    }
    // The last n2size bytes of the golden nonce, which start at 16 - n2size. The verdict must
    // carry the text given with --reject.
    submit(std::vector<uint8_t>(g.nonce.begin() + 16 - n2size, g.nonce.end()));
    EXPECT_NE(tp.line("share 1 ").find("rejected: Bad luck"), std::string::npos);
    EXPECT_EQ(pool_->rejected, 1);
    {
        basalt::LockGuard lock(reject_reason_lock);
        ASSERT_NE(reject_reason_map.get("Bad luck"), nullptr);
    }
    EXPECT_FALSE(stratum_recv_line_within(pool_, std::chrono::milliseconds(3000)));  // dropped
    stratum_disconnect(pool_);
}

// A vectors file the pool cannot serve from stops it before it listens: a non-zero exit
// and one line on stderr naming the file and what is wrong with it.
TEST(TestPoolStart, RefusesAMissingOrMalformedVectorsFile) {
    const std::string dir = testing::TempDir() + "/testpool_vectors";
    const std::string file = dir + "/ckb_pow.json";
    const std::string malformed = "basalt-pool: vectors file " + file + ": malformed: ";
    struct Case {
        const char* text;  // nullptr: no file
        std::string line;  // the whole of stderr, or its start when it ends in ": "
    } cases[] = {
        {nullptr, "basalt-pool: cannot read vectors file " + file + ": No such file or directory"},
        {"{\"vectors\": [", malformed + "line 1: "},
        {"{\"source\": \"x\"}", malformed + "no \"vectors\" list"},
        {"{\"vectors\": [{\"pow_hash_hex\": \"00\", \"nonce_field_hex\": \"00\"}]}",
         malformed + "no CKB vector with pow_hash_hex (32 bytes) and nonce_field_hex (16 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        // Every case starts with an empty directory; otherwise the file of the case before would
        // still be there when a missing one is wanted.
        std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
        if (c.text) std::ofstream(file) << c.text;
        std::string out, err;
        EXPECT_EQ(run({BASALT_POOL_BIN, "--port", "0", "--vectors-dir", dir}, &out, &err, 10), 1);
        EXPECT_EQ(out, "") << "it must not listen";
        ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // check. It serves the case where the JSON parser's own message follows and its wording is
        // not fixed here.
        if (c.line.ends_with(": "))
            EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
        else
            EXPECT_EQ(err, c.line + "\n");
    }
    // A bad extra file is refused the same way, even with good vectors beside it.
    std::string err;
    // The default vectors stay in use here; only the additional file is missing.
    EXPECT_EQ(
        run({BASALT_POOL_BIN, "--port", "0", "--vectors", dir + "/none.json"}, nullptr, &err, 10),
        1);
    EXPECT_EQ(err, "basalt-pool: cannot read vectors file " + dir +
                       "/none.json: No such file or directory\n");
    std::system(("rm -rf '" + dir + "'").c_str());
}

// The same pool speaking VBK to the daemon's VBK front-end.
class VbkWithTestPool : public testing::Test {
protected:
    void SetUp() override {
        reset_pools();
        fe_ = set_frontend_runtime_type(ALGO_VBK);
        basalt::LockGuard lock(reject_reason_lock);
        reject_reason_map.clear();
        reject_reason_counter = 0;
    }
    void TearDown() override { reset_pools(); }
    // Logs in and reads lines until a job with another id than `after` has arrived.
    void mine_on(TestPool& tp) {
        pool_ = make_pool(tp.url());
        set_idle(pool_, false);
        set_current_pool(pool_);
        ASSERT_TRUE(stratum_connect(pool_));
        ASSERT_TRUE(stratum_login_vbk(pool_));
        next_job();
    }
    // Waits for the id to change. Before the first job there is no id, so during login any job
    // ends the wait; later a repeat of the current id does not. Callers must check
    // HasFatalFailure, as the assertions leave only this method.
    void next_job() {
        const std::optional<std::string> before = job_id();
        for (int i = 0; i < 50 && job_id() == before; ++i) {
            std::optional<std::string> line =
                stratum_recv_line_within(pool_, std::chrono::milliseconds(3000));
            ASSERT_TRUE(line);
            if (!stratum_handle_method_vbk(pool_, line->c_str()))
                stratum_handle_response_vbk(line->c_str(), pool_);
        }
        ASSERT_NE(job_id(), before);
    }
    std::optional<std::string> job_id() {
        basalt::LockGuard lock(pool_->job_lock);
        return pool_->work.job_id;
    }
    // The first chain's work of the current job, as the work generator makes it.
    PoolWork first_chain_work() {
        PoolWork w;
        {
            basalt::LockGuard lock(pool_->job_lock);
            w = pool_->work;
        }
        // The copy is completed in place, so the pool's current job is unchanged. Calling this
        // again after a new job gives work for that job.
        pre_push_work_vbk(&w, pool_, true);
        return w;
    }
    // Submits a nonce found on that work and hands the pool's reply to the response handler.
    void submit(const PoolWork& w, uint32_t nonce) {
        // Builds the answer a chip would give: the nonce plus the timestamp and the 16 header
        // bytes from offset 36, which tie it to the work w.
        VbkAnswer ans{};
        ans.pool_no = pool_->pool_no;
        ans.nonce = nonce;
        ans.timestamp = w.job<VbkJob>().timestamp;
        std::memcpy(ans.merkle_root, w.job<VbkJob>().header + 36, 16);
        PoolWork local;
        {
            basalt::LockGuard lock(pool_->job_lock);
            // The copy starts from the pool's current job, not from w, so the job number sent is
            // the one current at this moment. The handler then fills in the answer's part.
            local = pool_->work;
            ASSERT_EQ(nonce_pop_handler_vbk(pool_, &local, &ans, 1), 0);
        }
        std::string line;
        stratum_prepare_upstream_work_vbk(&local, pool_, line);
        ASSERT_TRUE(send_share_line(pool_, line, submission_key(line)));
        // Jobs may come in between: they are taken as the stratum thread takes them.
        for (;;) {
            std::optional<std::string> reply =
                stratum_recv_line_within(pool_, std::chrono::milliseconds(3000));
            ASSERT_TRUE(reply);
            // A notification is handled and the wait goes on; only a reply to a submission ends
            // the loop. Any other reply must still be one the response handler accepts.
            if (stratum_handle_method_vbk(pool_, reply->c_str())) continue;
            EXPECT_TRUE(stratum_handle_response_vbk(reply->c_str(), pool_)) << *reply;
            if (reply->find("\"MINING_SUBMIT_") != std::string::npos) break;
        }
    }
    FrontendRuntime* fe_ = nullptr;
    struct pool* pool_ = nullptr;
};

// The golden header and nonce of vbk_golden.json.
std::vector<uint8_t> vbk_golden_header() {
    json_t* root = json_load_file(BASALT_VECTORS_DIR "/vbk_golden.json", 0, nullptr);
    const char* hex = json_string_value(
        json_object_get(json_array_get(json_object_get(root, "vectors"), 0), "header_hex"));
    std::vector<uint8_t> h(64);
    EXPECT_TRUE(hex2bin(h.data(), hex, 64));
    json_decref(root);
    return h;
}
uint32_t golden_nonce(const std::vector<uint8_t>& h) {
    // The nonce is the last four header bytes, highest byte first: 01 02 03 04 reads as
    // 0x01020304.
    return uint32_t(h[60]) << 24 | uint32_t(h[61]) << 16 | uint32_t(h[62]) << 8 | h[63];
}

TEST_F(VbkWithTestPool, GoldenShareIsAcceptedAndBadOnesRejectedWithReasons) {
    const std::string status = testing::TempDir() + "/testpool_vbk_status.json";
    TestPool tp({"--algo", "vbk", "--known-answers", "--status", status});
    mine_on(tp);
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> golden = vbk_golden_header();
    const PoolWork w = first_chain_work();
    // Only the first 60 bytes are compared, because the last four hold the nonce the chips search
    // for.
    ASSERT_EQ(std::vector<uint8_t>(w.job<VbkJob>().header, w.job<VbkJob>().header + 60),
              std::vector<uint8_t>(golden.begin(), golden.begin() + 60));
    EXPECT_EQ(target_to_diff_vbk(w.job<VbkJob>().target), 32);
    EXPECT_EQ(pool_->next_req_id, 2500000);

    submit(w, golden_nonce(golden));
    EXPECT_EQ(pool_->accepted, 1);
    EXPECT_NE(tp.line("share 1 ").find("accepted (known answer, 33 zero bits)"), std::string::npos);
    submit(w, golden_nonce(golden));
    EXPECT_NE(tp.line("share 2 ").find("rejected: Duplicate share"), std::string::npos);
    submit(w, golden_nonce(golden) ^ 1);
    EXPECT_NE(tp.line("share 3 ").find("rejected: Low difficulty share"), std::string::npos);
    {
        basalt::LockGuard lock(pool_->job_lock);
        // The change is made in the shared job, where submit takes its copy, while w keeps the
        // right header. The golden nonce was sent before, yet the unknown job is the reason given.
        pool_->work.job<VbkJob>().job_no = 999;  // a job the pool never sent
    }
    submit(w, golden_nonce(golden));
    EXPECT_NE(tp.line("share 4 ").find("rejected: Job not found"), std::string::npos);
    EXPECT_EQ(pool_->rejected, 3);
    {
        basalt::LockGuard lock(reject_reason_lock);
        ASSERT_NE(reject_reason_map.get("Low difficulty share"), nullptr);
        EXPECT_EQ(*reject_reason_map.get("Duplicate share"), 1);
    }
    std::stringstream text;
    text << std::ifstream(status).rdbuf();
    EXPECT_NE(text.str().find("\"algo\":\"vbk\""), std::string::npos) << text.str();
    EXPECT_NE(
        text.str().find(
            "\"shares\":4,\"accepted\":1,\"rejected\":3,\"known_answers\":1,\"mismatches\":0"),
        std::string::npos)
        << text.str();
}

TEST_F(VbkWithTestPool, MempoolUpdateBringsOtherWorkWithoutAKnownAnswer) {
    TestPool tp({"--algo", "vbk", "--job-interval", "1", "--quiet"});
    mine_on(tp);
    if (HasFatalFailure()) return;
    // Kept from before the update, so that the old work can be checked against the job that
    // replaces it.
    PoolWork golden_work;
    {
        basalt::LockGuard lock(pool_->job_lock);
        golden_work = pool_->work;
    }
    next_job();  // the mempool update
    if (HasFatalFailure()) return;
    {
        basalt::LockGuard lock(pool_->job_lock);
        EXPECT_EQ(check_job_vbk(&golden_work, pool_), 2);
    }
    const std::vector<uint8_t> golden = vbk_golden_header();
    // The golden nonce solves the golden header only; on the updated work its hash misses the
    // target.
    submit(first_chain_work(), golden_nonce(golden));
    EXPECT_NE(tp.line("share 1 ").find("rejected: Low difficulty share"), std::string::npos);
    next_job();  // the golden job again
    if (HasFatalFailure()) return;
    // The work is made anew because the job has changed back; the same nonce that was just
    // rejected now fits its header.
    submit(first_chain_work(), golden_nonce(golden));
    EXPECT_NE(tp.line("share 2 ").find("accepted (known answer"), std::string::npos);
}

TEST_F(VbkWithTestPool, MisbehavingPoolTimeTooNewDisconnects) {
    // The pool would drop the connection only after the second share. One is sent, so the closed
    // socket at the end is the daemon's doing.
    TestPool tp(
        {"--algo", "vbk", "--garbage", "--reject", "time-too-new", "--drop-after", "2", "--quiet"});
    mine_on(tp);  // the garbage and the other protocol's line before the job change nothing
    if (HasFatalFailure()) return;
    EXPECT_EQ(pool_->accepted + pool_->rejected, 0);  // nor are they counted as shares
    const std::vector<uint8_t> golden = vbk_golden_header();
    submit(first_chain_work(), golden_nonce(golden));
    EXPECT_NE(tp.line("share 1 ").find("rejected: time-too-new"), std::string::npos);
    EXPECT_EQ(pool_->rejected, 1);
    // A socket of -1 means the client holds no connection. Handling the verdict inside submit has
    // already closed it.
    EXPECT_EQ(stratum_sock(pool_), -1);  // the daemon hangs up
}

TEST(TestPoolStart, VbkServesOnlyTheGivenVectorsAndRefusesFilesWithoutHeaders) {
    const std::string dir = testing::TempDir() + "/testpool_vbk_vectors";
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    // The header is valid hex but 2 bytes long instead of 64, so the file parses and still yields
    // no usable vector.
    std::ofstream(dir + "/bad.json") << "{\"vectors\": [{\"header_hex\": \"00ff\"}]}";
    std::string err;
    EXPECT_EQ(run({BASALT_POOL_BIN, "--algo", "vbk", "--port", "0", "--vectors-only", "--vectors",
                   dir + "/bad.json"},
                  nullptr, &err, 10),
              1);
    EXPECT_EQ(err, "basalt-pool: vectors file " + dir +
                       "/bad.json: malformed: no VBK vector with header_hex (64 bytes)\n");
    // With --vectors-only and no file there is nothing to serve, which is reported as a lack of
    // jobs and not as a bad file.
    EXPECT_EQ(
        run({BASALT_POOL_BIN, "--algo", "vbk", "--port", "0", "--vectors-only"}, nullptr, &err, 10),
        1);
    EXPECT_EQ(err, "basalt-pool: no jobs: give --vectors FILE\n");
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
