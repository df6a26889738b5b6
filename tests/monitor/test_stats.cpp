// The run summary and the counter reset.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/stats.h"
#include "base/log.h"
#include "pool/pool.h"
#include "pool/share.h"

namespace {

// Registers one pool in the globals that the code under test reads, and zeroes the counters on
// both sides of each test so that no figure leaks into the next one.
class Stats : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = std::make_unique<pool>();
        url_ = "stratum+tcp://127.0.0.1:3333";
        // The pool holds a bare pointer into this string's buffer, so url_ must stay alive and
        // unchanged while the pool is in use.
        pool_->rpc_url = url_.data();
        list_[0] = pool_.get();
        pools = list_;
        total_pools = 1;
        // Comes after the pool is registered, since the reset reaches pools through these globals.
        zero_stats();
    }
    void TearDown() override {
        // The global must not keep pointing at the fixture's list once the fixture is gone. The
        // reset that follows therefore sees no pool.
        pools = nullptr;
        total_pools = 0;
        zero_stats();
    }
    std::string summary() {
        testing::internal::CaptureStdout();
        print_summary();
        return testing::internal::GetCapturedStdout();
    }
    std::unique_ptr<pool> pool_;
    std::string url_;
    pool* list_[1] = {};
};

TEST_F(Stats, SummaryPrintsRuntimeAndLeavesOutRatiosWithoutShares) {
    // 3661 = 3600 + 60 + 1, so each of the three printed units must read 1.
    total_tv_end_sys = total_tv_start_sys + 3661;
    const std::string out = summary();
    EXPECT_NE(out.find("Summary of runtime statistics:"), std::string::npos) << out;
    EXPECT_NE(out.find("Runtime: 1 hrs : 1 mins : 1 secs"), std::string::npos);
    EXPECT_NE(out.find("Total generated local work  0"), std::string::npos);
    EXPECT_NE(out.find("Pool: stratum+tcp://127.0.0.1:3333"), std::string::npos);
    // No share was counted, so the ratio would be 0/0 and its line has to be missing.
    EXPECT_EQ(out.find("Reject ratio"), std::string::npos);
    EXPECT_NE(out.find("Summary of per device statistics:"), std::string::npos);
    EXPECT_DOUBLE_EQ(total_secs.load(), 3661.0);
}

TEST_F(Stats, SummaryRatiosAndAZeroLengthRun) {
    // One rejected share out of 3 + 1 gives the 25.0% expected below.
    total_accepted = 3;
    total_rejected = 1;
    pool_->accepted = 3;
    pool_->rejected = 1;
    total_tv_end_sys = total_tv_start_sys;  // no second has passed: no division by zero
    const std::string out = summary();
    EXPECT_NE(out.find("Reject ratio: 25.0%"), std::string::npos) << out;
    EXPECT_NE(out.find(" Reject ratio: 25.0%"), std::string::npos);
    EXPECT_EQ(out.find("nan"), std::string::npos);
    EXPECT_EQ(out.find("inf"), std::string::npos);
}

TEST_F(Stats, ZeroStatsClearsTheBoardAndEveryPool) {
    total_accepted = 5;
    total_diff_accepted = 7.5;
    best_diff = 9;
    pool_->accepted = 4;
    pool_->diff_stale = 2;
    pool_->last_share_time = 100;
    total_secs = 50;
    // An impossible start time, so that the last check proves the reset stamps a new one.
    total_tv_start_sys = 0;
    zero_stats();
    EXPECT_EQ(total_accepted.load(), 0);
    EXPECT_EQ(total_diff_accepted.load(), 0);
    EXPECT_EQ(best_diff.load(), 0u);
    EXPECT_EQ(pool_->accepted.load(), 0);
    EXPECT_EQ(pool_->diff_stale.load(), 0);
    EXPECT_EQ(pool_->last_share_time.load(), 0);
    // Elapsed time restarts at 1, not at 0 like the counters.
    EXPECT_EQ(total_secs.load(), 1);
    EXPECT_EQ(new_total_secs.load(), 1);
    EXPECT_GT(total_tv_start_sys, 0);
}

// The reset moves a pool's share figures into its lifetime figures: the sum never goes back,
// and a figure is never in both places.
TEST_F(Stats, ZeroStatsCarriesThePoolsFiguresIntoTheirLifetime) {
    // Lifetime figures survive a reset, so earlier tests may have left some; only differences are
    // compared.
    const PoolShares before = pool_lifetime(0);
    pool_->accepted = 4;
    pool_->rejected = 2;
    pool_->stale_shares = 1;
    pool_->diff_accepted = 64;
    pool_->diff_rejected = 32;
    pool_->diff_stale = 16;
    zero_stats();
    // One new share on top of the 4 already moved makes 5. The rejected figure is not set again:
    // it would read 0 if the reset lost it and 4 if it stayed in both places.
    pool_->accepted = 1;
    const PoolShares after = pool_lifetime(0);
    EXPECT_EQ(after.accepted - before.accepted, 5);
    EXPECT_EQ(after.rejected - before.rejected, 2);
    EXPECT_EQ(after.stale - before.stale, 1);
    EXPECT_EQ(after.diff_accepted - before.diff_accepted, 64);
    EXPECT_EQ(after.diff_rejected - before.diff_rejected, 32);
    EXPECT_EQ(after.diff_stale - before.diff_stale, 16);
    EXPECT_EQ(pool_lifetime(1).accepted, 0);  // no such pool
}

}  // namespace
