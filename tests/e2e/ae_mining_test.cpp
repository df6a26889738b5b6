// The daemon mining ae on the simulated board against the test pool in AE mode: the
// chip reports a known cycle in numbered packets, the daemon checks it and submits its 42
// sorted edges, and the pool judges the share on its own. Noise results from the board
// are hardware errors and never reach the pool.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "board.h"

using namespace std::chrono_literals;

namespace {

class AeMining : public ::testing::Test {
protected:
    void TearDown() override { board_.finish(HasFailure()); }

    Board board_{"ae-mining"};
    Process& daemon_ = board_.daemon;
};

}  // namespace

// The first clean job after start-up brings the cycle. The simulated chips send known
// answers only, at no chip's rate: the board is healthy, its rate "simulated: not measured".
TEST_F(AeMining, KnownCycleIsSubmittedAndAcceptedNoiseIsNeverSent) {
    ASSERT_TRUE(board_.start("ae", 1, {"--bad-rate", "2"}));
    const int port = board_.start_pool("pool", {"--algo", "ae", "--job-interval", "10"});
    Process& pool = board_.pool("pool");
    ASSERT_NE(port, 0) << pool.err();
    board_.start_daemon(BASALT_E2E_BIN,
                        std::vector<std::string>{"-P", "-D", "--web-listen", "127.0.0.1:0"} +
                            pool_options(port, "e2e.worker"));
    ASSERT_TRUE(wait_for([&] { return board_.counters("pool").accepted >= 1; }, kFirstShare))
        << "pool verdicts:\n"
        << pool.out();
    // Noise keeps coming at 2 results a second: some of it has been checked by now.
    ASSERT_TRUE(
        wait_for([&] { return daemon_.out().find("error_nonce") != std::string::npos; }, 60s));
    // Mined long enough for the chip test: not degraded, no chip marked, no rate judged.
    EXPECT_TRUE(healthy_with_rate_not_measured(web_port_of(daemon_.out()), kMinedForTheChipTest,
                                               kFirstShare));

    daemon_.kill_now(SIGINT);
    EXPECT_EQ(daemon_.wait(30), 0);
    const std::string log = daemon_.out();
    EXPECT_NE(log.find("[FindCycle] get golden nonce!"), std::string::npos);
    EXPECT_NE(log.find("simulated board: known answers only, rate not measured"),
              std::string::npos);
    const size_t sent = occurrences(log, "\"mining.submit\"");
    // The pool writes its counts a moment after its last verdict.
    wait_for([&] { return board_.counters("pool").shares >= static_cast<long long>(sent); }, 60s);
    const PoolCounters counted = board_.counters("pool");
    EXPECT_EQ(static_cast<long long>(sent), counted.shares) << pool.out();
    EXPECT_EQ(counted.rejected, 0) << pool.out();
    EXPECT_EQ(counted.mismatches, 0);
    EXPECT_GE(counted.known_answers, 1);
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
