/*
 * Tests Poller, which runs a function on a thread of its own at an interval, through the results
 * of its start and stop. An hour-long interval isolates the first pass and exposes a stop that
 * waits; a 5 ms one shows repeated passes. Passes are counted in a global that each test resets
 * before it creates its poller.
 */
#include "platform/poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> g_passes{0};
void count_pass() { g_passes.fetch_add(1, std::memory_order_relaxed); }

bool passes_reach(int n) {
    // Waits up to five seconds, 500 sleeps of 10 ms.
    for (int i = 0; i < 500 && g_passes.load() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g_passes.load() >= n;
}

}  // namespace

TEST(Poller, StartsOnceRunsItsPassesAndStopsWithoutWaitingOutTheInterval) {
    g_passes = 0;
    Poller poller(std::chrono::hours(1), count_pass);
    EXPECT_FALSE(poller.stop());
    int setups = 0;
    const auto setup = [&] { return ++setups > 0; };
    EXPECT_EQ(poller.start(setup), Poller::Start::kStarted);
    // A start while running must leave the set-up alone, so setups stays at 1.
    EXPECT_EQ(poller.start(setup), Poller::Start::kRunning);
    EXPECT_EQ(setups, 1);
    ASSERT_TRUE(passes_reach(1));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(poller.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::minutes(1));
    EXPECT_FALSE(poller.stop());
    EXPECT_EQ(g_passes.load(), 1);  // an hour's interval: the first pass only
    // Started again after a stop, it sets up again.
    EXPECT_EQ(poller.start(setup), Poller::Start::kStarted);
    EXPECT_EQ(setups, 2);
    EXPECT_TRUE(passes_reach(2));
}  // the destructor stops the running thread

TEST(Poller, AFailedSetupStartsNoThreadAndTheNextStartSetsUpAgain) {
    g_passes = 0;
    Poller poller(std::chrono::milliseconds(5), count_pass);
    EXPECT_EQ(poller.start([] { return false; }), Poller::Start::kSetupFailed);
    EXPECT_FALSE(poller.stop());
    // Six intervals of 5 ms, enough for a wrongly started thread to be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(g_passes.load(), 0);
    EXPECT_EQ(poller.start([] { return true; }), Poller::Start::kStarted);
    EXPECT_TRUE(passes_reach(3));  // a short interval: pass after pass
    EXPECT_TRUE(poller.stop());
}
