// Temperature, hash-rate, fan and chip sampling on simulated chains, with the test's own
// clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "monitor_fixture.h"

namespace monitor_test {
namespace {

using namespace event_bit;

class Sampling : public MonitorTest {};

uint64_t temp_event(ChainEventFlags& f) { return f.temperature.event; }

TEST_F(Sampling, TemperatureRunsRaiseTheirBitsOnTheThirdSample) {
    struct Case {
        const char* name;
        int pcb, chip;
        uint64_t bit;  // raised at the third sample, or 0 for never
    } cases[] = {
        {"chip 105", 40, 105, kHighTemp}, {"chip 104", 40, 104, 0},
        {"board 80", 80, 60, kHighTemp},  {"board 79", 79, 60, 0},
        {"board -20", -20, 0, kLowTemp},  {"board -19", -19, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_sampling_state();
        owned_.clear();
        BackendRuntime* rt = make_runtime(0, 27);
        flags(rt) = ChainEventFlags{};
        board().sensors[0][6] = {c.pcb, c.chip};
        for (int sample = 1; sample <= 4; ++sample) {
            temperature_pass();
            const uint64_t expect = sample >= 3 ? c.bit : 0;
            EXPECT_EQ(temp_event(flags(rt)) & (kHighTemp | kLowTemp), expect) << sample;
        }
        board().sensors.clear();
    }
}

TEST_F(Sampling, TemperatureKeepsExtremesAndSensorPositions) {
    BackendRuntime* rt = make_runtime(0, 27);
    board().sensors[0][1] = {35, 70};
    board().sensors[0][24] = {45, 90};
    board().sensors[0][7] = {-50, 150};  // not a sensor position
    temperature_pass();
    const ChainStatus& s = status(rt);
    EXPECT_EQ(s.temp_in_pcb[0], 35);
    EXPECT_EQ(s.temp_in_chip[0], 70);
    EXPECT_EQ(s.temp_out_pcb[1], 45);
    EXPECT_EQ(s.temp_out_chip[1], 90);
    EXPECT_EQ(s.max_chip_temp, 90);
    EXPECT_EQ(s.min_pcb_temp, 35);
    EXPECT_EQ(temp_event(flags(rt)), 0u);
}

// A chain whose chips stop answering keeps its last readings, with the time they were
// read; after five silent samples in a row it is silent, and the next answer ends that.
// Chain 1 answers all along.
TEST_F(Sampling, ASilentChainKeepsItsReadingsTimeAndIsMarkedSilent) {
    BackendRuntime* rt = make_runtime(0, 27);
    BackendRuntime* other = make_runtime(1, 27);
    board().sensors[0][6] = {50, 80};
    temperature_pass();
    const int64_t read_at = board().now;
    EXPECT_EQ(status(rt).chip_temp_read_ms, read_at);
    EXPECT_EQ(status(rt).board_temp_read_ms, read_at);
    board().silent[0] = true;
    for (int sample = 1; sample <= kSilentSamples; ++sample) {
        advance(1000);
        temperature_pass();
        EXPECT_EQ(status(rt).silent, sample == kSilentSamples ? 1 : 0) << sample;
    }
    EXPECT_EQ(status(rt).max_chip_temp, 80);
    EXPECT_EQ(status(rt).chip_temp_read_ms, read_at);
    EXPECT_EQ(status(rt).board_temp_read_ms, read_at);
    EXPECT_EQ(status(other).silent, 0);
    EXPECT_EQ(status(other).chip_temp_read_ms, board().now);
    board().silent[0] = false;
    advance(1000);
    temperature_pass();
    EXPECT_EQ(status(rt).silent, 0);
    EXPECT_EQ(status(rt).chip_temp_read_ms, board().now);
}

TEST_F(Sampling, InvalidMarksAreCountedNotStored) {
    BackendRuntime* rt = make_runtime(0, 27);
    temperature_pass();
    EXPECT_EQ(status(rt).temp_in_pcb[0], 40);
    // -64 and the all-ones byte are invalid: four such readings, three samples in a row.
    board().sensors[0][1] = {-64, -64};
    board().sensors[0][6] = {kFloatingTempMark, kFloatingTempMark};
    for (int sample = 1; sample <= 3; ++sample) {
        temperature_pass();
        EXPECT_EQ(bool(temp_event(flags(rt)) & kUneffectiveTemp), sample == 3);
        // Readings are incomplete, but some are valid: never "no temp", never "high".
        EXPECT_TRUE(temp_event(flags(rt)) & kTempCountMismatch);
        EXPECT_FALSE(temp_event(flags(rt)) & (kNoTemp | kHighTemp));
    }
    EXPECT_EQ(status(rt).temp_in_pcb[0], 40);
    EXPECT_EQ(status(rt).temp_in_chip[1], 60);
    EXPECT_EQ(status(rt).max_chip_temp, 60);
}

TEST_F(Sampling, SilentSensorsRaiseNoTempAndKeepTheLastValues) {
    BackendRuntime* rt = make_runtime(0, 27);
    board().sensors[0][1] = {30, 75};
    temperature_pass();
    board().silent[0] = true;
    temperature_pass();
    EXPECT_TRUE(temp_event(flags(rt)) & kNoTemp);
    EXPECT_TRUE(temp_event(flags(rt)) & kTempCountMismatch);
    EXPECT_EQ(status(rt).max_chip_temp, 75);
    EXPECT_EQ(status(rt).min_pcb_temp, 30);
}

TEST_F(Sampling, ShortChainsReadTheirLastChip) {
    // A one-chip chain and a four-chip chain have every sensor on chips they have.
    BackendRuntime* beam = make_runtime(0, 1, "beam");
    BackendRuntime* grin = make_runtime(1, 4, "grin29");
    board().sensors[0][0] = {50, 80};
    board().sensors[1][3] = {20, 65};
    temperature_pass();
    EXPECT_EQ(temp_event(flags(beam)), 0u);
    EXPECT_EQ(status(beam).max_chip_temp, 80);
    EXPECT_EQ(temp_event(flags(grin)), 0u);
    EXPECT_EQ(status(grin).min_pcb_temp, 20);
    // A chain without chips has no reading at all.
    BackendRuntime* none = make_runtime(2, 0);
    update_temperature(none, &status(none), &flags(none));
    EXPECT_TRUE(temp_event(flags(none)) & kNoTemp);
}

TEST_F(Sampling, HashRateSamplesMeansAndTheTwoMinuteCheck) {
    BackendRuntime* rt = make_runtime(0, 27);
    rt->nonce_weight = 10;  // 1024 hashes per nonce
    rt->rate_value = 1024.0 * 100;
    update_hashrate(rt, &status(rt), &flags(rt));
    // No nonce yet: both windows stay reopened, no sample, and the mean reads 0.
    advance(200000);
    update_hashrate(rt, &status(rt), &flags(rt));
    EXPECT_EQ(status(rt).rate_last_2min, 0.0f);
    EXPECT_EQ(flags(rt).hashrate.event, 0u);
    EXPECT_EQ(status(rt).theory_rate, 1024.0 * 100);

    // First nonces: the window opens now; before 5 s no sample, and 0/0 reads 0.
    rt->nonces = 10;
    update_hashrate(rt, &status(rt), &flags(rt));
    advance(4999);
    update_hashrate(rt, &status(rt), &flags(rt));
    EXPECT_EQ(status(rt).rate_last_2min, 0.0f);
    EXPECT_FALSE(std::isnan(status(rt).rate_lifetime));
    float out[400];
    EXPECT_EQ(read_rate_samples(0, out, 400), 0);

    // The first sample counts every nonce since the start: 500 in 5 s, 100 a second,
    // times 1024.
    advance(1);
    rt->nonces = 500;
    update_hashrate(rt, &status(rt), &flags(rt));
    EXPECT_FLOAT_EQ(status(rt).rate_last_2min, 102400.0f);
    EXPECT_FLOAT_EQ(status(rt).rate_lifetime, 102400.0f);

    // 30 more samples at half the rate: the 2-minute mean covers the newest 24 only.
    for (int i = 0; i < 30; ++i) {
        advance(5000);
        rt->nonces = rt->nonces + 250;
        update_hashrate(rt, &status(rt), &flags(rt));
    }
    EXPECT_FLOAT_EQ(status(rt).rate_last_2min, 51200.0f);
    EXPECT_NEAR(status(rt).rate_lifetime, (102400.0f + 30 * 51200.0f) / 31, 1.0);
    ASSERT_EQ(read_rate_samples(0, out, 400), 31);
    EXPECT_FLOAT_EQ(out[0], 102400.0f);  // oldest first
    EXPECT_FLOAT_EQ(out[30], 51200.0f);
    EXPECT_EQ(read_rate_samples(0, out, 2), 2);
    // 150 s since the windows opened with the first nonce: the check ran at 120 s, with
    // the mean at or below 80 % of the theory.
    EXPECT_TRUE(flags(rt).hashrate.event & kLowHashrate);
}

TEST_F(Sampling, HashRateCheckAtExactly120Seconds) {
    BackendRuntime* rt = make_runtime(0, 4, "grin29");
    rt->nonce_weight = 7;  // a cycle coin: weight taken as a number
    rt->rate_value = 10;
    rt->nonces = 1;
    update_hashrate(rt, &status(rt), &flags(rt));
    for (int i = 0; i < 23; ++i) {
        advance(5000);
        rt->nonces = rt->nonces + 10;  // 2 a second x 7 = 14 > 8
        update_hashrate(rt, &status(rt), &flags(rt));
    }
    EXPECT_NEAR(status(rt).rate_last_2min, 14.0f, 0.1f);
    advance(4999);
    update_hashrate(rt, &status(rt), &flags(rt));
    rt->rate_value = 1000;  // now far above the rate
    EXPECT_EQ(flags(rt).hashrate.event, 0u);
    advance(1);
    update_hashrate(rt, &status(rt), &flags(rt));
    EXPECT_TRUE(flags(rt).hashrate.event & kLowHashrate);
}

TEST_F(Sampling, HashRateSurvivesACounterThatGoesBackAndSumsHardwareErrors) {
    BackendRuntime* rt = make_runtime(0, 2);
    rt->nonces = UINT64_MAX - 5;
    update_hashrate(rt, &status(rt), &flags(rt));
    advance(5000);
    rt->nonces = 20;  // the runtime was reset
    rt->chip_stats[0][ChipStat::HwError] = 3;
    rt->chip_stats[1][ChipStat::CrcError] = 2;
    rt->chip_stats[1][ChipStat::Share] = 100;
    update_hashrate(rt, &status(rt), &flags(rt));
    EXPECT_TRUE(std::isfinite(status(rt).rate_last_2min));
    EXPECT_EQ(status(rt).chain_hw, 5u);
}

TEST_F(Sampling, FansBelowTheirShareOrTooFewRaiseAndPowerOffAfterFifteen) {
    BackendRuntime* a = make_runtime(0, 27);
    BackendRuntime* b = make_runtime(1, 27);
    board().duty = 100;
    board().fan_rpm = {-1, 6000, 99999};  // one absent, one above its maximum
    update_fanspeed(a, &status(a), &flags(a));
    EXPECT_EQ(status(a).fan_num, 2);
    EXPECT_EQ(status(a).fan_id[0], 1);
    EXPECT_EQ(flags(a).fan.event, 0u);
    // Other chains never sample.
    EXPECT_EQ(update_fanspeed(b, &status(b), &flags(b)), &flags(b).fan);
    EXPECT_EQ(status(b).fan_num, 0);

    // A single fan: too few, and checked against its share (6000 x 100 / 130 = 4615).
    board().fan_rpm = {4614};
    for (int sample = 1; sample <= 16; ++sample) {
        update_fanspeed(a, &status(a), &flags(a));
        EXPECT_TRUE(flags(a).fan.event & kFanTooFew);
        EXPECT_TRUE(flags(a).fan.event & kFanSlow);
        EXPECT_EQ(bool(flags(a).fan.event & kFanError), sample == 16) << sample;
        schist_fan_monitor(a);
        event_settle(&flags(a).fan);
    }
    // Two fans at their share end the run; the error stays until the policy takes it.
    event_raise(flags(a).fan.ack, kFanError);
    event_settle(&flags(a).fan);
    board().fan_rpm = {4615, 4615};
    update_fanspeed(a, &status(a), &flags(a));
    EXPECT_EQ(flags(a).fan.event, 0u);
}

TEST_F(Sampling, ChipTestVerdictsAndStatusString) {
    BackendRuntime* rt = make_runtime(0, 10);
    const uint32_t counts[10] = {100, 100, 100, 100, 0, 12, 100, 100, 13, 100};
    for (int i = 0; i < 10; ++i) rt->chip_nonces[i] = counts[i];
    rt->detected_chip_bitmask[0] &= ~(1u << 9);  // chip 9 did not answer
    int verdicts[kMaxVerdicts] = {};
    // total 725 / 10 / 8 = 9: 12 and 13 are good, 0 found none, chip 9 is dead.
    EXPECT_EQ(chip_speed_test(rt, verdicts), 3);
    const int expect[10] = {0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(verdicts[i], expect[i]) << i;
    EXPECT_EQ(rt->chip_nonces[0].load(), 0u);
    EXPECT_EQ(rt->chip_nonces[9].load(), 100u);  // a dead chip keeps its count
    uint64_t ev = 0;
    verdicts[3] = 3;
    verdicts[2] = 7;
    update_str_and_flag(rt, &status(rt), verdicts, &ev);
    EXPECT_STREQ(status(rt).chain_acs, "oo*xXoooo #");
    EXPECT_EQ(status(rt).chain_acn, 6);
    EXPECT_EQ(ev, kChipDead | kChipNoNonce | kChipSlow);
}

TEST_F(Sampling, CycleChipsJudgeOnlyEvenChipsAgainstHalfTheCount) {
    BackendRuntime* rt = make_runtime(0, 4, "ae");
    const uint32_t counts[4] = {20, 0, 5, 0};
    for (int i = 0; i < 4; ++i) rt->chip_nonces[i] = counts[i];
    int verdicts[kMaxVerdicts] = {};
    // 25 / (4 / 2) / 8 = 1: chip 2 with 5 is good; odd chips are good and keep counts.
    EXPECT_EQ(chip_speed_test(rt, verdicts), 0);
    EXPECT_EQ(rt->chip_nonces[0].load(), 0u);
    BackendRuntime* one = make_runtime(1, 1, "grin29");
    one->chip_nonces[0] = 0;
    EXPECT_EQ(chip_speed_test(one, verdicts), 3);  // no division by zero chips
    EXPECT_EQ(verdicts[0], kVerdictNoNonce);
}

// A simulated board whose chips send known answers only is not judged by its counts: the
// counts of the test above make no 'X' or 'x' (on any coin), a chip that does not answer is
// still dead, and the two-minute check raises no low rate however low the rate reads.
TEST_F(Sampling, ARateThatIsNotMeasuredIsNotJudged) {
    for (const char* algo : {"ckb", "ae"}) {
        SCOPED_TRACE(algo);
        reset_sampling_state();
        owned_.clear();
        BackendRuntime* rt = make_runtime(0, 10, algo);
        flags(rt) = ChainEventFlags{};
        rt->rate_unmeasured = true;
        const uint32_t counts[10] = {100, 100, 100, 100, 0, 12, 100, 100, 0, 100};
        for (int i = 0; i < 10; ++i) rt->chip_nonces[i] = counts[i];
        rt->detected_chip_bitmask[0] &= ~(1u << 9);
        int verdicts[kMaxVerdicts] = {};
        EXPECT_EQ(chip_speed_test(rt, verdicts), 3);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(verdicts[i], i == 9 ? 1 : 0) << i;
        EXPECT_EQ(rt->chip_nonces[0].load(), 0u);

        rt->nonce_weight = 1;
        rt->rate_value = 1e9;
        rt->nonces = 1;
        update_hashrate(rt, &status(rt), &flags(rt));
        for (int i = 0; i < 30; ++i) {
            advance(5000);
            update_hashrate(rt, &status(rt), &flags(rt));
        }
        EXPECT_EQ(flags(rt).hashrate.event, 0u);
    }
}

TEST_F(Sampling, ChipStatusFirstPassShowsChipsFoundThenTests) {
    BackendRuntime* rt = make_runtime(0, 10);
    rt->chips_found = 9;
    rt->freq_in_use = 700;
    update_chip_status(rt, &status(rt), &flags(rt));
    EXPECT_STREQ(status(rt).chain_acs, "ooooooooo o");
    EXPECT_EQ(status(rt).chain_acn, 9);
    EXPECT_EQ(status(rt).frequency, 700);
    update_chip_status(rt, &status(rt), &flags(rt));  // no nonces since: all 'X'
    EXPECT_STREQ(status(rt).chain_acs, "XXXXXXXXX X");
    EXPECT_EQ(flags(rt).chip_status.event, kChipNoNonce);
}

TEST_F(Sampling, LongChainsFitTheStatusText) {
    BackendRuntime* rt = make_runtime(0, 300);
    update_chip_status(rt, &status(rt), &flags(rt));
    EXPECT_EQ(std::strlen(status(rt).chain_acs), size_t(kChipStatusText - 1));
}

TEST_F(Sampling, ObserversAcknowledgeTheirBitsAndOthersStay) {
    BackendRuntime* rt = make_runtime(0, 27);
    board().heartbeat_fails[0] = true;
    EventPair* hb = heartbeat_on_device(rt, nullptr, &flags(rt));
    EXPECT_EQ(hb->event, kHeartbeatFailed);
    testing::internal::CaptureStdout();
    schist_heartbeat_monitor(rt);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("chain 10 hashrate heartbeat event happen"), std::string::npos) << out;
    EXPECT_NE(out.find("heartbeat failed"), std::string::npos);
    event_settle(hb);
    EXPECT_EQ(hb->event, 0u);

    // The chip observer acknowledges 0x1 and 0x4, never 0x2 or 0x8.
    event_raise(flags(rt).chip_status.event,
                kChipDead | kChipNoNonce | kChipSlow | kChipStatusFault);
    schist_chip_status_monitor(rt);
    event_settle(&flags(rt).chip_status);
    EXPECT_EQ(flags(rt).chip_status.event, kChipNoNonce | kChipStatusFault);
    EXPECT_EQ(flags(rt).chip_status.ack, 0u);
    // A pair with no event is left alone, acknowledgements included.
    flags(rt).heartbeat.ack = 1;
    event_settle(&flags(rt).heartbeat);
    EXPECT_EQ(flags(rt).heartbeat.ack, 1u);
}

TEST_F(Sampling, CounterLineIsCutToItsBuffer) {
    BackendRuntime* rt = make_runtime(2, 300);
    rt->works_sent = 7;
    rt->nonces = 9;
    rt->chip_stats[0][ChipStat::Share] = 5;
    char line[1024];
    format_counter_line(rt, line, sizeof line);
    EXPECT_EQ(std::string(line).rfind("device 2 wc 7 nc 9 detail:  5 0 0 0 0 0 / 0 0 0 0 0 0 /", 0),
              0u)
        << line;
    EXPECT_LT(std::strlen(line), sizeof line);
}

}  // namespace
}  // namespace monitor_test
