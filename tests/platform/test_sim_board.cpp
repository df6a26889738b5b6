// The platform layer against the in-process board simulator: the real socket seam, I2C
// master, voltage controllers, UART channels and chips.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/option_values.h"
#include "monitor/fan.h"
#include "platform/fpga.h"
#include "platform/hal.h"
#include "platform/pic.h"
#include "platform/platform.h"
#include "sim/pic.h"
#include "sim/simulator.h"
#include "tests/platform/fake_fpga.h"

using namespace basalt::test;

// Each test gets its own running simulator with two ckb chains of four chips. The order in SetUp
// matters: the simulator starts first, its paths then go into the environment, and only after that
// does dev_init_hal open the board.
class SimBoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        basalt::sim::SimOptions o;
        o.dir = tmp.path;
        o.algo = "ckb";
        o.chains = 2;
        o.chips_per_chain = 4;
        ASSERT_TRUE(sim.start(o));
        ::setenv("BASALT_FPGA_DEV", sim.fpga_socket_path().c_str(), 1);
        ::setenv("BASALT_GPIO_ROOT", sim.gpio_root().c_str(), 1);
        ::setenv("BASALT_LCD_DEV", sim.lcd_path().c_str(), 1);
        ::setenv("HAL_CONFIG_PATH", sim.config_dir().c_str(), 1);
        testing::internal::CaptureStdout();
        ASSERT_EQ(dev_init_hal(), 0);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        dev_exit_hal();
        sim.stop();
    }
    // Members are destroyed in reverse order, so the directory handed to the simulator as its dir
    // outlives it.
    TempDir tmp;
    basalt::sim::Simulator sim;
};

TEST_F(SimBoardTest, FindsThePluggedChains) {
    EXPECT_EQ(scan_miner_device_hal(), 2);
    EXPECT_EQ(convert_offset_to_chain_id(1), 1);
    EXPECT_EQ(get_hardware_version(), sim.options().hw_version);
}

TEST_F(SimBoardTest, PowerOnRaisesThreeDomainsAndChipsAnswerOverTheUart) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(power_on_hal(0, 820), 0);
    basalt::sim::BoardState st = sim.state();
    EXPECT_TRUE(st.chains[0].powered);
    EXPECT_TRUE(st.chains[0].dc_dc_on);
    // One requested voltage must appear in all three domains. The extra parentheses keep the
    // commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(st.chains[0].voltages_mv, (std::array<int, 3>{820, 820, 820}));
    EXPECT_FALSE(st.chains[1].powered);

    // Read chip register 0 from every chip of the chain.
    const uint8_t read_all[] = {0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A};
    // Success is the number of bytes sent, here the whole seven-byte command, not 0 as in the
    // calls around it.
    ASSERT_EQ(dev_send_reg_cmd_hal(0, read_all, sizeof read_all), 7);
    std::vector<uint8_t> got;
    // Replies may arrive in pieces, so they are gathered until 4 chips x 10 bytes = 40 are in.
    // Only an empty read sleeps, which limits the wait to about 200 x 10 ms = 2 seconds.
    for (int i = 0; i < 200 && got.size() < 40; ++i) {
        uint8_t buf[64];
        int n = dev_read_nonce_reg_data_hal(0, buf, sizeof buf);
        got.insert(got.end(), buf, buf + n);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(got.size(), 40u);
    for (size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(got[10 * r], 0xAA);
        EXPECT_EQ(got[10 * r + 1], 0x55);
        // The high byte comes first: 0x20 << 8 | 0x40 gives 0x2040.
        EXPECT_EQ(got[10 * r + 2] << 8 | got[10 * r + 3], 0x2040);  // the ckb chip identifier
    }
    EXPECT_EQ(heartbeat_to_hal(0), 0);
    EXPECT_EQ(power_off_hal(0), 0);
    EXPECT_FALSE(sim.state().chains[0].dc_dc_on);
}

// The voltage controller's watchdog: it waits for the first heartbeat after power-on (the
// chips are set up first), keeps the power on while heartbeats come, turns the chain off
// once they stop for its time-out, and a late heartbeat does not bring the power back.
// Without a watchdog the chain stays on.
TEST_F(SimBoardTest, ControllerWatchdogTurnsTheChainOffWhenHeartbeatsStop) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    // Asks the simulator for its state anew at every call, so the loops below see the chain
    // change.
    const auto powered = [&] { return sim.state().chains[0].powered; };
    ASSERT_EQ(sim.control("watchdog * 3"), "ok");
    testing::internal::CaptureStdout();
    ASSERT_EQ(power_on_hal(0, 820), 0);
    // Longer than the 3 second time-out, so a watchdog that counted from power-on would already
    // have cut the power.
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(powered());
    // The loop also outlasts the time-out. The chain survives it only if each heartbeat, 500 ms
    // after the last, starts the count again.
    for (const auto start = Clock::now(); Clock::now() - start < 4s;) {
        ASSERT_EQ(heartbeat_to_hal(0), 0);
        ASSERT_TRUE(powered());
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(heartbeat_to_hal(0), 0);
    const auto last = Clock::now();
    while (powered() && Clock::now() - last < 10s) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(powered());
    // The lower bound is half a second under the time-out, because the clock is read only after
    // the heartbeat has returned. An early cut-off still fails here.
    EXPECT_GE(Clock::now() - last, 2500ms);
    // The controller still answers a heartbeat after its trip, so the return value says nothing
    // about power; the state read next does.
    EXPECT_EQ(heartbeat_to_hal(0), 0);
    basalt::sim::BoardState st = sim.state();
    EXPECT_FALSE(st.chains[0].powered);
    EXPECT_FALSE(st.chains[0].dc_dc_on);
    EXPECT_EQ(st.chains[0].watchdog_trips, 1u);
    EXPECT_EQ(st.chains[1].watchdog_trips, 0u);

    // The heartbeat below would arm a watchdog, and the 4 seconds of silence after it would exceed
    // the earlier 3 second limit.
    ASSERT_EQ(sim.control("watchdog 0 off"), "ok");
    ASSERT_EQ(power_on_hal(0, 820), 0);
    ASSERT_EQ(heartbeat_to_hal(0), 0);
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(powered());
    testing::internal::GetCapturedStdout();
    // Zero is outside the accepted range and is not another way to say off. In the next line chain
    // 2 is refused because the two chains are 0 and 1.
    EXPECT_EQ(sim.control("watchdog 0 0"), "error: expected seconds (1-3600) or off");
    EXPECT_EQ(sim.control("watchdog 2 5"), "error: bad chain");
}

TEST_F(SimBoardTest, ControllerFlashHoldsTheTestData) {
    uint8_t buf[6] = {};
    testing::internal::CaptureStdout();
    // The upper 16 bits of the third argument carry 6, the size of buf: 6 << 16 is 0x60000.
    ASSERT_EQ(pic_operation_to_hal(1, 0x34, 6u << 16, buf), 0);
    testing::internal::GetCapturedStdout();
    // The low byte comes first, unlike in the chip replies: 700 is 0x02BC, stored as 0xBC, 0x02.
    EXPECT_EQ(buf[0] | buf[1] << 8, 700);
    EXPECT_EQ(buf[2] | buf[3] << 8, 820);
    EXPECT_EQ(buf[4], 99);
    EXPECT_EQ(buf[5], 0);
}

TEST_F(SimBoardTest, StartupFanCheckPassesAndLeavesSixtyPercent) {
    fan_pwm_fixed = false;
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_fan_valiad(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sim.state().pwm, 60);
}

// Does without the fixture, whose SetUp requires dev_init_hal to succeed; here the handshake must
// be stuck before the first call.
TEST(SimBoardStart, StuckHandshakeEndsStartUpWithAMessage) {
    TempDir tmp;
    basalt::sim::Simulator sim;
    basalt::sim::SimOptions o;
    o.dir = tmp.path;
    o.algo = "ckb";
    o.chains = 1;
    ASSERT_TRUE(sim.start(o));
    ASSERT_EQ(sim.control("handshake stuck"), "ok");
    ::setenv("BASALT_FPGA_DEV", sim.fpga_socket_path().c_str(), 1);
    ::setenv("BASALT_GPIO_ROOT", sim.gpio_root().c_str(), 1);
    ::setenv("BASALT_LCD_DEV", sim.lcd_path().c_str(), 1);
    ::setenv("HAL_CONFIG_PATH", sim.config_dir().c_str(), 1);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(dev_init_hal(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    // The limit is the full polling time plus 2 seconds for the rest of start-up, so a hang fails
    // the test.
    EXPECT_LT(took, kHandshakePoll * kHandshakeTries + std::chrono::seconds(2));
    EXPECT_NE(out.find("fpga handshake failed: still busy after 5000 ms"), std::string::npos)
        << out;
    EXPECT_NE(out.find("fpga init failed"), std::string::npos) << out;

    // Unstuck, the next start-up goes through.
    ASSERT_EQ(sim.control("handshake ok"), "ok");
    // The same process and environment are used again, so the failed attempt must leave nothing
    // behind that blocks a second one.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev_init_hal(), 0);
    testing::internal::GetCapturedStdout();
    dev_exit_hal();
    sim.stop();
}

// The daemon's command codes against the simulated controller's own parsing: every request
// the daemon names is one the controller takes, and its reply echoes the code.
TEST(PicCodes, EveryNamedRequestIsUnderstoodByTheController) {
    struct Case {
        PicCmd cmd;
        std::vector<uint8_t> data;
    } cases[] = {
        {PicCmd::set_flash_pointer, {0x06, 0x00}},
        {PicCmd::send_data, std::vector<uint8_t>(16, 0)},
        {PicCmd::read_flash, {}},
        {PicCmd::erase_flash, {}},
        {PicCmd::write_flash, {}},
        {PicCmd::read_flash_pointer, {}},
        {PicCmd::set_voltage, {0x20}},
        {PicCmd::write_hash_id, std::vector<uint8_t>(12, 1)},
        {PicCmd::read_hash_id, {}},
        {PicCmd::jump_to_app, {}},
        {PicCmd::enable_dc_dc, {1}},
        {PicCmd::heartbeat, {}},
        {PicCmd::software_version, {}},
        {PicCmd::get_voltage, {}},
        {PicCmd::write_temperature_offset, std::vector<uint8_t>(8, 2)},
        {PicCmd::read_temperature_offset, {}},
        {PicCmd::save_freq, {0x02, 0xBC}},
        {PicCmd::get_freq, {}},
        {PicCmd::dc_dc, {0xA1, 0x21, 0x02}},
        {PicCmd::write_flash_data, {0x00, 0x02, 0x01, 0x02}},
        {PicCmd::read_flash_data, {0x00, 0x06}},
        {PicCmd::reset, {}},
    };
    // One controller takes all the requests in turn, so its counters keep growing and each case
    // compares them with values read just before.
    basalt::sim::Pic pic;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(pic_code(c.cmd)));
        uint8_t frame[40];
        // The 40 bytes hold the longest payload here, 16 bytes, together with its framing.
        const int n = pic_build_frame(pic_code(c.cmd), c.data.data(), int(c.data.size()), frame,
                                      sizeof frame);
        ASSERT_GT(n, 0);
        const uint64_t bad = pic.bad_requests, taken = pic.requests;
        for (int i = 0; i < n; ++i) pic.write_byte(frame[i]);
        EXPECT_EQ(pic.bad_requests, bad);
        // Exactly one more request means the frame's length was understood: the parser neither
        // waits for more bytes nor sees two requests.
        EXPECT_EQ(pic.requests, taken + 1);
        // The initializers run from left to right, so first really holds the earlier reply byte.
        const uint8_t first = pic.read_byte(), second = pic.read_byte();
        // Acks are "code 01"; data replies "length code ...".
        EXPECT_TRUE(first == pic_code(c.cmd) || second == pic_code(c.cmd))
            << int(first) << " " << int(second);
    }
}
