// BEAM and GRIN29 mining on the simulated board against the test pool: BEAM over TLS
// with an authority made by the test, pools whose certificates do not verify, and the
// GRIN29 pipeline from login to chip results.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "process.h"
#include "tests/pool/test_ca.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

long long status_value(const std::string& path, const char* key) {
    json_t* root = json_load_file(path.c_str(), 0, nullptr);
    const long long v =
        root ? static_cast<long long>(json_integer_value(json_object_get(root, key))) : 0;
    json_decref(root);
    return v;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Start-up powers the chains, pauses 8 seconds and sets the chips up before any pool is
// contacted.
constexpr auto kFirstShare = 300s;

class CoinMining : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/basalt-coin-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override {
        daemon_.kill_now(SIGKILL);
        for (Process& p : pools_) p.kill_now(SIGKILL);
        sim_.kill_now(SIGKILL);
        if (HasFailure()) {
            const std::string out = daemon_.out();
            std::fprintf(stderr, "--- kept for inspection: %s\n--- daemon log tail:\n%s\n",
                         dir_.c_str(),
                         out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
        } else {
            fs::remove_all(dir_);
        }
    }

    void start_board(const std::string& algo, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {BASALT_SIM_BIN, "--dir", dir_ + "/sim", "--algo", algo,
                                         "--chains",     "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = Process::start(args);
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ + "/sim/env"); }, 30s)) << sim_.err();
        std::ifstream env(dir_ + "/sim/env");
        const std::regex line(R"(export (\w+)='([^']*)')");
        for (std::string l; std::getline(env, l);) {
            std::smatch m;
            if (std::regex_search(l, m, line)) env_[m[1]] = m[2];
        }
        ASSERT_TRUE(env_.count("BASALT_FPGA_DEV"));
        env_["BASALT_FLASH_LOG"] = dir_ + "/flash.log";
        env_["HOME"] = "/nonexistent";
    }

    // Starts a test pool; its port, 0 when it did not come up.
    int start_pool(const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> args = {BASALT_POOL_BIN, "--port", "0", "--status",
                                         dir_ + "/" + name + ".json"};
        args.insert(args.end(), extra.begin(), extra.end());
        pools_.push_back(Process::start(args));
        Process& p = pools_.back();
        int found = 0;
        const std::regex listening(R"(listening on [0-9.]+:(\d+))");
        wait_for(
            [&] {
                std::smatch m;
                const std::string out = p.out();
                if (std::regex_search(out, m, listening)) found = std::stoi(m[1]);
                return found != 0;
            },
            30s);
        return found;
    }

    // A server certificate and key for the TLS pool called `name`.
    std::vector<std::string> tls_args(const std::string& name, const TestIdentity& id) {
        const std::string cert = write_test_pem(dir_ + "/" + name + "-cert.pem", id.cert);
        const std::string key = write_test_pem(dir_ + "/" + name + "-key.pem", nullptr, id.key);
        return {"--algo", "beam", "--tls-cert", cert, "--tls-key", key};
    }

    void trust(const TestIdentity& ca) {
        env_["BASALT_CA_FILE"] = write_test_pem(dir_ + "/ca.pem", ca.cert);
    }

    void start_daemon(const std::string& algo, const std::vector<std::string>& pool_args) {
        std::vector<std::string> args = {BASALT_E2E_BIN, "--algo", algo, "--no-color",
                                         "-P",       "-D",     "-R", "2"};
        args.insert(args.end(), pool_args.begin(), pool_args.end());
        daemon_ = Process::start(args, env_);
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

    long long status(const std::string& name, const char* key) {
        return status_value(dir_ + "/" + name + ".json", key);
    }

    std::string dir_;
    std::map<std::string, std::string> env_;
    Process sim_, daemon_;
    bool daemon_ended_ = false;
    std::deque<Process> pools_;
};

TEST_F(CoinMining, BeamOverTlsSolutionsAreAcceptedAndACancelStopsThePushes) {
    TestIdentity ca, server;
    make_test_identity(ca, "basalt e2e CA", nullptr, nullptr);
    make_test_identity(server, "localhost", &ca, "DNS:localhost");
    trust(ca);
    start_board("beam", {"--beam-rate", "2"});
    const int port = start_pool(
        "beam", tls_args("beam", server) + std::vector<std::string>{"--cancel-after", "3"});
    ASSERT_NE(port, 0) << pools_.back().err();
    start_daemon("beam", {"-o", "localhost:" + std::to_string(port), "-u", "e2e.key", "-p", "x"});

    ASSERT_TRUE(wait_mining([&] { return status("beam", "accepted") >= 3; }, kFirstShare))
        << "pool verdicts:\n"
        << pools_.back().out();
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
    EXPECT_EQ(count(later, "job pushed after"), count(at_cancel, "job pushed after"));
    EXPECT_GT(count(later, "cancel 1"), count(at_cancel, "cancel 1"));
    EXPECT_EQ(status("beam", "rejected"), 0) << pools_.back().out();
}

TEST_F(CoinMining, BeamPoolsWhoseCertificatesDoNotVerifyAreRefusedAndRetried) {
    TestIdentity ca, self_signed, wrong_host, expired;
    make_test_identity(ca, "basalt e2e CA", nullptr, nullptr);
    make_test_identity(self_signed, "localhost", nullptr, "DNS:localhost");
    make_test_identity(wrong_host, "elsewhere", &ca, "DNS:elsewhere.invalid");
    make_test_identity(expired, "localhost", &ca, "DNS:localhost", -600);
    trust(ca);
    start_board("beam");
    const char* names[] = {"self-signed", "wrong-host", "expired"};
    const TestIdentity* ids[] = {&self_signed, &wrong_host, &expired};
    std::vector<std::string> pool_args;
    for (int i = 0; i < 3; ++i) {
        const int port = start_pool(names[i], tls_args(names[i], *ids[i]));
        ASSERT_NE(port, 0);
        pool_args =
            pool_args + std::vector<std::string>{
                            "-o", "localhost:" + std::to_string(port), "-u", "e2e", "-p", "x"};
    }
    start_daemon("beam", pool_args);

    // Every pool sees its handshake refused at least twice, and never a line.
    for (int i = 0; i < 3; ++i) {
        Process& p = pools_[static_cast<std::size_t>(i)];
        ASSERT_TRUE(
            wait_mining([&] { return count(p.out(), "TLS handshake failed") >= 2; }, kFirstShare))
            << names[i] << ":\n"
            << p.out();
        EXPECT_EQ(status(names[i], "connections"), 0) << names[i];
        EXPECT_EQ(status(names[i], "jobs"), 0) << names[i];
    }
    const std::string log = daemon_.out();
    EXPECT_GE(count(log, "SSL connect, "), 6u);
    EXPECT_NE(log.find("signed certificate"), std::string::npos);
    EXPECT_NE(log.find("hostname mismatch"), std::string::npos);
    EXPECT_NE(log.find("certificate has expired"), std::string::npos);
    EXPECT_EQ(log.find("api_key"), std::string::npos);
    EXPECT_EQ(log.find("Connected with "), std::string::npos);
}

TEST_F(CoinMining, Grin29PipelineFromLoginToResultsWithNoiseCountedAsHardwareErrors) {
    start_board("grin29", {"--bad-rate", "3"});
    const int port = start_pool("grin29", {"--algo", "grin29", "--job-interval", "20"});
    ASSERT_NE(port, 0) << pools_.back().err();
    start_daemon("grin29",
                 {"-o", "127.0.0.1:" + std::to_string(port), "-u", "e2e.grin", "-p", "x"});

    // Login, the template's job, work to the chain, and the chips' three-packet results
    // that carry no cycle: hardware errors, never submitted.
    ASSERT_TRUE(wait_mining([&] { return count(daemon_.out(), "error_nonce") >= 5; }, kFirstShare))
        << "pool:\n"
        << pools_.back().out();
    const std::string log = daemon_.out();
    EXPECT_NE(log.find("\"method\": \"login\", \"params\": {\"login\": \"e2e.grin\""),
              std::string::npos);
    EXPECT_NE(log.find("\"method\": \"getjobtemplate\""), std::string::npos);
    EXPECT_NE(log.find("\"method\":\"getjobtemplate\",\"result\":{\"difficulty\":1"),
              std::string::npos);
    EXPECT_NE(log.find("New job pushed after"), std::string::npos);
    EXPECT_NE(log.find("cycle len ("), std::string::npos);
    EXPECT_EQ(log.find("\"method\":\"submit\""), std::string::npos);
    EXPECT_GE(status("grin29", "connections"), 1);
    EXPECT_GE(status("grin29", "jobs"), 1);
    EXPECT_EQ(status("grin29", "shares"), 0);
}

}  // namespace
