// The test pool's BEAM module over TLS against the daemon's own BEAM front-end: the
// handshake verifies the pool by the test's authority, the login brings a job, and
// solutions get the pool's verdicts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "frontend/beam.h"
#include "frontend/coin_helpers.h"
#include "pool/session.h"
#include "pool/share.h"
#include "pool/tls.h"
#include "tests/e2e/process.h"
#include "tests/pool/pool_fixture.h"
#include "tests/pool/test_ca.h"

namespace {

using namespace std::chrono_literals;

// Runs a real pool process with its own TLS identity for each test. The test thread plays the part
// of the session thread: next_line() reads one line and hands it to the BEAM handlers, so the
// state of pool_ changes only when a test asks for it.
class BeamTestPool : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/basalt-beampool-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // A null issuer makes ca_ sign itself; server_ is signed by ca_ and names localhost, the
        // host that the tests put in the pool URL.
        make_test_identity(ca_, "basalt test CA", nullptr, nullptr);
        make_test_identity(server_, "localhost", &ca_, "DNS:localhost");
        write_test_pem(dir_ + "/ca.pem", ca_.cert);
        write_test_pem(dir_ + "/cert.pem", server_.cert);
        write_test_pem(dir_ + "/key.pem", nullptr, server_.key);
        setenv(kCaFileVariable, (dir_ + "/ca.pem").c_str(), 1);
        reset_pools();
        set_frontend_runtime_type(ALGO_BEAM);
    }
    // pool_ is still null when a test stopped before make_pool(). The disconnect needs the pool,
    // so it comes before reset_pools().
    void TearDown() override {
        if (pool_) stratum_disconnect_ssl(pool_);
        tp_.kill_now(SIGKILL);
        unsetenv(kCaFileVariable);
        reset_pools();
        std::string out;
        run({"/bin/rm", "-rf", dir_}, &out, &out);
    }
    // Port 0 lets the system choose, so the real port is read from the pool's output. Polling 100
    // times with 50 ms between gives the process about 5 s; 0 means it never reported a port.
    int start(std::vector<std::string> extra) {
        std::vector<std::string> args = {
            BASALT_POOL_BIN,  "--algo", "beam",       "--port",           "0",
            "--job-interval", "3600",   "--tls-cert", dir_ + "/cert.pem", "--tls-key",
            dir_ + "/key.pem"};
        args.insert(args.end(), extra.begin(), extra.end());
        tp_ = Process::start(args);
        const std::regex listening(R"(listening on [0-9.]+:(\d+))");
        for (int i = 0; i < 100; ++i) {
            std::smatch m;
            // m points into out, so the text must be a named string that lives as long as m.
            const std::string out = tp_.out();
            if (std::regex_search(out, m, listening)) return std::stoi(m[1]);
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }
    // Returns a copy taken under job_lock, empty until a job has arrived, so callers must not hold
    // the lock themselves.
    std::optional<std::string> job_id() {
        basalt::LockGuard lock(pool_->job_lock);
        return pool_->work.job_id;
    }
    // The next line from the pool, given to the handlers as the session thread would.
    std::string next_line() {
        std::optional<std::string> line = stratum_recv_line_ssl_within(pool_, 3000ms);
        if (!line) return {};
        testing::internal::CaptureStdout();
        // The method handler has the first look; a line it does not take is treated as a reply.
        // What the handlers print is captured and dropped.
        if (!stratum_handle_method_beam(pool_, line->c_str()))
            stratum_handle_response_beam(line->c_str(), pool_);
        testing::internal::GetCapturedStdout();
        return *line;
    }
    // Reads exactly one line after sending, which is taken as the verdict, so the counters are up
    // to date on return. A failed ASSERT here leaves only this helper, not the calling test.
    void submit(PoolWork w) {
        std::string line;
        stratum_prepare_upstream_work_beam(&w, pool_, line);
        ASSERT_TRUE(send_share_line(pool_, line, submission_key(line)));
        ASSERT_FALSE(next_line().empty());
    }
    std::string dir_;
    TestIdentity ca_, server_;
    Process tp_;
    struct pool* pool_ = nullptr;
};

TEST_F(BeamTestPool, SolutionsOverTlsGetVerdictsAndCancelWithdrawsTheJob) {
    const int port = start({"--cancel-after", "2"});
    ASSERT_NE(port, 0);
    pool_ = make_pool("stratum+tcp://localhost:" + std::to_string(port));
    ASSERT_TRUE(stratum_connect_ssl(pool_));
    ASSERT_TRUE(stratum_login_beam(pool_));
    // The login reply and the job are separate lines; at most five are read, and reading stops
    // once a job is set.
    for (int i = 0; i < 5 && !job_id(); ++i) next_line();
    ASSERT_EQ(job_id(), "1");
    PoolWork w;
    {
        basalt::LockGuard lock(pool_->job_lock);
        w = pool_->work;
        EXPECT_EQ(w.job<BeamJob>().target[3], 0x18);
    }
    // The pool checks the form of a solution and does not recompute it, so filler of the right
    // length is enough to be accepted.
    w.extra.assign(kBeamSolutionBytes, 0x42);
    std::memset(w.job<BeamJob>().nonce, 0x17, 8);
    submit(w);
    submit(w);  // the same solution again
    EXPECT_EQ(pool_->accepted, 1);
    EXPECT_EQ(pool_->rejected, 1);
    // After the second share the pool withdraws its job.
    auto cancelled = [&] {
        basalt::LockGuard lock(pool_->job_lock);
        return pool_->work.cancel == 1;
    };
    // cancelled() gives job_lock back before next_line() runs the handlers on the same pool.
    for (int i = 0; i < 5 && !cancelled(); ++i) next_line();
    EXPECT_TRUE(cancelled());
    // The same solution under an unknown job must fail for the job, not as a duplicate, which
    // takes rejected from 1 to 2.
    PoolWork wrong = w;
    wrong.job_id = "77";
    submit(wrong);
    EXPECT_EQ(pool_->rejected, 2);
    const std::string out = tp_.out();
    EXPECT_NE(out.find("accepted (well formed, not recomputed)"), std::string::npos) << out;
    EXPECT_NE(out.find("rejected: Duplicate share"), std::string::npos) << out;
    EXPECT_NE(out.find("rejected: Job not found"), std::string::npos) << out;
}

// The files are replaced before start(), while ca.pem keeps the fixture's authority. The name is
// still localhost, so the signer is the only thing wrong.
TEST_F(BeamTestPool, APoolTheAuthorityDidNotSignIsRefusedBeforeAnyLine) {
    TestIdentity other_ca, stranger;
    make_test_identity(other_ca, "someone else", nullptr, nullptr);
    make_test_identity(stranger, "localhost", &other_ca, "DNS:localhost");
    write_test_pem(dir_ + "/cert.pem", stranger.cert);
    write_test_pem(dir_ + "/key.pem", nullptr, stranger.key);
    const int port = start({});
    ASSERT_NE(port, 0);
    pool_ = make_pool("stratum+tcp://localhost:" + std::to_string(port));
    EXPECT_FALSE(stratum_connect_ssl(pool_));
    // The pool is another process and needs a moment to print its side of the failure.
    std::this_thread::sleep_for(300ms);
    const std::string out = tp_.out();
    EXPECT_NE(out.find("TLS handshake failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("connection 0 opened\nconnection 0 closed"), std::string::npos);
}

TEST_F(BeamTestPool, GarbageBeforeEveryJobLeavesOnlyTheRealJob) {
    const int port = start({"--garbage"});
    ASSERT_NE(port, 0);
    pool_ = make_pool("stratum+tcp://localhost:" + std::to_string(port));
    ASSERT_TRUE(stratum_connect_ssl(pool_));
    // The login reply comes before the garbage; then malformed jobs, an input of 1000 bytes,
    // and the real job.
    ASSERT_TRUE(stratum_login_beam(pool_));
    // The assertion ends the test at the first silent wait of 3 s instead of sitting through
    // twenty of them, 60 s in all.
    for (int i = 0; i < 20 && job_id() != "1"; ++i) ASSERT_FALSE(next_line().empty());
    EXPECT_EQ(job_id(), "1");
    // No malformed line may have marked the real job as withdrawn.
    basalt::LockGuard lock(pool_->job_lock);
    EXPECT_EQ(pool_->work.cancel, 0);
}

}  // namespace
