/*
 * Tests the GPIO lines, their polling, the LEDs, the panel keys and the display against ordinary
 * files that play the sysfs tree and the display device. Calls go in through the GPIO and UI
 * functions, and results are read back from those files, from captured output or from callbacks.
 * The callbacks arrive from the polling thread, so their records are guarded by g_seen_mutex and
 * the tests wait for them with eventually. gpio_init starts the polling and gpio_uninit ends it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/gpio.h"
#include "platform/ui.h"
#include "tests/emulator.h"
#include "tests/platform/board_fixture.h"

using namespace basalt::test;

namespace {

// Waits up to two seconds for cond.
bool eventually(const std::function<bool()>& cond) {
    // 200 tries 10 ms apart make the two seconds. The check after the loop covers a condition that
    // came true during the last sleep.
    for (int i = 0; i < 200; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

// Guards both g_seen and g_keys, which the callbacks fill while the test thread reads or clears
// them.
std::mutex g_seen_mutex;
// Pairs of line and value in the order they were reported, so a test can check the order as well
// as the content.
std::vector<std::pair<int, int>> g_seen;

void record(int line, int value) {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_seen.emplace_back(line, value);
}
// A second callback that records nothing: if it replaced record for a line, that line's events
// would be missing from g_seen.
void other(int, int) {}

size_t seen_count() {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    return g_seen.size();
}

std::vector<std::pair<int, int>> g_keys;
void key_listener(int type, int pressed) {
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_keys.emplace_back(type, pressed);
}
void noop_listener(int, int) {}

}  // namespace

TEST_F(BoardTest, SysfsLinesAreExportedSetAndRead) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(gpio_export(941), 0);
    EXPECT_EQ(gpio_export(17), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("port 941 already exported"), std::string::npos);
    EXPECT_EQ(read_file(gpio_root + "/export"), "17");
    EXPECT_EQ(gpio_direction(941, 1), 0);
    EXPECT_EQ(read_file(gpio_root + "/gpio941/direction"), "out");
    // Any non-zero value counts as high, so the 5 written here reads back as 1.
    EXPECT_EQ(gpio_write(941, 5), 0);
    int v = -1;
    EXPECT_EQ(gpio_read(941, &v), 0);
    EXPECT_EQ(v, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(gpio_read(17, &v), -2);
    EXPECT_EQ(gpio_write(17, 1), -2);
    EXPECT_EQ(gpio_direction(17, 0), -2);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to open gpio 17 value for reading!"), std::string::npos);
    EXPECT_NE(out.find("Failed to open gpio value for writing!"), std::string::npos);
}

// Each message ends its line, so the next one starts with its own "function:line"; the
// export of a line that exists prints no system error (the access succeeded).
TEST_F(BoardTest, GpioMessagesStandOnLinesOfTheirOwnAndAnExportedLinePrintsNoError) {
    // Initialised once before the capture starts, so that the second call below is the repeated
    // one that prints "gpio re init" and still returns 0.
    ASSERT_EQ(gpio_init(), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpio_init(), 0);
    EXPECT_EQ(gpio_export(941), 0);
    EXPECT_EQ(gpio_export(941), 0);
    EXPECT_EQ(gpio_write(17, 1), -2);
    EXPECT_EQ(gpio_reg_callback(5, nullptr), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Ends the polling before the checks, since a failing ASSERT in the loop returns from the test
    // at once.
    gpio_uninit();
    const std::pair<const char*, const char*> want[] = {
        {"gpio_init", "gpio re init"},
        {"gpio_export", "port 941 already exported"},
        {"gpio_export", "port 941 already exported"},
        {"gpio_write", "Failed to open gpio value for writing!"},
        {"gpio_reg_callback", "bad param"},
    };
    std::istringstream lines(out);
    std::string line;
    for (const auto& [fn, msg] : want) {
        ASSERT_TRUE(std::getline(lines, line)) << out;
        // The line number is matched as digits so that edits to the source do not break the test.
        // The message follows it directly, without a separator.
        EXPECT_TRUE(std::regex_match(line, std::regex(std::string(fn) + ":[0-9]+" + msg))) << line;
    }
    // No sixth line may follow, and the final newline shows that the last message also ended its
    // line.
    EXPECT_FALSE(std::getline(lines, line)) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(err, "");
}

TEST_F(BoardTest, PollingCallsBackOnChangesAndStopsAtAnUnreadableLine) {
    make_gpio_line(gpio_root, 5, "1");
    make_gpio_line(gpio_root, 9, "1");
    ASSERT_EQ(gpio_init(), 0);
    {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        // The list is global, so events left from an earlier run in the same process would upset
        // the counts below.
        g_seen.clear();
    }
    ASSERT_EQ(gpio_reg_callback(5, record), 0);
    ASSERT_EQ(gpio_reg_callback(5, other), 0);   // the first registration stays
    ASSERT_EQ(gpio_reg_callback(7, record), 0);  // line 7 cannot be read yet
    ASSERT_EQ(gpio_reg_callback(9, record), 0);
    EXPECT_EQ(gpio_reg_callback(9, nullptr), -1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(eventually([] { return seen_count() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        EXPECT_EQ(g_seen, (std::vector<std::pair<int, int>>{{5, 1}}));
    }
    make_gpio_line(gpio_root, 7, "0");
    // Once 7 can be read, it and 9 are both reported, giving three events. A first reading counts
    // as a change even when it is 0, as {7, 0} shows.
    ASSERT_TRUE(eventually([] { return seen_count() >= 3; }));
    std::ofstream(gpio_root + "/gpio5/value") << "0";
    ASSERT_TRUE(eventually([] { return seen_count() >= 4; }));
    testing::internal::GetCapturedStdout();
    // Comes before the lock is taken because record needs the same mutex on the polling thread;
    // holding it here while that thread is being stopped could deadlock.
    gpio_uninit();
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    EXPECT_EQ(g_seen, (std::vector<std::pair<int, int>>{{5, 1}, {7, 0}, {9, 1}, {5, 0}}));
}

TEST_F(BoardTest, ExitWithThePanelThreadsRunningEndsCleanly) {
    // Signals end the daemon with exit(0) while the polling and blink threads run. The
    // child starts afresh rather than from a fork of this threaded process.
    // Ending with threads that were never joined is the point here, so the thread sanitizer
    // (when built with it) is told not to call them leaks.
    // Under an emulator the child can neither be a re-executed test program nor start
    // threads after a fork (qemu's user mode asserts), so this runs on a native build only.
    if (!test_emulator().empty()) GTEST_SKIP() << "needs a native build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("TSAN_OPTIONS", "report_thread_leaks=0", 1);
    // The child runs the fixture's set-up again, so the board used in this block is its own. exit
    // runs the static destructors while the threads are still alive, and a crash there would end
    // the child with something other than code 0.
    EXPECT_EXIT(
        {
            fpga->set(word::kPlug, 1);
            dev_init_hal();
            red_led_flicker();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(BoardTest, LedsSwitchAndBlink) {
    start();
    ASSERT_EQ(red_led_on(), 0);
    EXPECT_EQ(gpio_value(941), "1");
    ASSERT_EQ(red_led_flicker(), 0);
    // Seeing 0 and then 1 again takes two switches, so a light that was merely turned off does not
    // pass.
    ASSERT_TRUE(eventually([&] { return gpio_value(941) == "0"; }));  // it toggles
    ASSERT_TRUE(eventually([&] { return gpio_value(941) == "1"; }));
    ASSERT_EQ(red_led_on(), 0);
    EXPECT_EQ(gpio_value(941), "1");
    // Gives a blink thread that was still running the time to turn the light off before the line
    // is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_EQ(gpio_value(941), "1");  // no longer blinking
    EXPECT_EQ(green_led_off(), 0);
    EXPECT_EQ(gpio_value(942), "0");

    testing::internal::CaptureStdout();
    // An unsupported port gives -1 and an unsupported status on a valid port -2. Setting the
    // interval that is already the default is no error: it returns 0 and prints a message.
    EXPECT_EQ(beeper_on(), -1);
    EXPECT_EQ(gpio_ctrl_ui(UI_RED_LED, 7), -2);
    EXPECT_EQ(gpio_set_led_filker_freq(UI_BEEPER, 400), -1);
    EXPECT_EQ(gpio_set_led_filker_freq(UI_RED_LED, 200), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("unsuported gpio port"), std::string::npos);
    EXPECT_NE(out.find("unsuported led status"), std::string::npos);
    EXPECT_NE(out.find("unsuported led port"), std::string::npos);
    EXPECT_NE(out.find("interval is same with default"), std::string::npos);
}

TEST_F(BoardTest, KeyPressesReachListenersAndASixthIsRefused) {
    start();
    {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        g_keys.clear();
    }
    ASSERT_EQ(reg_key_callback(key_listener), 0);
    // The same function registered four times takes four slots, because duplicates are not merged.
    // With key_listener that fills all five, so the next registration returns -2.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(reg_key_callback(noop_listener), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(reg_key_callback(noop_listener), -2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("no more listener available"),
              std::string::npos);
    std::ofstream(gpio_root + "/gpio944/value") << "1";
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        // Looks for the one expected pair and does not compare the whole list, so events of other
        // keys cannot fail the test.
        for (auto& k : g_keys)
            if (k == std::make_pair(int(UI_KEY_IPREPORT), 1)) return true;
        return false;
    }));
}

TEST_F(BoardTest, DisplayLinesAreSixteenCharactersAndOverflowIntoTheNext) {
    int fd = lcd_init(lcd.c_str());
    ASSERT_GT(fd, 0);
    ASSERT_EQ(lcd_clear(fd), 0);
    const char text[] = "ABCDEFGHIJKLMNOPQRST";
    EXPECT_EQ(lcd_write(fd, 3, text, 20), 0);
    EXPECT_EQ(read_file(lcd), std::string(48, ' ') + "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(lcd_clear(fd), 0);
    EXPECT_EQ(lcd_write(fd, 1, text, 20), 0);
    EXPECT_EQ(read_file(lcd), std::string(16, ' ') + text + std::string(28, ' '));
    testing::internal::CaptureStdout();
    EXPECT_EQ(lcd_write(fd, 4, text, 1), -3);
    EXPECT_EQ(lcd_write(fd, 0, text, 65), -3);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lcd_uninit(fd), 0);
    EXPECT_EQ(lcd_write(fd, 0, text, 1), -2);
    EXPECT_EQ(lcd_init(nullptr), -3);
}
