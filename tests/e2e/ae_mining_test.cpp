// The daemon mining ae on the simulated board against the test pool in AE mode: the
// chip reports a known cycle in numbered packets, the daemon checks it and submits its 42
// sorted edges, and the pool judges the share on its own. Noise results from the board
// are hardware errors and never reach the pool.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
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

class AeMining : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/basalt-ae-mining-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (Process* p : {&daemon_, &pool_, &sim_}) p->kill_now(SIGKILL);
        if (HasFailure()) {
            const std::string log = daemon_.out();
            std::fprintf(stderr, "--- kept for inspection: %s\n--- daemon log tail:\n%s\n",
                         dir_.c_str(),
                         log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
        } else {
            fs::remove_all(dir_);
        }
    }
    std::string dir_;
    std::map<std::string, std::string> env_;
    Process sim_, pool_, daemon_;
};

// Start-up powers the chain, pauses 8 seconds, detects the baud and sets up the chips
// before the pool is contacted; the first clean job after that brings the cycle.
constexpr auto kFirstShare = 300s;

}  // namespace

TEST_F(AeMining, KnownCycleIsSubmittedAndAcceptedNoiseIsNeverSent) {
    sim_ = Process::start({BASALT_SIM_BIN, "--dir", dir_ + "/sim", "--algo", "ae", "--chains", "1",
                           "--bad-rate", "2"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ + "/sim/env"); }, 30s)) << sim_.err();
    std::ifstream env(dir_ + "/sim/env");
    const std::regex line(R"(export (\w+)='([^']*)')");
    for (std::string l; std::getline(env, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line)) env_[m[1]] = m[2];
    }
    env_["BASALT_FLASH_LOG"] = dir_ + "/flash.log";
    env_["HOME"] = "/nonexistent";

    const std::string status = dir_ + "/pool.json";
    pool_ = Process::start({BASALT_POOL_BIN, "--algo", "ae", "--port", "0", "--status", status,
                            "--job-interval", "10"});
    int port = 0;
    const std::regex listening(R"(listening on [0-9.]+:(\d+))");
    wait_for(
        [&] {
            std::smatch m;
            const std::string out = pool_.out();
            if (std::regex_search(out, m, listening)) port = std::stoi(m[1]);
            return port != 0;
        },
        30s);
    ASSERT_NE(port, 0) << pool_.err();

    daemon_ = Process::start({BASALT_E2E_BIN, "--algo", "ae", "--no-color", "-P", "-D", "-o",
                              "127.0.0.1:" + std::to_string(port), "-u", "e2e.worker", "-p", "x"},
                             env_);
    ASSERT_TRUE(wait_for([&] { return status_value(status, "accepted") >= 1; }, kFirstShare))
        << "pool verdicts:\n"
        << pool_.out();
    // Noise keeps coming at 2 results a second: some of it has been checked by now.
    ASSERT_TRUE(
        wait_for([&] { return daemon_.out().find("error_nonce") != std::string::npos; }, 60s));

    daemon_.kill_now(SIGINT);
    EXPECT_EQ(daemon_.wait(30), 0);
    std::this_thread::sleep_for(1s);
    const std::string log = daemon_.out();
    EXPECT_NE(log.find("[FindCycle] get golden nonce!"), std::string::npos);
    const size_t sent = occurrences(log, "\"mining.submit\"");
    EXPECT_EQ(static_cast<long long>(sent), status_value(status, "shares")) << pool_.out();
    EXPECT_EQ(status_value(status, "rejected"), 0) << pool_.out();
    EXPECT_EQ(status_value(status, "mismatches"), 0);
    EXPECT_GE(status_value(status, "known_answers"), 1);
    // What was submitted is a vector's cycle: 42 edges, ascending, with its nonce as
    // extranonce 2.
    const std::regex submit(
        R"re("mining\.submit","id":(\d+),"params":\["e2e\.worker","[^"]+","0000000e",\[((?:"[0-9a-f]{8}",?){42})\]\]\})re");
    std::smatch m;
    std::string found;
    std::istringstream lines(log);
    for (std::string l; found.empty() && std::getline(lines, l);)
        if (l.find("mining.submit") != std::string::npos && std::regex_search(l, m, submit))
            found = l;
    ASSERT_FALSE(found.empty()) << log.substr(0, 4000);
    ASSERT_TRUE(std::regex_search(found, m, submit));
    EXPECT_GE(std::stoi(m[1]), 5);
    std::vector<std::string> edges;
    const std::string list = m[2];
    for (size_t at = 1; at < list.size(); at += 11) edges.push_back(list.substr(at, 8));
    ASSERT_EQ(edges.size(), 42u);
    EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end()));
    EXPECT_EQ(edges.front(), "01d3fde9");
    // Noise was counted as hardware errors, never as shares.
    EXPECT_GE(occurrences(log, "error_nonce"), 1u);
}
