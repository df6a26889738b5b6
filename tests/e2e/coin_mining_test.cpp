// BEAM and GRIN29 mining on the simulated board against the test pool: BEAM over TLS
// with an authority made by the test, pools whose certificates do not verify, and the
// GRIN29 pipeline from login to chip results.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "board.h"
#include "tests/pool/test_ca.h"

using namespace std::chrono_literals;

namespace {

class CoinMining : public ::testing::Test {
protected:
    void TearDown() override { board_.finish(HasFailure()); }

    // A server certificate and key for the TLS pool called `name`.
    std::vector<std::string> tls_args(const std::string& name, const TestIdentity& id) {
        const std::string dir = board_.dir();
        const std::string cert = write_test_pem(dir + "/" + name + "-cert.pem", id.cert);
        const std::string key = write_test_pem(dir + "/" + name + "-key.pem", nullptr, id.key);
        return {"--algo", "beam", "--tls-cert", cert, "--tls-key", key};
    }

    void trust(const TestIdentity& ca) {
        board_.env["BASALT_CA_FILE"] = write_test_pem(board_.dir() + "/ca.pem", ca.cert);
    }

    void start_daemon(const std::vector<std::string>& pool_args) {
        board_.start_daemon(BASALT_E2E_BIN,
                            std::vector<std::string>{"-P", "-D", "-R", "2"} + pool_args);
    }

    // Waits for `done` while the daemon runs; a daemon that ended (another engineer's
    // daemon on this machine makes it refuse to start) ends the wait at once.
    bool wait_mining(const std::function<bool()>& done, std::chrono::seconds timeout) {
        return wait_for(
                   [&] {
                       int st = 0;
                       if (!daemon_ended_ && waitpid(daemon_.pid, &st, WNOHANG) == daemon_.pid)
                           daemon_ended_ = true;
                       return daemon_ended_ || done();
                   },
                   timeout) &&
               !daemon_ended_;
    }

    PoolCounters status(const std::string& name) { return board_.counters(name); }

    Board board_{"coin"};
    Process& daemon_ = board_.daemon;
    bool daemon_ended_ = false;
};

TEST_F(CoinMining, BeamOverTlsSolutionsAreAcceptedAndACancelStopsThePushes) {
    TestIdentity ca, server;
    make_test_identity(ca, "basalt e2e CA", nullptr, nullptr);
    make_test_identity(server, "localhost", &ca, "DNS:localhost");
    trust(ca);
    ASSERT_TRUE(board_.start("beam", 1, {"--beam-rate", "2"}));
    const int port = board_.start_pool(
        "beam", tls_args("beam", server) + std::vector<std::string>{"--cancel-after", "3"});
    ASSERT_NE(port, 0) << board_.pool("beam").err();
    start_daemon(pool_options(port, "e2e.key", "localhost"));

    ASSERT_TRUE(wait_mining([&] { return status("beam").accepted >= 3; }, kFirstShare))
        << "pool verdicts:\n"
        << board_.pool("beam").out();
    const std::string log_at_third = daemon_.out();
    EXPECT_NE(log_at_third.find("Connected with "), std::string::npos);
    EXPECT_NE(
        log_at_third.find(
            "{\"method\":\"login\",\"api_key\":\"e2e.key\",\"id\":\"login\",\"jsonrpc\":\"2.0\"}"),
        std::string::npos);
    EXPECT_NE(log_at_third.find("\"method\":\"solution\",\"id\":\"1\""), std::string::npos);
    EXPECT_NE(log_at_third.find("New job pushed after"), std::string::npos);

    // The pool cancels job 1 after the third share and sends no other: the generator
    // pushes nothing more.
    ASSERT_TRUE(wait_for([&] { return daemon_.out().find("cancel 1") != std::string::npos; }, 60s));
    std::this_thread::sleep_for(1s);
    const std::string at_cancel = daemon_.out();
    std::this_thread::sleep_for(8s);
    const std::string later = daemon_.out();
    EXPECT_EQ(occurrences(later, "job pushed after"), occurrences(at_cancel, "job pushed after"));
    EXPECT_GT(occurrences(later, "cancel 1"), occurrences(at_cancel, "cancel 1"));
    EXPECT_EQ(status("beam").rejected, 0) << board_.pool("beam").out();
}

TEST_F(CoinMining, BeamPoolsWhoseCertificatesDoNotVerifyAreRefusedAndRetried) {
    TestIdentity ca, self_signed, wrong_host, expired;
    make_test_identity(ca, "basalt e2e CA", nullptr, nullptr);
    make_test_identity(self_signed, "localhost", nullptr, "DNS:localhost");
    make_test_identity(wrong_host, "elsewhere", &ca, "DNS:elsewhere.invalid");
    make_test_identity(expired, "localhost", &ca, "DNS:localhost", -600);
    trust(ca);
    ASSERT_TRUE(board_.start("beam", 1));
    const char* names[] = {"self-signed", "wrong-host", "expired"};
    const TestIdentity* ids[] = {&self_signed, &wrong_host, &expired};
    std::vector<std::string> pool_args;
    for (int i = 0; i < 3; ++i) {
        const int port = board_.start_pool(names[i], tls_args(names[i], *ids[i]));
        ASSERT_NE(port, 0);
        pool_args = pool_args + pool_options(port, "e2e", "localhost");
    }
    start_daemon(pool_args);

    // Every pool sees its handshake refused at least twice, and never a line.
    for (int i = 0; i < 3; ++i) {
        Process& p = board_.pool(names[i]);
        ASSERT_TRUE(wait_mining([&] { return occurrences(p.out(), "TLS handshake failed") >= 2; },
                                kFirstShare))
            << names[i] << ":\n"
            << p.out();
        EXPECT_EQ(status(names[i]).connections, 0) << names[i];
        EXPECT_EQ(status(names[i]).jobs, 0) << names[i];
    }
    // The daemon logs a refusal once it has sent the pool its alert.
    std::string log;
    EXPECT_TRUE(wait_for(
        [&] {
            log = daemon_.out();
            return occurrences(log, "SSL connect, ") >= 6 &&
                   log.find("signed certificate") != std::string::npos &&
                   log.find("hostname mismatch") != std::string::npos &&
                   log.find("certificate has expired") != std::string::npos;
        },
        60s))
        << log;
    EXPECT_EQ(log.find("api_key"), std::string::npos);
    EXPECT_EQ(log.find("Connected with "), std::string::npos);
}

// The simulated grin29 chips send known answers only, at no chip's rate: a board that finds
// no cycle is healthy, its rate "simulated: not measured", no chip marked.
TEST_F(CoinMining, Grin29PipelineFromLoginToResultsWithNoiseCountedAsHardwareErrors) {
    ASSERT_TRUE(board_.start("grin29", 1, {"--bad-rate", "3"}));
    const int port = board_.start_pool("grin29", {"--algo", "grin29", "--job-interval", "20"});
    ASSERT_NE(port, 0) << board_.pool("grin29").err();
    start_daemon(std::vector<std::string>{"--web-listen", "127.0.0.1:0"} +
                 pool_options(port, "e2e.grin"));

    // Login, the template's job, work to the chain, and the chips' three-packet results
    // that carry no cycle: hardware errors, never submitted.
    ASSERT_TRUE(
        wait_mining([&] { return occurrences(daemon_.out(), "error_nonce") >= 5; }, kFirstShare))
        << "pool:\n"
        << board_.pool("grin29").out();
    const std::string log = daemon_.out();
    EXPECT_NE(log.find("\"method\": \"login\", \"params\": {\"login\": \"e2e.grin\""),
              std::string::npos);
    EXPECT_NE(log.find("\"method\": \"getjobtemplate\""), std::string::npos);
    EXPECT_NE(log.find("\"method\":\"getjobtemplate\",\"result\":{\"difficulty\":1"),
              std::string::npos);
    EXPECT_NE(log.find("New job pushed after"), std::string::npos);
    EXPECT_NE(log.find("cycle len ("), std::string::npos);
    EXPECT_EQ(log.find("\"method\":\"submit\""), std::string::npos);
    EXPECT_GE(status("grin29").connections, 1);
    EXPECT_GE(status("grin29").jobs, 1);
    EXPECT_EQ(status("grin29").shares, 0);
    EXPECT_NE(log.find("simulated board: known answers only, rate not measured"),
              std::string::npos);
    // Mined long enough for the chip test and the no-nonce reason: neither judges.
    EXPECT_TRUE(healthy_with_rate_not_measured(web_port_of(daemon_.out()), kMinedForTheChipTest,
                                               kFirstShare));
}

}  // namespace
