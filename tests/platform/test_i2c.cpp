/*
 * Drives the I2C, PWM and fan calls of the platform layer against a fake FPGA and checks the exact
 * register words they produce. The fixture's start brings the platform up, and two tests call an
 * init function before it to pin the -2 refusal. After that the calls work through integer
 * handles, while the fake's access log shows which words were read and written and in what order.
 * Clearing the log between steps keeps one step's accesses out of the next step's expectations.
 */
#include <gtest/gtest.h>

#include "platform/fan.h"
#include "platform/i2c.h"
#include "platform/pwm.h"
#include "tests/platform/board_fixture.h"

using namespace basalt::test;

namespace {

// Splits an 8-bit slave address into the last two descriptor fields: the high nibble and the three
// bits above bit 0, which is dropped. 0xA2 gives 0xA and 1, 0xA4 gives 0xA and 2.
int open_link(int bus, int slave) {
    IicDesc desc{bus, slave >> 4, (slave >> 1) & 7};
    return iic_init(&desc);
}

}  // namespace

TEST_F(BoardTest, WriteSendsOneCommandWordPerByteAfterAReadyPoll) {
    start(0);
    int h = open_link(0, 0xA2);
    ASSERT_GT(h, 0);
    const uint8_t bytes[] = {0x55, 0xAA, 0x04};
    EXPECT_EQ(iic_write(h, bytes, 3), 3);
    std::vector<Access> log = fpga->log();
    // Three bytes make six accesses, so even indexes are polls and odd ones command writes. The
    // size is asserted first because the loop indexes up to 5.
    ASSERT_EQ(log.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(log[2 * i].write);
        EXPECT_EQ(log[2 * i].index, word::kI2c);
        EXPECT_TRUE(log[2 * i + 1].write);
        // The 0xA and 1 of slave 0xA2 land in bits 20-23 and 16-19, and the data byte fills the
        // low eight bits.
        EXPECT_EQ(log[2 * i + 1].value, 0x00A10000u | bytes[i]);
    }
    iic_uninit(h);
}

TEST_F(BoardTest, RegisterTransfersCarryTheRegisterNumberPerByte) {
    start(0);
    int h0 = open_link(0, 0xA4);
    int h1 = open_link(1, 0xA4);
    const uint8_t reg = 0x20;
    const uint8_t data[] = {7, 8};
    EXPECT_EQ(iic_write_reg(h0, &reg, 1, data, 2), 2);
    // Bits 8-15 hold the register number, which moves on with each byte: 7 goes to 0x20 and 8 to
    // 0x21. Bit 24 is set here but was clear in the plain write.
    EXPECT_EQ(fpga->writes_to(word::kI2c), (std::vector<uint32_t>{0x01A22007, 0x01A22108}));
    fpga->clear_log();
    uint8_t buf[2];
    EXPECT_EQ(iic_read_reg(h0, &reg, 1, buf, 1), 1);
    EXPECT_EQ(iic_read_reg(h1, &reg, 1, buf, 1), 1);  // bus 1 takes a plain read
    // Both reads set bit 25. Bus 0 keeps bit 24 as well, while bus 1 has bit 26 set and bit 24
    // clear.
    EXPECT_EQ(fpga->writes_to(word::kI2c), (std::vector<uint32_t>{0x03A22000, 0x06A22000}));

    fpga->clear_log();
    const uint8_t wide[2] = {0, 1};
    testing::internal::CaptureStdout();
    EXPECT_EQ(iic_read_reg(h0, wide, 2, buf, 1), -3);
    EXPECT_EQ(iic_write_reg(h0, wide, 2, data, 1), -3);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "more than one byte reg address is not supported"),
              std::string::npos);
    EXPECT_TRUE(fpga->log().empty());
    iic_uninit(h0);
    iic_uninit(h1);
}

TEST_F(BoardTest, HandlesCountUpAndRestartWhenAllAreGone) {
    EXPECT_EQ(i2c_init(0), -2);  // before the platform
    start(0);
    int a = i2c_init(0), b = i2c_init(0);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(i2c_uninit(a), 0);
    EXPECT_EQ(i2c_uninit(b), 0);
    // With both handles given back, numbering starts again at 1 instead of going on to b + 1.
    EXPECT_EQ(i2c_init(0), 1);
    EXPECT_EQ(i2c_uninit(1), 0);
    uint8_t byte = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(i2c_write(42, &byte, 1), -2);
    EXPECT_EQ(i2c_uninit(42), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ctx 42 not inited"), std::string::npos);
    EXPECT_NE(out.find("ctx(42) is not inited"), std::string::npos);
    EXPECT_EQ(iic_init(nullptr), -3);
}

TEST_F(BoardTest, AMasterThatNeverBecomesReadyEndsTheTransfer) {
    start(0);
    int h = open_link(0, 0xA0);
    fpga->set_i2c_ready(false);
    uint8_t byte = 0x55;
    testing::internal::CaptureStdout();
    EXPECT_EQ(iic_write(h, &byte, 1), -2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("iic not ready 4 write"),
              std::string::npos);
    // The transfer uses up its full poll budget and then gives up without sending a command word.
    EXPECT_EQ(fpga->reads_of(word::kI2c), kI2cReadyPolls);
    EXPECT_TRUE(fpga->writes_to(word::kI2c).empty());
    iic_uninit(h);
}

TEST_F(BoardTest, PwmWritesOnAndOffShares) {
    EXPECT_EQ(pwm_init(0, 1), -2);  // before the platform
    start(0);
    EXPECT_EQ(pwm_init(0, 1), 1);
    EXPECT_EQ(pwm_init(1, 1), 2);
    EXPECT_EQ(pwm_init(2, 1), -3);
    struct Case {
        int duty;
        uint32_t reg;
        int read_back;
    } cases[] = {
        {150, 0x00640000, 100}, {30, 0x001E0046, 30}, {0, 0x00000064, 0}, {-5, 0x00000064, 0}};
    // The duty is clamped to 0-100, then the on share goes in the upper half and the remainder to
    // 100 in the lower: 30 gives 0x1E and 0x46 (70), while 150 becomes 100 and 0.
    for (const Case& c : cases) {
        EXPECT_EQ(pwm_set(1, c.duty), 0);
        EXPECT_EQ(fpga->get(word::kPwm), c.reg) << c.duty;
        int duty = -1;
        EXPECT_EQ(pwm_get(1, &duty), 0);
        EXPECT_EQ(duty, c.read_back);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(pwm_set(2, 50), 0);
    EXPECT_EQ(pwm_set(7, 50), -3);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("pwm type 1 not supported"), std::string::npos);
    // Setting handle 2 left the register alone: it still holds 0x64 from the last case, where -5
    // was taken as 0.
    EXPECT_EQ(fpga->get(word::kPwm), 0x64u);
    int duty = 0;
    EXPECT_EQ(pwm_get(2, &duty), -5);
}

TEST_F(BoardTest, FanSpeedWaitsForTheFanToShowUp) {
    start(0);
    int reads = 0;
    fpga->set_read_hook([&](uint32_t index) -> std::optional<uint32_t> {
        if (index != word::kFan) return std::nullopt;
        // Bits 8 and up name the fan and the low byte is its speed: 0x19 is 25, and 25 * 120 is
        // 3000. The fourth read is the first one about fan 2.
        return ++reads < 4 ? 0x0150u : 0x0219u;  // fan 1 first, then fan 2 at 0x19 * 120
    });
    EXPECT_EQ(fan_get_realtime_speed(2), 3000);
    EXPECT_EQ(reads, 4);
    fpga->clear_log();
    EXPECT_EQ(fan_get_realtime_speed(5), -1);
    // The hook goes on showing fan 2, so the request for fan 5 spends all its reads before it
    // fails.
    EXPECT_EQ(fpga->reads_of(word::kFan), kFanSpeedReads);
    EXPECT_EQ(fan_get_max_num(), 2);
    EXPECT_EQ(fan_get_max_speed(1), 6000);
}

TEST_F(BoardTest, FanPowerLinesAreSwitchedOnAtStart) {
    start(0);
    EXPECT_EQ(gpio_value(954), "1");
    EXPECT_EQ(gpio_value(955), "1");
}
