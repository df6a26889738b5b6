/*
 * Checks how requests to the voltage controller are framed and how its replies are judged before
 * use. The frame table needs no board; the other tests start one chain on the fake FPGA and talk
 * through that chain's I2C handle. The fake either replays fixed bytes or, with set_pic(nullptr),
 * falls back to its built-in controller, and it records the request frames it was sent. Replies
 * with a wrong code, status or checksum must fail the call, and regulator voltages travel inside
 * the same frames.
 */
#include <gtest/gtest.h>

#include "platform/hal.h"
#include "platform/pic.h"
#include "tests/platform/board_fixture.h"

using namespace basalt::test;
using Bytes = std::vector<uint8_t>;

// A frame is 0x55 0xAA, a length, the command, the data and a 16-bit sum, high byte first. The
// length counts itself, the command, the data and the sum, so it is the data size plus 4. For 0x15
// with data 0x01 that is 5, and 0x05 + 0x15 + 0x01 = 0x1B.
TEST(PicFrame, ChecksumsCoverLengthCommandAndData) {
    struct Case {
        uint8_t cmd;
        Bytes data;
        Bytes frame;
    } cases[] = {
        {0x07, {}, {0x55, 0xAA, 0x04, 0x07, 0x00, 0x0B}},
        {0x06, {}, {0x55, 0xAA, 0x04, 0x06, 0x00, 0x0A}},
        {0x16, {}, {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A}},
        {0x15, {0x01}, {0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B}},
        {0x18, {}, {0x55, 0xAA, 0x04, 0x18, 0x00, 0x1C}},
        // flash commands leave the address byte out of the sum
        {0x34, {0x00, 0x06}, {0x55, 0xAA, 0x06, 0x34, 0x00, 0x06, 0x00, 0x40}},
        {0x34, {0x10, 0x06}, {0x55, 0xAA, 0x06, 0x34, 0x10, 0x06, 0x00, 0x40}},
        {0x33,
         {0x05, 0x02, 0x01, 0x02},
         {0x55, 0xAA, 0x08, 0x33, 0x05, 0x02, 0x01, 0x02, 0x00, 0x40}},
        {0x32, {0xA0, 0x00, 0xFF}, {0x55, 0xAA, 0x07, 0x32, 0xA0, 0x00, 0xFF, 0x01, 0xD8}},
    };
    for (const Case& c : cases) {
        uint8_t out[40];
        int n =
            pic_build_frame(c.cmd, c.data.data(), static_cast<int>(c.data.size()), out, sizeof out);
        EXPECT_EQ(Bytes(out, out + n), c.frame) << std::hex << int(c.cmd);
    }
    uint8_t small[6];
    const uint8_t one = 1;
    // One data byte makes a frame of 7 bytes, which does not fit in 6, so the builder returns -1.
    EXPECT_EQ(pic_build_frame(0x15, &one, 1, small, sizeof small), -1);
}

class PicTest : public BoardTest {
protected:
    // The base set-up has to run first because it prepares the fake board, and the handle in
    // g_chain_info is read only after start has filled it.
    void SetUp() override {
        BoardTest::SetUp();
        start(0x1);
        h = g_chain_info[0].i2c_fd;
    }
    // The controller answers every request with these bytes.
    void reply_with(Bytes reply) {
        // Captured by value, because the handler is used long after the argument of reply_with is
        // gone.
        fpga->set_pic([reply](int, const Bytes&) { return reply; });
    }
    int h = -1;
};

TEST_F(PicTest, FrequencyReplyIsCheckedBeforeUse) {
    // The sum is 0x06 + 0x25 + 0x02 + 0xBC = 0xE9, and the frequency comes high byte first: 0x02BC
    // is 700.
    reply_with({0x06, 0x25, 0x02, 0xBC, 0x00, 0xE9});
    uint16_t freq = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_PIC16F1704_freq(h, &freq), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(freq, 700);
    EXPECT_NE(out.find("--- get_PIC16F1704_freq read_back_data[0] = 0x06"), std::string::npos);
    EXPECT_NE(out.find("ok, freq = 700"), std::string::npos);
    EXPECT_EQ(fpga->pic_frames(), (std::vector<Bytes>{{0x55, 0xAA, 0x04, 0x25, 0x00, 0x29}}));

    reply_with({0x06, 0x25, 0x02, 0xBC, 0x00, 0xE8});
    freq = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_PIC16F1704_freq(h, &freq), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("failed! crc = 0x00e9"),
              std::string::npos);
    // A reply with a bad sum leaves the caller's variable as it was.
    EXPECT_EQ(freq, 0);
}

TEST_F(PicTest, VoltageCodeAndFlashDataAreCopiedOut) {
    // The sum 0x05 + 0x18 + 0xE8 = 0x105 needs both checksum bytes.
    reply_with({0x05, 0x18, 0xE8, 0x01, 0x05});
    uint8_t code = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_PIC16F1704_voltage(h, &code), 0);
    EXPECT_EQ(code, 0xE8);

    fpga->set_pic(nullptr);  // the built-in controller holds 700, 820, 99.0 at address 0
    fpga->clear_log();
    uint8_t data[6] = {};
    EXPECT_EQ(read_data_from_PIC16F1704_flash(h, data, 0, 6), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fpga->pic_frames(),
              (std::vector<Bytes>{{0x55, 0xAA, 0x06, 0x34, 0x00, 0x06, 0x00, 0x40}}));
    // Flash words are stored low byte first, unlike the frequency reply: 0xBC 0x02 is 700 and 0x34
    // 0x03 is 820.
    EXPECT_EQ(Bytes(data, data + 6), (Bytes{0xBC, 0x02, 0x34, 0x03, 99, 0}));
    EXPECT_EQ(read_data_from_PIC16F1704_flash(h, data, 0, 36),
              -1);  // a reply that long does not fit
}

TEST_F(PicTest, GarbageShortAndSilentRepliesAreRejected) {
    struct Case {
        Bytes reply;
        const char* message;
    } cases[] = {
        {{}, "heart_beat_PIC16F1704 chain"},
        {{0x06, 0x17, 0x01}, "read_back_data[1] = 0x17"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "read_back_data[0] = 0xff"},
    };
    for (const Case& c : cases) {
        reply_with(c.reply);
        testing::internal::CaptureStdout();
        EXPECT_EQ(heartbeat_to_hal(0), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.message), std::string::npos);
    }
    // The code is echoed, but the second byte is 0x00 where an ack carries 0x01, so the reset
    // counts as failed.
    reply_with({0x07, 0x00});
    testing::internal::CaptureStdout();
    EXPECT_EQ(reset_PIC16F1704_pic(h), -1);
    std::string expected = "i2c-slave " + std::to_string(h) +
                           " failed! read_back_data[0] = 0x07, read_back_data[1] = 0x00";
    EXPECT_NE(testing::internal::GetCapturedStdout().find(expected), std::string::npos);
    // The sum is right, 0x05 + 0x17 + 0x01 = 0x1D, so only the code 0x17 in place of 0x18 gives
    // the reply away.
    reply_with({0x05, 0x17, 0x01, 0x00, 0x1D});  // a data reply of another command
    uint8_t version = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_PIC16F1704_voltage(h, &version), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("--- get_PIC16F1704_voltage failed!\n"),
              std::string::npos);
}

TEST_F(PicTest, RegulatorVoltageOutsideTheRangeBecomesNineHundred) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_dc_dc(h, 0x51, 0), 900);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "illegal voltage [810, 990], set default voltage 900"),
              std::string::npos);
    EXPECT_EQ(fpga->domain_mv(0xA0, 0x51), 900);
    fpga->clear_log();
    EXPECT_EQ(write_dc_dc(h, 0x50, 820), 820);
    std::vector<Bytes> frames = fpga->pic_frames();
    ASSERT_EQ(frames.size(), 3u);
    // Address 0x50 is sent shifted left by one, with bit 0 telling a read from a write: 0xA0
    // writes, 0xA1 reads. The second frame writes 820 (0x0334, low byte first) to 0x21, and the
    // third asks for two bytes back from there.
    EXPECT_EQ(frames[0], (Bytes{0x55, 0xAA, 0x07, 0x32, 0xA0, 0x00, 0xFF, 0x01, 0xD8}));
    EXPECT_EQ(frames[1], (Bytes{0x55, 0xAA, 0x08, 0x32, 0xA0, 0x21, 0x34, 0x03, 0x01, 0x32}));
    EXPECT_EQ(frames[2], (Bytes{0x55, 0xAA, 0x07, 0x32, 0xA1, 0x21, 0x02, 0x00, 0xFD}));
}

TEST_F(PicTest, RegulatorThatReadsBackOffIsTriedFourTimes) {
    int read_backs = 0;
    fpga->set_pic([&](int, const Bytes& f) -> Bytes {
        // f[4] is the first data byte, the shifted regulator address, so an odd value marks a
        // read-back.
        if (f[4] % 2 == 1) {
            ++read_backs;
            return {0x05, 0x32, 0x01, 0x90, 0x03};  // 912
        }
        return {0x05, 0x32, 0x01, 0x00, 0x00};
    });
    testing::internal::CaptureStderr();
    // After the last try the call returns the voltage it read, 912 (0x0390), and not the one
    // requested.
    EXPECT_EQ(write_dc_dc(h, 0x54, 900), 912);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("set vol 900, get vol 912, set again!"),
              std::string::npos);
    EXPECT_EQ(read_backs, 4);
}

TEST_F(PicTest, ThreeDomainReadNeedsRoomForThree) {
    uint16_t v[3] = {};
    EXPECT_EQ(get_chain_isl_voltage(h, v, 2), -1);
    // The room is checked before the bus is used, so a refused call causes no register access.
    EXPECT_TRUE(fpga->log().empty());
}
