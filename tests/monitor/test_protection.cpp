// The protection and fan policy on simulated chains, with the test's own clock.
#include <gtest/gtest.h>

#include "monitor_fixture.h"
#include "pool/pool.h"
#include "pool/session.h"

namespace monitor_test {
namespace {

using event_bit::kFanError;
using event_bit::kHighTemp;
using event_bit::kLowHashrate;
using event_bit::kLowTemp;
using event_bit::kNoTemp;
using event_bit::kUneffectiveTemp;

// The tests raise event bits by hand, call policy() on a clock they move themselves, and read the
// verdict from the recorded board and the policy's own state. The pool globals point at members of
// this fixture.
class Protection : public MonitorTest {
protected:
    // The pointer to member picks the event pair, so one helper serves temperature, fan and hash
    // rate. Only the event side is set; acknowledging is left to the policy.
    void raise(BackendRuntime* rt, EventPair ChainEventFlags::*pair, uint64_t bit) {
        event_raise((flags(rt).*pair).event, bit);
    }
    ProtectionState state() {
        ProtectionState s;
        read_protection_state(&s);
        return s;
    }
    // One usable pool, as the session thread leaves it.
    void pool_up(bool up) {
        // The pool is made once and reused, so a test can drop and restore the same one. The
        // globals are set again on each call because TearDown() clears them, which DecisionTable
        // does between rows.
        if (!pool_) pool_ = std::make_unique<pool>();
        list_[0] = pool_.get();
        pools = list_;
        total_pools = 1;
        pool_->idle = !up;
        pools_active = up;
    }
    void TearDown() override {
        // The globals point into this object, so they must be cleared before it is destroyed, or
        // the next reader would follow a dangling list.
        pools = nullptr;
        total_pools = 0;
        pools_active = false;
        MonitorTest::TearDown();
    }
    std::unique_ptr<pool> pool_;
    pool* list_[1] = {};
};

// Here v is the board temperature and w the chip temperature. The duty is still 20 with the board
// at 13 and becomes 22 at 14. A chip at 84 leaves the 71 that a board at 40 gives, while 85 forces
// 100, even over a cold board as in {10, 90, 100}.
TEST(FanLaw, DutyFollowsBoardAndChipTemperatures) {
    struct Case {
        int v, w, duty;
    } cases[] = {
        {-30, 40, 20}, {13, 40, 20},  {14, 40, 22},  {32, 40, 60},  {33, 40, 61}, {40, 80, 71},
        {60, 40, 100}, {90, 40, 100}, {10, 90, 100}, {40, 85, 100}, {40, 84, 71}, {20, 0, 34},
    };
    for (const Case& c : cases) EXPECT_EQ(fan_law_duty(c.v, c.w), c.duty) << c.v << " " << c.w;
}

TEST_F(Protection, NormalDisplayBlinksGreenAndRunsTheFanLawEveryTenSeconds) {
    BackendRuntime* a = make_runtime(0, 27);
    BackendRuntime* b = make_runtime(1, 27);
    pool_up(true);
    status(a).min_pcb_temp = 40;
    status(a).max_chip_temp = 70;
    status(b).min_pcb_temp = 33;
    status(b).max_chip_temp = 80;
    // The law takes the lowest board temperature over the chains, 33 rather than 40. The hottest
    // chip, at 80, is under its limit, so the board alone decides and gives 61.
    policy();
    EXPECT_FALSE(board().green);  // blinking: off on the first call, on on the next
    EXPECT_FALSE(board().red);
    ASSERT_EQ(board().duties, std::vector<int>{61});  // v = 33
    advance(1000);
    policy();
    EXPECT_TRUE(board().green);
    // One hot chain is enough for full duty, but only when the law is next due, 10000 ms after its
    // last run: 1000 + 8999 + 1.
    status(b).max_chip_temp = 90;
    advance(8999);  // 9999 since the law ran: not yet
    policy();
    EXPECT_EQ(board().duties.size(), 1u);
    advance(1);
    policy();
    EXPECT_EQ(board().duties.back(), 100);
    EXPECT_TRUE(state().protection_active);
    EXPECT_FALSE(state().powered_off);
}

TEST_F(Protection, PoolGapOfSixtySecondsIsNotLostOneMillisecondMoreIs) {
    make_runtime(0, 27);
    pool_up(true);
    policy();
    pool_up(false);
    // The gap runs from the policy call that still saw the pool up and has to exceed 60000 ms, so
    // at exactly that length the display is still the normal one.
    advance(60000);
    testing::internal::CaptureStdout();
    policy();
    EXPECT_FALSE(state().pools_lost);
    EXPECT_TRUE(board().green);
    advance(1);
    policy();
    EXPECT_TRUE(state().pools_lost);
    EXPECT_FALSE(board().green);
    EXPECT_EQ(board().duties.back(), 100);
    // The message comes on the first lost call and then every 60 calls.
    for (int i = 0; i < 120; ++i) {
        advance(1000);
        policy();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    size_t n = 0;
    const std::string message = "check_lost_connection_to_pool: lost internet for";
    for (size_t at = out.find(message); at != std::string::npos; at = out.find(message, at + 1))
        ++n;
    // There are 121 lost calls, and the message falls on calls 1, 61 and 121. The gap is then
    // 60.001, 120.001 and 180.001 seconds, printed as whole seconds.
    EXPECT_EQ(n, 3u) << out;
    EXPECT_NE(out.find("lost internet for 60 seconds"), std::string::npos);
    EXPECT_NE(out.find("lost internet for 120 seconds"), std::string::npos);
    EXPECT_NE(out.find("lost internet for 180 seconds"), std::string::npos);
    EXPECT_TRUE(board().commands.empty());
    // Back again: the normal display.
    pool_up(true);
    advance(1000);
    policy();
    EXPECT_FALSE(state().pools_lost);
    EXPECT_FALSE(board().red);
}

TEST_F(Protection, PoolOutageOverThirtyMinutesRunsTheRebootCommandEveryCall) {
    make_runtime(0, 27);
    setenv("BASALT_REBOOT_CMD", "true reboot-test", 1);
    // No pool is ever up here, so the outage counts from this first call. Counted from time zero,
    // the clock's starting value would already push the next check past the limit.
    policy();
    advance(1800000);
    policy();
    EXPECT_TRUE(board().commands.empty());
    // The limit is exclusive: 1800000 ms does nothing, 1800001 ms runs the command, and the call a
    // second later runs it again.
    advance(1);
    policy();
    advance(1000);
    policy();
    unsetenv("BASALT_REBOOT_CMD");
    ASSERT_EQ(board().commands.size(), 2u);
    EXPECT_EQ(board().commands[0], "true reboot-test");
    ASSERT_EQ(board().flash.size(), 2u);
    EXPECT_EQ(board().flash[0], "lost internet 1800 seconds > 30 minutes, reboot zynq.");
    EXPECT_FALSE(state().powered_off);
    EXPECT_STREQ(reboot_command(), "reboot");
}

TEST_F(Protection, HighTemperaturePowersEveryChainOffForGood) {
    BackendRuntime* a = make_runtime(0, 27);
    BackendRuntime* b = make_runtime(1, 27);
    pool_up(true);
    raise(b, &ChainEventFlags::temperature, kHighTemp);
    policy();
    EXPECT_EQ(board().powered_off, (std::vector<int>{0, 1}));
    ASSERT_EQ(board().flash.size(), 1u);
    EXPECT_EQ(board().flash[0],
              "power off, high temp 1 low temp 0 fan err 0 read no temp 0, uneffective temp 0");
    EXPECT_EQ(board().duties.back(), 100);
    EXPECT_FALSE(board().green);
    EXPECT_TRUE(event_has(flags(b).temperature.ack, kHighTemp));
    const ProtectionState s = state();
    EXPECT_TRUE(s.powered_off);
    EXPECT_FALSE(s.protection_active);
    EXPECT_STREQ(s.power_off_reason, board().flash[0].c_str());

    // Final: no more checks, no second power-off, no fan law, the red LED keeps blinking,
    // and a pool outage no longer reboots.
    pool_up(false);
    // Settling drops the acknowledged high-temperature bit, so what follows holds because the
    // policy remembers the power-off, not because the event is still raised.
    event_settle(&flags(b).temperature);
    raise(a, &ChainEventFlags::fan, kFanError);
    for (int i = 0; i < 40; ++i) {
        advance(60000);
        policy();
    }
    EXPECT_EQ(board().powered_off.size(), 2u);
    EXPECT_EQ(board().flash.size(), 1u);
    EXPECT_TRUE(board().commands.empty());
    EXPECT_GE(board().red_toggles, 40);
    for (int d : board().duties) EXPECT_EQ(d, 100);
}

TEST_F(Protection, LowTemperatureAloneLeavesFansOffWithHighTemperatureFull) {
    BackendRuntime* a = make_runtime(0, 27);
    pool_up(true);
    raise(a, &ChainEventFlags::temperature, kLowTemp);
    policy();
    EXPECT_TRUE(state().low_temp_off);
    EXPECT_EQ(board().duties.back(), 0);
    advance(1000);
    policy();
    EXPECT_EQ(board().duties.back(), 0);

    // A power-off is final, so the policy must be reset before it can decide a second one. High
    // temperature then outranks low: the fans go to 100 instead of 0.
    reset_protection_policy();
    board().duties.clear();
    event_raise(flags(a).temperature.event, kLowTemp | kHighTemp);
    policy();
    EXPECT_FALSE(state().low_temp_off);
    EXPECT_EQ(board().duties.back(), 100);
    EXPECT_EQ(board().flash.back(),
              "power off, high temp 1 low temp 1 fan err 0 read no temp 0, uneffective temp 0");
}

// Missing temperatures power the board off only when every chain lacks them; one chain of three
// gives just the fault display. A single uneffective-temperature bit or fan error is enough by
// itself, while a low rate leaves the chains on.
TEST_F(Protection, DecisionTable) {
    struct Case {
        const char* name;
        int chains;
        std::vector<std::pair<int, uint64_t>> temp_bits;  // chain, temperature bits
        bool fan_error;
        bool low_rate;
        bool power_off;
        bool fault;  // red display with chains on
    } cases[] = {
        {"nothing", 3, {}, false, false, false, false},
        {"no temp on one of three", 3, {{1, kNoTemp}}, false, false, false, true},
        {"no temp on all",
         3,
         {{0, kNoTemp}, {1, kNoTemp}, {2, kNoTemp}},
         false,
         false,
         true,
         false},
        {"uneffective", 2, {{1, kUneffectiveTemp}}, false, false, true, false},
        {"fan error", 2, {}, true, false, true, false},
        {"low rate", 2, {}, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one test body, so the fixture is cycled by hand. The old runtimes go
        // before SetUp() and the new ones come after it, which keeps a final power-off in one row
        // from deciding the next.
        TearDown();
        owned_.clear();
        SetUp();
        for (int i = 0; i < c.chains; ++i) make_runtime(i, 27);
        pool_up(true);
        auto rts = runtimes();
        for (auto [chain, bits] : c.temp_bits)
            raise(rts[chain], &ChainEventFlags::temperature, bits);
        if (c.fan_error) raise(rts[0], &ChainEventFlags::fan, kFanError);
        if (c.low_rate) raise(rts[1], &ChainEventFlags::hashrate, kLowHashrate);
        policy();
        advance(1000);
        policy();  // the LEDs blink: on at every second call
        EXPECT_EQ(state().powered_off, c.power_off);
        EXPECT_EQ(board().powered_off.size(), c.power_off ? size_t(c.chains) : 0u);
        EXPECT_EQ(board().red, c.power_off || c.fault);
        EXPECT_EQ(board().green, !(c.power_off || c.fault));
        EXPECT_EQ(state().protection_active, !c.power_off);
    }
}

TEST_F(Protection, LowRateFaultEndsWhenTheHashRateTaskClearsTheBit) {
    BackendRuntime* a = make_runtime(0, 27);
    pool_up(true);
    policy();
    raise(a, &ChainEventFlags::hashrate, kLowHashrate);
    advance(1000);
    policy();
    EXPECT_TRUE(board().red);
    advance(1000);
    policy();  // still raised: the hash-rate task has not run
    EXPECT_FALSE(board().green);
    EXPECT_TRUE(event_has(flags(a).hashrate.ack, kLowHashrate));
    // The policy only acknowledges the bit; settling is what removes acknowledged bits from the
    // event. Until then the fault display stays.
    event_settle(&flags(a).hashrate);
    advance(1000);
    policy();
    EXPECT_TRUE(board().green);
}

TEST_F(Protection, FixedDutyReplacesEveryDuty) {
    fan_pwm_fixed = true;
    fan_pwm = 55;
    BackendRuntime* a = make_runtime(0, 27);
    pool_up(true);
    status(a).min_pcb_temp = 50;
    policy();  // normal: the fan law
    raise(a, &ChainEventFlags::hashrate, kLowHashrate);
    advance(1000);
    policy();  // fault display
    raise(a, &ChainEventFlags::temperature, kLowTemp);
    advance(1000);
    policy();  // low-temperature power-off
    // Each call sets one duty although they are a second apart, so the fault display and the
    // power-off do not wait for the ten-second law. Without the fixed duty the last would be 0.
    ASSERT_EQ(board().duties.size(), 3u);
    for (int d : board().duties) EXPECT_EQ(d, 55);
}

}  // namespace
}  // namespace monitor_test
