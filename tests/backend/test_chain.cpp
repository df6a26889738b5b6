/*
 * Checks the values that chain set-up works out (PLL and line-rate words, board level, theoretical
 * rate) and the sensor and baud calls of a runtime without threads. Where a call reaches the
 * device, the runtime uses the fake operation table, whose shared instance is reset before and
 * after. In the sensor tests, sending a register read triggers a callback that queues the reply
 * before the send returns.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "backend/chain.h"
#include "backend/chip_cmd.h"
#include "backend/ckb.h"
#include "backend/grin29.h"
#include "backend/runtime.h"
#include "backend/vbk.h"
#include "common/blocking_queue.h"
#include "tests/backend/fake_hal.h"

namespace {

TEST(ChainSetup, PllValuesForTheClockRamp) {
    struct Case {
        float mhz;
        uint32_t value;
        int achieved;
    };
    // 2500 MHz has no setting, so both the word and the achieved clock must be 0; achieved starts
    // at -1 to show that it was written.
    for (const Case& c : {Case{700, 0xC0540131, 700}, Case{200, 0xC0380171, 200},
                          Case{125, 0xC0460172, 125}, Case{2500, 0, 0}}) {
        int achieved = -1;
        EXPECT_EQ(pll_value_for(c.mhz, &achieved), c.value) << c.mhz;
        EXPECT_EQ(achieved, c.achieved) << c.mhz;
    }
}

TEST(ChainSetup, LineRateRegisterValues) {
    struct Case {
        int baud;
        uint32_t value;
    };
    // Several rates share one word: 1 baud gives the same 0x7A61 as 115200 and 921600, and
    // 12500000 the same 0x6061 as 3125000.
    for (const Case& c : {Case{38400, 0x27061}, Case{115200, 0x7A61}, Case{460800, 0x6661},
                          Case{921600, 0x7A61}, Case{1041666, 0x6261}, Case{1562500, 0x6161},
                          Case{3125000, 0x6061}, Case{12500000, 0x6061}, Case{1, 0x7A61}}) {
        EXPECT_EQ(baud_to_misc_value(c.baud), c.value) << c.baud;
    }
}

TEST(ChainSetup, PcbaLevelFromTheControllerFlash) {
    struct Case {
        PcbaFlash flash;
        int level;
    };
    // All the fields count: at 700/820 a rate of 95 gives level 4 and 97 with 5 gives level 2,
    // while 650 MHz or all-ones fields give 5.
    for (const Case& c : {Case{{700, 810, 99, 0}, 1}, Case{{700, 820, 95, 0}, 4},
                          Case{{700, 820, 97, 5}, 2}, Case{{700, 830, 12, 0}, 3},
                          Case{{650, 820, 99, 0}, 5}, Case{{0xFFFF, 0xFFFF, 255, 255}, 5}}) {
        EXPECT_EQ(pcba_level_from_flash(c.flash), c.level)
            << c.flash.freq << "/" << c.flash.voltage << "/" << int(c.flash.rate_int);
    }
}

TEST(ChainSetup, PcbaLevelIsReadOnceAndAFailedReadIsReported) {
    FakeHal::instance().reset();
    std::unique_ptr<BackendRuntime> rt(runtime_ctrl_ckb());
    rt->hal = FakeHal::ops();
    // A failed controller call must return 6 and set the level to -1. The failure is not kept: the
    // next call reads the flash again and succeeds.
    FakeHal::instance().pic_result = 1;
    int level = 0;
    EXPECT_EQ(rt->get_pcba_test_level(rt.get(), &level), 6);
    EXPECT_EQ(level, -1);
    FakeHal::instance().pic_result = 0;
    // The two words are little-endian: 0x02BC is 700 and 0x0334 is 820.
    const uint8_t flash[6] = {0xBC, 0x02, 0x34, 0x03, 95, 0};  // 700 MHz, 820 mV, 95.0
    std::memcpy(FakeHal::instance().pic_flash, flash, 6);
    EXPECT_EQ(rt->get_pcba_test_level(rt.get(), &level), 0);
    EXPECT_EQ(level, 4);
    FakeHal::instance().pic_flash[4] = 99;  // not read again
    EXPECT_EQ(rt->get_pcba_test_level(rt.get(), &level), 0);
    EXPECT_EQ(level, 4);
    // The other chip types keep what they were given.
    std::unique_ptr<BackendRuntime> vbk(runtime_ctrl_vbk());
    vbk->pcba_test_level = 3;
    EXPECT_EQ(vbk->get_pcba_test_level(vbk.get(), &level), 0);
    EXPECT_EQ(level, 3);
    FakeHal::instance().reset();
}

TEST(ChainSetup, TheoreticalRates) {
    std::unique_ptr<BackendRuntime> ckb(runtime_ctrl_ckb());
    std::unique_ptr<BackendRuntime> grin(runtime_ctrl_grin29());
    std::unique_ptr<BackendRuntime> vbk(runtime_ctrl_vbk());
    double rate = 0;
    ckb->get_theory_hashrate(ckb.get(), &rate);
    EXPECT_DOUBLE_EQ(rate, 700.0 * 5.4e8);
    grin->freq_in_use.store(200);
    grin->get_theory_hashrate(grin.get(), &rate);
    EXPECT_DOUBLE_EQ(rate, 200.0 * 2 / 30769000 * 1e6);
    // With rate_given set, the result comes from rate_value scaled by 1e9.
    vbk->rate_given = 1;
    vbk->rate_value = 1.5;
    vbk->get_theory_hashrate(vbk.get(), &rate);
    EXPECT_DOUBLE_EQ(rate, 1.5e9);
}

// Sensor reads on a runtime without threads: the fake chain answers the read of
// register 0x20 with a temperature byte.
class Sensor : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHal::instance().reset();
        rt.reset(runtime_ctrl_ckb());
        rt->hal = FakeHal::ops();
        rt->reg_queue = queue_new(1, 0);
        rt->inited.store(1);
        FakeHal::instance().on_reg_frame = [this](const std::vector<uint8_t>& f) {
            // Only a one-chip read (0x42) of register 0x20 is answered. The reply goes straight
            // into reg_queue, as no receive thread exists to move it there.
            if (f[2] == 0x42 && f[5] == 0x20) {
                auto r = chip_reply(0x0000005A, reply_addr, 0x20);
                queue_enqueue(rt->reg_queue, r.data(), r.size());
            }
        };
    }
    void TearDown() override {
        // The reset comes first because it drops the callback, which captures this fixture and
        // writes to the queue freed next.
        FakeHal::instance().reset();
        queue_free(rt->reg_queue);
    }
    std::unique_ptr<BackendRuntime> rt;
    uint8_t reply_addr = 18;
};

TEST_F(Sensor, ExtendedRangeSubtracts64) {
    int temp = -1000, valid = 0;
    rt->read_sensor_temp_local(rt.get(), &temp, &valid, 18);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(temp, 90);
    rt->set_sensor_extern_mode(rt.get());
    EXPECT_EQ(rt->sensor_extended.load(), 1);
    rt->read_sensor_temp_remote(rt.get(), &temp, &valid, 18);
    // The fake sends the same 0x5A as before: 90 - 64 = 26.
    EXPECT_EQ(temp, 26);
    // The select word went to that chip alone before the read.
    const auto& frames = FakeHal::instance().reg_frames;
    // The last frame is the sensor read, so the select write is the one before it. Its value sits
    // in bytes 6 to 9, high byte first.
    const auto& select = frames[frames.size() - 2];
    EXPECT_EQ(select[2], 0x41);
    EXPECT_EQ(select[4], 18);
    EXPECT_EQ(select[8], 0x01);  // 0x01980100
}

TEST_F(Sensor, AReplyFromAnotherChipLeavesTheTemperatureAlone) {
    reply_addr = 27;
    // The start value of -1000 is one no reply here produces, so it shows that temp was left
    // unwritten.
    int temp = -1000, valid = 0;
    rt->read_sensor_temp_local(rt.get(), &temp, &valid, 18);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(temp, -1000);
}

TEST_F(Sensor, ChipSideBaudWritesRegister1C) {
    rt->set_baud(rt.get(), 921600);
    const auto& f = FakeHal::instance().reg_frames.back();
    // A write to all chips (0x51), length 9, address 0, register 0x1C, then 0x00007A61, the word
    // that baud_to_misc_value gives for 921600.
    const std::vector<uint8_t> want = {0x51, 0x09, 0x00, 0x1C, 0x00, 0x00, 0x7A, 0x61};
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 2, f.begin() + 10), want);
    rt->inited.store(0);
    EXPECT_EQ(rt->set_baud(rt.get(), 921600), kRegNotInited);
}

}  // namespace
