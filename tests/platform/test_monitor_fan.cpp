/*
 * Tests the fan start-up check, the duty setting and the fan power lines. A read hook plays the
 * tachometer word, the logged PWM writes show the duties that were set, and files under the fake
 * GPIO root show the LED and power lines. fan_pwm_fixed and fan_pwm are globals that outlive a
 * test, so the tests that depend on them set them first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include "base/option_values.h"
#include "monitor/fan.h"
#include "platform/fan.h"
#include "platform/ui.h"
#include "tests/platform/board_fixture.h"

using namespace basalt::test;

namespace {

// The tachometer shows fan 0 and fan 1 in turn at the given raw speeds (x 120 rpm).
FakeFpga::ReadHook tachometer(uint32_t fan0, uint32_t fan1) {
    // A std::function may be copied, so the turn counter sits behind a shared_ptr: copies keep one
    // count and the fans still alternate. Bit 8 (0x100) marks a reading as fan 1, with the speed
    // in the bits below it.
    auto turn = std::make_shared<int>(0);
    return [=](uint32_t index) -> std::optional<uint32_t> {
        if (index != word::kFan) return std::nullopt;
        return (*turn)++ % 2 == 0 ? fan0 : (0x100u | fan1);
    };
}

}  // namespace

TEST_F(BoardTest, StartupCheckPassesWithTwoFansAtFullSpeedAndLeavesSixtyPercent) {
    start();
    red_led_on();
    fpga->set_read_hook(tachometer(45, 46));  // 5400 and 5520 rpm: at least 90 % of 6000
    fan_pwm_fixed = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_fan_valiad(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Begain check_fan_valiad"), std::string::npos);
    EXPECT_NE(err.find("check_fan_valiad, check_fan_speed ok, fan_num = 2"), std::string::npos);
    // The high half holds the duty and the low half the rest of 100: 0x64 (100) and 0 for full
    // speed, then 0x3C (60) and 0x28 (40).
    EXPECT_EQ(fpga->writes_to(word::kPwm), (std::vector<uint32_t>{0x00640000, 0x003C0028}));
    EXPECT_EQ(fan_pwm_get(), 60);
    EXPECT_EQ(gpio_value(941), "0");
    EXPECT_EQ(gpio_value(942), "0");
}

TEST_F(BoardTest, FixedDutyOverridesEveryRequest) {
    start();
    fan_pwm_fixed = true;
    fan_pwm = 45;
    EXPECT_EQ(check_fan_valiad(), 0);  // returns at once, whatever the fans do
    EXPECT_TRUE(fpga->writes_to(word::kPwm).empty());
    // While the duty is fixed, a request for 20 returns 0 but 45 stays in force; once the flag is
    // cleared, the same request takes effect.
    EXPECT_EQ(fan_pwm_set(20), 0);
    EXPECT_EQ(fan_pwm_get(), 45);
    fan_pwm_fixed = false;
    EXPECT_EQ(fan_pwm_set(20), 0);
    EXPECT_EQ(fan_pwm_get(), 20);
}

TEST_F(BoardTest, StoppedFansNeverPassTheCheckEvenWithoutAMaximumInTheTable) {
    // Leaves out the maximum speed of both fans, so there is nothing to take 90 % of. The file has
    // to be replaced before the start loads it.
    std::ofstream(tmp.path + "/hal_conf.json")
        << "{\"chain\":[{\"id\":0,\"uart\":0,\"plug\":0,\"reset\":0}],"
        << "\"fan\":[{\"id\":0,\"name\":0},{\"id\":1,\"name\":1}],"
        << "\"red\":941,\"green\":942,\"reset\":943,\"ipreport\":944}";
    start();
    // Atomic because the test changes the speed while the hook may be reading it on another
    // thread, and shared because the hook can outlive this function's locals.
    auto raw = std::make_shared<std::atomic<uint32_t>>(0);  // both fans stopped
    auto turn = std::make_shared<int>(0);
    fpga->set_read_hook([=](uint32_t index) -> std::optional<uint32_t> {
        if (index != word::kFan) return std::nullopt;
        return (*turn)++ % 2 == 0 ? raw->load() : (0x100u | raw->load());
    });
    fan_pwm_fixed = false;
    testing::internal::CaptureStderr();
    // The check blocks until the fans turn, so it runs on a thread of its own where the wait can
    // be timed.
    auto check = std::async(std::launch::async, [] { return check_fan_valiad(); });
    EXPECT_EQ(check.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout)
        << "passed with no fan turning";
    raw->store(10);  // 1200 rpm: running, and no maximum to compare with
    ASSERT_EQ(check.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(check.get(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("check_fan_speed ok, fan_num = 2"), std::string::npos);
}

TEST_F(BoardTest, FanPowerLinesAreOutputsAndBothAreTriedWhenOneFails) {
    start();  // the platform start powers the fans
    for (int line : {954, 955}) {
        EXPECT_EQ(gpio_value(line), "1") << line;
        EXPECT_EQ(read_file(gpio_root + "/gpio" + std::to_string(line) + "/direction"), "out")
            << line;
    }

    // Line 954 cannot be written: 955 is still set up, and the failure is reported.
    const std::string dir954 = gpio_root + "/gpio954";
    ::unlink((dir954 + "/value").c_str());
    ::unlink((dir954 + "/direction").c_str());
    ::mkdir((dir954 + "/value").c_str(), 0755);
    ::mkdir((dir954 + "/direction").c_str(), 0755);
    make_gpio_line(gpio_root, 955);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fan_init(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("gpio954 direction out failed"), std::string::npos) << out;
    EXPECT_NE(out.find("gpio954 system call failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("gpio955"), std::string::npos) << out;
    EXPECT_EQ(gpio_value(955), "1");
    EXPECT_EQ(read_file(gpio_root + "/gpio955/direction"), "out");
}
