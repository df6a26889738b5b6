// Pools that look alive but are not: the daemon mines on the simulated board through a relay
// in front of the first test pool, with a second test pool to fail over to, and the relay
// turns hostile once the first pool has accepted a share.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "board.h"
#include "relay.h"
#include "tests/api/web_client.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSwitchAway[] = "Switching pool 0 to pool 1";

class HostilePool : public ::testing::Test {
protected:
    void TearDown() override { board_.finish(HasFailure()); }

    // The board, both pools, the relay before the first and the daemon; returns once the
    // first pool accepted a share through the relay.
    void start() {
        ASSERT_TRUE(board_.start("ckb", 1));
        const int port_a = board_.start_pool("pool-a");
        const int port_b = board_.start_pool("pool-b");
        ASSERT_NE(port_a, 0);
        ASSERT_NE(port_b, 0);
        relay_ = std::make_unique<Relay>(port_a);
        ASSERT_NE(relay_->port(), 0);
        board_.start_daemon(
            BASALT_E2E_BIN,
            std::vector<std::string>{"-P", "--web-listen", "127.0.0.1:0", "-R", "2"} +
                pool_options(relay_->port(), "e2e.a") + pool_options(port_b, "e2e.b"));
        const std::regex web_line(R"(web status listening on 127\.0\.0\.1 port (\d+))");
        ASSERT_TRUE(wait_for(
            [&] {
                std::smatch m;
                const std::string out = board_.daemon.out();
                if (std::regex_search(out, m, web_line)) web_port_ = std::stoi(m[1]);
                return web_port_ != 0 && board_.counters("pool-a").accepted >= 1;
            },
            kFirstShare))
            << board_.pool("pool-a").out();
        EXPECT_EQ(board_.counters("pool-b").shares, 0);
    }

    // A pool figure of the daemon's /metrics: the sample of `family` for pool 0 whose labels
    // hold `label` (any when empty); -1 when there is none.
    long long metric(const std::string& family, const std::string& label = {}) const {
        std::istringstream text(web_client::get(web_port_, "/metrics"));
        for (std::string line; std::getline(text, line);) {
            if (line.rfind(family + "{", 0) != 0 || line.find("pool=\"0\"") == std::string::npos ||
                (!label.empty() && line.find(label) == std::string::npos))
                continue;
            return std::stoll(line.substr(line.rfind(' ') + 1));
        }
        return -1;
    }

    std::string log() const { return board_.daemon.out(); }
    // Whether the daemon moved from the first pool to the second more often than `before`
    // times (start-up may switch there and back while the pools come up).
    bool switched_away_since(size_t before) const {
        return occurrences(log(), kSwitchAway) > before;
    }

    Board board_{"hostile"};
    std::unique_ptr<Relay> relay_;
    int web_port_ = 0;
};

}  // namespace

// One byte every 10 seconds and never a newline: the line is given up a receive window
// (60 s) after its first byte, and the daemon moves to the second pool.
TEST_F(HostilePool, DrippingPoolIsLeftWithinTheReceiveWindow) {
    start();
    if (HasFatalFailure()) return;
    const size_t switches = occurrences(log(), kSwitchAway);
    relay_->set_mode(Relay::Mode::drip);
    const auto dripping = Clock::now();
    ASSERT_TRUE(wait_for([&] { return switched_away_since(switches); }, 240s)) << log();
    EXPECT_LT(Clock::now() - dripping, 100s);
    EXPECT_NE(log().find("pool 0, no end of line within 60000 ms of its first byte"),
              std::string::npos);
    EXPECT_TRUE(wait_for([&] { return board_.counters("pool-b").accepted >= 1; }, 240s))
        << board_.pool("pool-b").out();
}

// The pool takes the shares and answers none: each is named unanswered after 60 s, counted,
// and after two minutes without an answer the pool is left as a dropped one is.
TEST_F(HostilePool, PoolThatSwallowsSubmissionsIsCountedAndLeft) {
    start();
    if (HasFatalFailure()) return;
    const size_t switches = occurrences(log(), kSwitchAway);
    relay_->set_mode(Relay::Mode::swallow);
    const auto swallowing = Clock::now();
    ASSERT_TRUE(wait_for(
        [&] { return log().find("pool 0 answered none of its submissions") != std::string::npos; },
        480s))
        << log();
    EXPECT_GE(Clock::now() - swallowing, 120s);
    ASSERT_TRUE(wait_for([&] { return switched_away_since(switches); }, 120s));
    EXPECT_GE(relay_->swallowed(), 1);
    const auto warnings = [&] {
        return static_cast<long long>(
            occurrences(log(), "pool 0 (stratum+tcp://127.0.0.1:" + std::to_string(relay_->port()) +
                                   ") did not answer submission"));
    };
    long long warned = warnings();
    EXPECT_GE(warned, 1);
    EXPECT_LE(warned, relay_->swallowed() + 1);
    // The lifetime counter, where the metrics show it. Submissions still open when the pool
    // was left are named later, so the two are compared until they meet.
    long long unanswered = metric("basalt_pool_unanswered_submits_total");
    if (unanswered >= 0) {
        EXPECT_TRUE(wait_for(
            [&] {
                unanswered = metric("basalt_pool_unanswered_submits_total");
                warned = warnings();
                return unanswered == warned;
            },
            60s))
            << unanswered << " counted, " << warned << " named in the log";
    }
    EXPECT_TRUE(wait_for([&] { return board_.counters("pool-b").accepted >= 1; }, 240s))
        << board_.pool("pool-b").out();
}

// Every answer to a submission comes three more times: again, reversed, and for an id never
// sent. The daemon's counts stay the pool's.
TEST_F(HostilePool, InjectedRepliesLeaveTheCountsAsThePoolKeptThem) {
    start();
    if (HasFatalFailure()) return;
    const size_t switches = occurrences(log(), kSwitchAway);
    relay_->set_mode(Relay::Mode::inject);
    ASSERT_TRUE(wait_for([&] { return relay_->injected() >= 9; }, 480s))
        << board_.pool("pool-a").out();
    const std::string accepted = "result=\"accepted\"";
    const std::string rejected = "result=\"rejected\"";
    EXPECT_TRUE(grows_with_the_pool([&] { return metric("basalt_pool_shares_total", accepted); },
                                    [&] { return board_.counters("pool-a").accepted; }));
    // Both count from their start; read when no share is in flight (unchanged for 2 s).
    long long daemon_accepted = -2, pool_accepted = -3;
    EXPECT_TRUE(wait_for(
        [&] {
            const long long d = metric("basalt_pool_shares_total", accepted);
            const long long p = board_.counters("pool-a").accepted;
            std::this_thread::sleep_for(2s);
            daemon_accepted = metric("basalt_pool_shares_total", accepted);
            pool_accepted = board_.counters("pool-a").accepted;
            return d == daemon_accepted && p == pool_accepted;
        },
        120s));
    EXPECT_EQ(daemon_accepted, pool_accepted);
    EXPECT_EQ(metric("basalt_pool_shares_total", rejected), board_.counters("pool-a").rejected);
    EXPECT_EQ(board_.counters("pool-a").rejected, 0);
    EXPECT_EQ(log().find("reject reason: injected"), std::string::npos);
    EXPECT_FALSE(switched_away_since(switches));
}
