// The test pool's GRIN29 module against the daemon's own GRIN29 front-end: a golden proof
// of the known-answer vectors, handed to the submission path as a chip's answer, is
// accepted by the pool's own check; broken proofs are rejected with their reasons.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "frontend/grin29.h"
#include "frontend/pipeline.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "tests/e2e/process.h"
#include "tests/pool/pool_fixture.h"

namespace {

using namespace std::chrono_literals;

// The first header-level vector: the pool's first job carries its header.
struct Golden {
    uint64_t nonce = 0;
    std::vector<uint32_t> edges;
};
Golden first_header_golden() {
    Golden g;
    json_t* root = json_load_file(BASALT_VECTORS_DIR "/cuckarood29.json", 0, nullptr);
    std::size_t i;
    json_t* v;
    json_array_foreach(json_object_get(root, "vectors"), i, v) {
        if (!json_object_get(v, "header_hex")) continue;
        g.nonce = std::strtoull(json_string_value(json_object_get(v, "nonce_u64")), nullptr, 0);
        std::size_t k;
        json_t* e;
        json_array_foreach(json_object_get(v, "edges"), k, e) g.edges.push_back(
            static_cast<uint32_t>(std::strtoul(json_string_value(e), nullptr, 0)));
        break;
    }
    json_decref(root);
    return g;
}

class Grin29TestPool : public testing::Test {
protected:
    void SetUp() override {
        reset_pools();
        fe_ = set_frontend_runtime_type(ALGO_GRIN29);
        tp_ = Process::start(
            {BASALT_POOL_BIN, "--algo", "grin29", "--port", "0", "--job-interval", "3600"});
        const std::regex listening(R"(listening on [0-9.]+:(\d+))");
        int port = 0;
        for (int i = 0; i < 100 && !port; ++i) {
            std::smatch m;
            const std::string out = tp_.out();
            if (std::regex_search(out, m, listening))
                port = std::stoi(m[1]);
            else
                std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(port, 0) << tp_.out() << tp_.err();
        pool_ = make_pool("stratum+tcp://127.0.0.1:" + std::to_string(port));
        set_current_pool(pool_);
        set_idle(pool_, false);
        ASSERT_TRUE(stratum_connect(pool_));
        ASSERT_TRUE(stratum_login_grin29(pool_));
        for (int i = 0; i < 5 && !job_id(); ++i) next_line();
        ASSERT_TRUE(job_id());
    }
    void TearDown() override {
        tp_.kill_now(SIGKILL);
        reset_pools();
    }
    std::optional<std::string> job_id() {
        basalt::LockGuard lock(pool_->job_lock);
        return pool_->work.job_id;
    }
    void next_line() {
        std::optional<std::string> line = stratum_recv_line_within(pool_, 3000ms);
        if (line && !stratum_handle_method_grin29(pool_, line->c_str()))
            stratum_handle_response_grin29(line->c_str(), pool_);
    }
    // Submits the answer the way the nonce submit thread does and takes the pool's reply.
    void submit(const Grin29Answer& ans) {
        submit_answer(fe_, &ans, last_);
        next_line();
    }
    // Sends the last submission again past the daemon's own check for shares already sent,
    // as a copy from elsewhere would reach the pool.
    void resend_last() {
        workio_submit_work(fe_, &last_, pool_);
        next_line();
    }
    PoolWork last_;
    FrontendRuntime* fe_ = nullptr;
    Process tp_;
    struct pool* pool_ = nullptr;
};

TEST_F(Grin29TestPool, GoldenProofIsAcceptedAndBrokenOnesRejected) {
    const Golden g = first_header_golden();
    ASSERT_EQ(g.edges.size(), 42u);
    Grin29Answer ans{};
    ans.job_no = std::strtoll(job_id()->c_str(), nullptr, 10);
    ans.nonce = g.nonce;
    ans.sol_len = 42 * 4;
    std::copy(g.edges.begin(), g.edges.end(), ans.edges);
    submit(ans);
    EXPECT_EQ(pool_->accepted, 1);
    resend_last();
    EXPECT_EQ(pool_->rejected, 1);  // the same share again

    Grin29Answer broken = ans;
    broken.nonce += 1;  // the same edges under other keys
    submit(broken);
    broken = ans;
    broken.nonce += 2;
    broken.edges[20] += 2;
    submit(broken);
    EXPECT_EQ(pool_->accepted, 1);
    EXPECT_EQ(pool_->rejected, 3);
    const std::string out = tp_.out();
    EXPECT_NE(out.find("accepted (known answer"), std::string::npos) << out;
    EXPECT_NE(out.find("rejected: Duplicate share"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "rejected: Cycle not found"), 2) << out;
    EXPECT_EQ(out.find("differs from the known answer"), std::string::npos) << out;
}

}  // namespace
