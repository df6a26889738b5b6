// A simulated board at the defaults shows what a healthy real board would: its chips search
// their work at the simulator's test ticket at a real chip's nonce rate, so the daemon's
// 2-minute rates come to the theoretical rate, every chip is good, no hardware error, and
// the test pool accepts every share. Faults made with the simulator's controls are marked.
#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "tests/api/web_client.h"

using namespace std::chrono_literals;

namespace {

// The chip test of the monitor runs every 120 seconds once the board mines.
constexpr auto kTwoChipTests = 300s;
// A rate sample every 5 seconds; the 2-minute rate is the mean of the last 24.
constexpr size_t kTwoMinuteSamples = 24;

struct ChainFigures {
    double rate_2m = 0, theory = 0;
    long long hw_errors = 0;
    size_t samples = 0;
    std::string chips;  // one status character per chip
};

struct BoardFigures {
    std::vector<ChainFigures> chains;
    long long test_ticket = -1;
    std::string stage;  // the start-up stage, "mining" once the board mines
    size_t degraded_reasons = 0;
    std::string degraded_text;
};

class TrueBoard : public ::testing::Test {
protected:
    void TearDown() override { board_.finish(HasFailure()); }

    // Starts the board, a pool at its defaults and the daemon with its web listener, and
    // waits for the daemon's web port.
    void start_board(const std::string& algo, int chains, std::vector<std::string> pool_args) {
        ASSERT_TRUE(board_.start(algo, chains));
        const int port =
            board_.start_pool("pool", std::vector<std::string>{"--algo", algo} + pool_args);
        ASSERT_NE(port, 0) << board_.pool("pool").err();
        board_.start_daemon(BASALT_E2E_BIN,
                            std::vector<std::string>{"--web-listen", "127.0.0.1:0"} +
                                pool_options(port, "e2e.true"));
        const std::regex web_line(R"(web status listening on 127\.0\.0\.1 port (\d+))");
        ASSERT_TRUE(wait_for(
            [&] {
                std::smatch m;
                const std::string out = board_.daemon.out();
                if (std::regex_search(out, m, web_line)) web_port_ = std::stoi(m[1]);
                return web_port_ != 0;
            },
            kFirstShare))
            << board_.daemon.out();
    }

    // As start_board, and waits for the first accepted share.
    void start(const std::string& algo, int chains, std::vector<std::string> pool_args = {}) {
        start_board(algo, chains, std::move(pool_args));
        if (HasFatalFailure()) return;
        ASSERT_TRUE(first_share());
    }

    ::testing::AssertionResult first_share() {
        if (wait_for([&] { return accepted() >= 1; }, kFirstShare))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << board_.pool("pool").out();
    }

    long long accepted() const { return board_.counters("pool").accepted; }

    BoardFigures figures() const {
        BoardFigures f;
        json_t* root = json_loads(web_client::get(web_port_, "/status.json").c_str(), 0, nullptr);
        if (!root) return f;
        f.test_ticket = int_at(root, "test_ticket");
        json_t* state = json_object_get(root, "state");
        f.stage = str_at(state, "stage");
        json_t* reasons = json_object_get(state, "degraded");
        f.degraded_reasons = json_array_size(reasons);
        size_t i;
        json_t* v;
        json_array_foreach(reasons, i, v) f.degraded_text +=
            std::string(json_string_value(v)) + "; ";
        json_array_foreach(json_object_get(root, "chains"), i, v) {
            ChainFigures c;
            c.rate_2m = json_number_value(json_object_get(v, "rate_2m"));
            c.theory = json_number_value(json_object_get(v, "rate_theory"));
            c.hw_errors = int_at(v, "hw_errors");
            c.samples = json_array_size(json_object_get(v, "samples"));
            size_t k;
            json_t* chip;
            json_array_foreach(json_object_get(v, "chips"), k, chip) c.chips +=
                str_at(chip, "status");
            f.chains.push_back(c);
        }
        json_decref(root);
        return f;
    }

    static std::string describe(const BoardFigures& f) {
        std::string s = "stage " + f.stage + "; ticket " + std::to_string(f.test_ticket) +
                        "; degraded: " + f.degraded_text + "\n";
        for (const ChainFigures& c : f.chains)
            s += "  2m " + std::to_string(c.rate_2m / 1e9) + " GH/s of " +
                 std::to_string(c.theory / 1e9) + ", hw " + std::to_string(c.hw_errors) +
                 ", samples " + std::to_string(c.samples) + ", chips " + c.chips + "\n";
        return s;
    }

    // Waits until every chain has two minutes of rate samples and its 2-minute rate within
    // [lo, hi] of its theoretical one (and the sum within [sum_lo, sum_hi]).
    ::testing::AssertionResult rates_reach(double lo, double hi, double sum_lo, double sum_hi,
                                           size_t chains) {
        BoardFigures f;
        const bool ok = wait_for(
            [&] {
                f = figures();
                if (f.chains.size() != chains) return false;
                double rate = 0, theory = 0;
                for (const ChainFigures& c : f.chains) {
                    if (c.samples < kTwoMinuteSamples || !(c.theory > 0)) return false;
                    const double r = c.rate_2m / c.theory;
                    if (r < lo || r > hi) return false;
                    rate += c.rate_2m;
                    theory += c.theory;
                }
                return rate / theory >= sum_lo && rate / theory <= sum_hi;
            },
            600s);
        if (ok) return ::testing::AssertionSuccess() << describe(f);
        return ::testing::AssertionFailure() << describe(f);
    }

    Board board_{"true"};
    int web_port_ = 0;
};

TEST_F(TrueBoard, FourCkbChainsMineAtTheirTheoreticalRateWithEveryChipGood) {
    // The pool asks for shares of 15 zero bits, twice as many as at its default, so that
    // its count of 300 comes within the two minutes the rates need.
    start("ckb", 4, {"--target", "0001" + std::string(60, 'f')});
    if (HasFatalFailure()) return;
    EXPECT_NE(board_.daemon.out().find("simulated board: test ticket 8 bits"), std::string::npos);
    ASSERT_TRUE(rates_reach(0.85, 10, 0.95, 1.05, 4));
    // Every chip good once the chip test has judged them, no hardware error, and the
    // shares go on being accepted with none rejected.
    BoardFigures f;
    EXPECT_TRUE(wait_for(
        [&] {
            f = figures();
            for (const ChainFigures& c : f.chains)
                if (c.chips != std::string(27, 'o')) return false;
            return f.chains.size() == 4;
        },
        kTwoChipTests))
        << describe(f);
    EXPECT_TRUE(wait_for([&] { return accepted() >= 300; }, 300s)) << accepted();
    f = figures();
    EXPECT_EQ(f.test_ticket, 8);
    EXPECT_EQ(f.degraded_reasons, 0u) << describe(f);
    for (const ChainFigures& c : f.chains) EXPECT_EQ(c.hw_errors, 0) << describe(f);
    const PoolCounters pool = board_.counters("pool");
    EXPECT_EQ(pool.rejected, 0) << board_.pool("pool").out();
    std::printf("figures: pool %lld accepted, %lld rejected; %s", pool.accepted, pool.rejected,
                describe(f).c_str());
    const std::string metrics = web_client::get(web_port_, "/metrics");
    EXPECT_NE(metrics.find("\nbasalt_simulated_test_ticket_bits 8\n"), std::string::npos);
}

TEST_F(TrueBoard, TwoVbkChainsMineAtTheirTheoreticalRate) {
    start("vbk", 2);
    if (HasFatalFailure()) return;
    EXPECT_NE(board_.daemon.out().find("simulated board: test ticket 10 bits"), std::string::npos);
    ASSERT_TRUE(rates_reach(0.8, 1.2, 0.8, 1.2, 2));
    const BoardFigures f = figures();
    for (const ChainFigures& c : f.chains) EXPECT_EQ(c.hw_errors, 0) << describe(f);
    EXPECT_EQ(board_.counters("pool").rejected, 0) << board_.pool("pool").out();
}

// A chip made dead cuts off the chips behind it; a chip made slow finds an eighth of its
// chain's mean or less. Within two chip tests both are marked, nothing else is, and the
// board tells why it is degraded. The faults come as the board starts mining: a chip test
// counts each chip's nonces since the one before, and the first counts from the start, so
// a fault made a few seconds into mining may be marked only by the second test (four
// minutes in, not two).
TEST_F(TrueBoard, ADeadChipAndASlowChipAreMarkedWithinTwoChipTests) {
    start_board("ckb", 2, {});
    if (HasFatalFailure()) return;
    BoardFigures f;
    ASSERT_TRUE(wait_for(
        [&] {
            f = figures();
            return f.stage == "mining" && f.chains.size() == 2 && f.chains[0].chips.size() == 27 &&
                   f.chains[1].chips.size() == 27;
        },
        kFirstShare))
        << describe(f) << board_.daemon.out();
    ASSERT_EQ(board_.control("chip 0 20 dead"), "ok");
    ASSERT_EQ(board_.control("chip 1 5 rate 0.05"), "ok");
    const std::string chain0 = std::string(20, 'o');
    const std::string chain1 = std::string(5, 'o') + "x" + std::string(21, 'o');
    EXPECT_TRUE(wait_for(
        [&] {
            f = figures();
            if (f.chains.size() != 2 || f.chains[0].chips.size() != 27) return false;
            for (size_t k = 20; k < 27; ++k)
                if (f.chains[0].chips[k] == 'o') return false;
            return f.chains[0].chips.substr(0, 20) == chain0 && f.chains[1].chips == chain1;
        },
        kTwoChipTests))
        << describe(f);
    EXPECT_GE(f.degraded_reasons, 1u) << describe(f);
    EXPECT_TRUE(first_share());
}

}  // namespace
