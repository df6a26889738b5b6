// The health monitor and the protection policy on the simulated board: faults injected
// through the simulator's control socket, and what the simulator then sees of the board
// (voltage controllers' DC-DC, fan duty, LEDs) and what the daemon writes to its persistent
// event log.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <thread>

#include "board.h"

using namespace std::chrono_literals;

namespace {

// What the simulator reports of the board.
struct BoardView {
    bool ok = false;
    long long red_toggles = 0, green_toggles = 0;
    int pwm = -1;
    std::vector<long long> works;  // per chain
};

class MonitorE2E : public ::testing::Test {
protected:
    void TearDown() override { board_.finish(HasFailure()); }

    // The simulated board, a test pool and the daemon mining ckb on it; returns once the
    // monitor's two timers run.
    void start_all(int chains) {
        ASSERT_TRUE(board_.start("ckb", chains));
        board_.env["BASALT_REBOOT_CMD"] = "true";
        port_ = board_.start_pool("pool");
        ASSERT_NE(port_, 0) << pool_.err();
        board_.start_daemon(BASALT_E2E_BIN, pool_options(port_, "e2e.worker"));
        // Start-up powers the chains, pauses, sets up 27 chips per chain, then starts the
        // monitor once every chain mines.
        ASSERT_TRUE(wait_for([&] { return count("task_timer_0 on pid") >= 2; }, 300s))
            << daemon_.out();
    }

    std::string control(const std::string& cmd) { return board_.control(cmd); }

    BoardView board() {
        BoardView v;
        json_t* root = board_.state();
        if (!root) return v;
        v.ok = true;
        json_t* leds = json_object_get(root, "leds");
        v.red_toggles = json_integer_value(json_object_get(leds, "red_toggles"));
        v.green_toggles = json_integer_value(json_object_get(leds, "green_toggles"));
        v.pwm = int(json_integer_value(json_object_get(json_object_get(root, "fans"), "pwm")));
        size_t i;
        json_t* chain;
        json_array_foreach(json_object_get(root, "chains"), i, chain)
            v.works.push_back(json_integer_value(json_object_get(chain, "works")));
        json_decref(root);
        return v;
    }

    // The DC-DC converter of the chain's voltage controller.
    bool dc_dc_on(int chain) {
        json_error_t err;
        json_t* root = json_loads(control("pic-state " + std::to_string(chain)).c_str(), 0, &err);
        const bool on = root && json_integer_value(json_object_get(root, "dc_dc")) == 1;
        json_decref(root);
        return on;
    }

    size_t count(const std::string& what) { return occurrences(daemon_.out(), what); }

    std::string flash() { return read_file(board_.dir() + "/flash.log"); }

    // The display the policy shows: the LED that blinks more over a few seconds.
    bool shows_fault() {
        const BoardView a = board();
        std::this_thread::sleep_for(3s);
        const BoardView b = board();
        return b.red_toggles - a.red_toggles >= 2 && b.green_toggles == a.green_toggles;
    }
    bool shows_normal() {
        const BoardView a = board();
        std::this_thread::sleep_for(3s);
        const BoardView b = board();
        return b.green_toggles - a.green_toggles >= 2 && b.red_toggles == a.red_toggles;
    }
    bool mining_goes_on() {
        const BoardView a = board();
        std::this_thread::sleep_for(3s);
        const BoardView b = board();
        for (size_t c = 0; c < a.works.size() && c < b.works.size(); ++c)
            if (b.works[c] <= a.works[c]) return false;
        return !a.works.empty();
    }

    Board board_{"monitor"};
    Process& pool_ = board_.pool("pool");
    Process& daemon_ = board_.daemon;
    int port_ = 0;
};

// Faults the board rides out, one after the other on one run, then the high temperature
// that ends it.
TEST_F(MonitorE2E, FaultsThatLetMiningGoOnThenHighTemperaturePowersEveryChainOff) {
    start_all(2);
    ASSERT_TRUE(wait_for([&] { return shows_normal(); }, 60s));

    // A voltage controller that stops answering: the heartbeat observer reports it, and
    // mining goes on. A silent controller hears no heartbeat either; its watchdog, which
    // would turn the chain off, is not what this step is about.
    ASSERT_EQ(control("watchdog 1 off"), "ok");
    ASSERT_EQ(control("pic 1 silent"), "ok");
    EXPECT_TRUE(wait_for([&] { return count("heartbeat failed") > 0; }, 40s));
    EXPECT_GT(count("hashrate heartbeat event happen"), 0u);
    EXPECT_TRUE(wait_for([&] { return mining_goes_on(); }, 60s));
    ASSERT_EQ(control("pic 1 ok"), "ok");

    // The pool goes away: after 60 seconds the fault display, with the chains on; back
    // again, the normal display.
    pool_.kill_now(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for([&] { return count("lost internet for") > 0; }, 120s));
    EXPECT_GE(std::chrono::steady_clock::now() - killed, 59s);
    // The display follows the log line on the panel's own timer.
    EXPECT_TRUE(wait_for([&] { return shows_fault(); }, 60s));
    EXPECT_TRUE(dc_dc_on(0) && dc_dc_on(1));
    ASSERT_EQ(board_.start_pool("pool", {}, port_), port_);
    EXPECT_TRUE(wait_for([&] { return shows_normal(); }, 120s));

    // The sensors of one chain of two fall silent: the fault display, mining goes on; back
    // again, the normal display.
    ASSERT_EQ(control("sensor 1 * silent"), "ok");
    EXPECT_TRUE(wait_for([&] { return shows_fault(); }, 60s));
    EXPECT_TRUE(wait_for([&] { return mining_goes_on(); }, 60s));
    ASSERT_EQ(control("sensor 1 * ok"), "ok");
    EXPECT_TRUE(wait_for([&] { return shows_normal(); }, 60s));
    EXPECT_EQ(flash(), "");

    // One chip at 105 C for three samples: every chain off for good, red blinking, fans
    // full, and the reason in the persistent event log.
    ASSERT_EQ(control("temp 0 6 remote 105"), "ok");
    ASSERT_TRUE(wait_for([&] { return flash().find("power off, ") != std::string::npos; }, 60s));
    EXPECT_NE(flash().find("power off, high temp 1 low temp 0 fan err 0 read no temp 0, "
                           "uneffective temp 0"),
              std::string::npos)
        << flash();
    EXPECT_FALSE(dc_dc_on(0));
    EXPECT_FALSE(dc_dc_on(1));
    EXPECT_TRUE(wait_for([&] { return shows_fault(); }, 60s));
    EXPECT_TRUE(wait_for([&] { return board().pwm == 100; }, 60s)) << board().pwm;
    // Cooling down does not bring mining back: not in five passes of the policy after it
    // (each blinks the red LED once), however slowly they come.
    ASSERT_EQ(control("temp 0 6 remote auto"), "ok");
    const long long red = board().red_toggles;
    EXPECT_TRUE(wait_for([&] { return board().red_toggles >= red + 5; }, 60s));
    EXPECT_FALSE(dc_dc_on(0));
    EXPECT_EQ(count("power off, high temp"), 1u);
}

// The flash log is a FIFO (a careless operator's, or anything at that path that is not a
// regular file). The power-off went through, then the protection thread waited for ever in
// the open of the FIFO: no fault display, no fan pass, and the state said "mining".
TEST_F(MonitorE2E, AFlashLogThatIsAFifoNeitherHangsNorHidesThePowerOff) {
    start_all(1);
    const std::string fifo = board_.dir() + "/flash.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(control("temp 0 6 remote 105"), "ok");
    ASSERT_TRUE(wait_for([&] { return count("power off, high temp 1") > 0; }, 60s))
        << daemon_.out();
    EXPECT_TRUE(wait_for(
        [&] {
            return count("flash log " + fifo +
                         " not written: not a regular "
                         "file") == 1;
        },
        60s))
        << daemon_.out();
    EXPECT_FALSE(dc_dc_on(0));
    // The rest of the protection's pass, and the passes after it.
    EXPECT_TRUE(wait_for([&] { return shows_fault(); }, 60s));
    EXPECT_TRUE(wait_for([&] { return board().pwm == 100; }, 60s)) << board().pwm;
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

struct PowerOffCase {
    const char* name;
    std::vector<std::string> commands;
    const char* reason;  // in the persistent event log
    int pwm;             // fan duty afterwards
    int min_seconds;     // from the fault to the power-off, at least
};

// Test names and messages show a case by its name.
void PrintTo(const PowerOffCase& c, std::ostream* os) { *os << c.name; }

class MonitorPowerOff : public MonitorE2E, public ::testing::WithParamInterface<PowerOffCase> {};

// Faults that end mining, one daemon run each (a power-off is final for the process).
TEST_P(MonitorPowerOff, PowersOffWithTheReasonAndFanDuty) {
    const PowerOffCase& c = GetParam();
    start_all(1);
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& cmd : c.commands) ASSERT_EQ(control(cmd), "ok") << cmd;
    ASSERT_TRUE(wait_for([&] { return flash().find("power off, ") != std::string::npos; }, 90s))
        << flash();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::seconds(c.min_seconds));
    // A fan fault needs more than 15 fan samples in a row.
    if (flash().find("fan err 1") != std::string::npos) {
        EXPECT_GE(elapsed, 15s);
    }
    EXPECT_TRUE(std::regex_search(flash(), std::regex(c.reason))) << flash();
    EXPECT_FALSE(dc_dc_on(0));
    EXPECT_TRUE(wait_for([&] { return board().pwm == c.pwm; }, 60s)) << board().pwm;
    EXPECT_TRUE(wait_for([&] { return shows_fault(); }, 60s));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MonitorPowerOff,
    ::testing::Values(
        // No forced temperature: stopped fans are a fan fault after more than 15 samples
        // (or the chips overheat first without air).
        PowerOffCase{"FansStopped", {"fan * stop"}, "power off, (high temp 1|.*fan err 1)", 100, 0},
        PowerOffCase{"BoardBelowMinus19",
                     {"temp * * local -20"},
                     "power off, high temp 0 low temp 1 fan err 0",
                     0,
                     2},
        PowerOffCase{"SensorsSilentOnEveryChain",
                     {"sensor * * silent"},
                     "power off, high temp 0 low temp 0 fan err 0 read no temp 1,",
                     100,
                     0}),
    [](const ::testing::TestParamInfo<PowerOffCase>& info) { return info.param.name; });

}  // namespace
