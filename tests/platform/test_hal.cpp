/*
 * Drives the hardware layer from start to power-off and checks what arrives at the fake board.
 * Callers name a device by its offset among the plugged chains, and the layer turns that into a
 * chain, a UART channel and a controller address. Results are read from the fake's registers, its
 * access log and the state of its built-in voltage controller.
 */
#include <gtest/gtest.h>

#include "platform/hal.h"
#include "platform/uart.h"
#include "tests/platform/board_fixture.h"

using namespace basalt::test;

TEST_F(BoardTest, InitFindsChainsOpensTheirControllersAndSetsTheDefaultBaud) {
    // Bits 1 and 2 plug chains 1 and 2, which become offsets 0 and 1. The test calls dev_init_hal
    // itself so that it can capture the start-up output.
    fpga->set(word::kPlug, 0x6);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_EQ(dev_init_hal(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(scan_miner_device_hal(), 2);
    EXPECT_EQ(convert_offset_to_chain_id(0), 1);
    EXPECT_EQ(convert_offset_to_chain_id(1), 2);
    EXPECT_NE(out.find("chainid 2 slave high = 0a, slave low = 02"), std::string::npos);
    EXPECT_NE(out.find("dev_config_hal: set zynq bt8d 26"), std::string::npos);
    EXPECT_NE(err.find("chain_offset 1, chain 2"), std::string::npos);
    EXPECT_EQ(fpga->get(word::kBaud), 26u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(sub_dev_init_hal(1), 2);
    EXPECT_EQ(sub_dev_init_hal(2), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("warning: get pcie fd error"),
              std::string::npos);
}

TEST_F(BoardTest, BaudRatesMapToRegisterValues) {
    start();
    struct Case {
        int baud;
        // Register values do not follow the order of the rates, and a rate outside the list falls
        // back to 26, as 115200, 38400 and 1 show.
        uint32_t value;
    } cases[] = {{460800, 6},   {921600, 2},   {1562500, 1}, {3125000, 0}, {6250000, 3},
                 {12500000, 4}, {25000000, 5}, {115200, 26}, {38400, 26},  {1, 26}};
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        EXPECT_EQ(dev_config_hal(c.baud), 0);
        EXPECT_EQ(fpga->get(word::kBaud), c.value) << c.baud;
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(BoardTest, WorkGoesOutInPiecesOf128Bytes) {
    start(0x1);
    struct Case {
        int length;
        // Each trigger is bit 31 plus the piece length: 253 is sent as 128 + 125 (0x7D). An exact
        // multiple of 128 ends with an empty piece, so 256 gives three triggers.
        std::vector<uint32_t> sends;
    } cases[] = {
        {253, {0x80000080, 0x8000007D}},
        {54, {0x80000036}},
        {256, {0x80000080, 0x80000080, 0x80000000}},
    };
    std::vector<uint8_t> work(256, 0x11);
    for (const Case& c : cases) {
        fpga->clear_log();
        EXPECT_EQ(dev_send_work_cmd_hal(0, work.data(), c.length), c.length);
        EXPECT_EQ(fpga->writes_to(word::ready(0)), c.sends) << c.length;
    }
    EXPECT_EQ(dev_send_work_cmd_hal(4, work.data(), 54), 0);  // no such device
}

// The upper 16 bits of the third argument carry the length. Refused and successful calls both
// return 0, so only the empty log shows that the first three sent nothing.
TEST_F(BoardTest, ControllerOperationsNeedTheirLength) {
    start(0x1);
    uint8_t buf[8] = {};
    EXPECT_EQ(pic_operation_to_hal(0, 0x10, 2u << 16, buf), 0);
    EXPECT_EQ(pic_operation_to_hal(0, 0x25, 1u << 16, buf), 0);
    EXPECT_EQ(pic_operation_to_hal(0, 0x99, 1u << 16, buf), 0);
    EXPECT_TRUE(fpga->log().empty());
    testing::internal::CaptureStdout();
    EXPECT_EQ(pic_operation_to_hal(0, 0x25, 2u << 16, buf), 0);
    // The controller sends 700 as 02 BC, high byte first, while the buffer receives it low byte
    // first.
    EXPECT_EQ(buf[0] | buf[1] << 8, 700);
    EXPECT_EQ(pic_operation_to_hal(0, 0x34, 6u << 16, buf), 0);
    // Bytes 2 and 3 of the fake's flash are 34 03, which is 820.
    EXPECT_EQ(buf[2] | buf[3] << 8, 820);
    testing::internal::GetCapturedStdout();
}

TEST_F(BoardTest, PowerOnHoldsResetSetsEveryDomainAndSwitchesTheConverterOn) {
    // Only chain 1 is plugged, so offset 0 addresses its controller at 0xA2.
    start(0x2);
    fpga->set(word::kReset, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(power_on_hal(0, 850), 0);
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    for (int domain : {0x50, 0x51, 0x54}) EXPECT_EQ(fpga->domain_mv(0xA2, domain), 850);
    EXPECT_TRUE(fpga->dc_dc_on(0xA2));
    // Bit 1 is set first and cleared at the end: the chain is held in reset during power-on. The
    // set() call above leaves no entry in this list.
    EXPECT_EQ(fpga->writes_to(word::kReset), (std::vector<uint32_t>{0x2, 0x0}));
    EXPECT_NE(err.find("Set one chain ISL: domain addr = 54 set vol 850, get vol 850"),
              std::string::npos);
    // reset, jump to application, then the regulators, then DC-DC on
    std::vector<std::vector<uint8_t>> frames = fpga->pic_frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0][3], 0x07);
    EXPECT_EQ(frames[1][3], 0x06);
    EXPECT_EQ(frames.back(), (std::vector<uint8_t>{0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B}));

    testing::internal::CaptureStdout();
    EXPECT_EQ(power_off_hal(0), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fpga->dc_dc_on(0xA2));
}

TEST_F(BoardTest, SoftResetDrainsTheChannel) {
    start(0x1);
    fpga->queue_rx(0, std::vector<uint8_t>(40, 0xAA));
    softreset_hal(0);
    EXPECT_EQ(uart_get_readable_byte_num(0), 0);
}
