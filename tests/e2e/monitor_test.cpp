// The health monitor and the protection policy on the simulated board: faults injected
// through the simulator's control socket, and what the simulator then sees of the board
// (voltage controllers' DC-DC, fan duty, LEDs) and what the daemon writes to its persistent
// event log.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "process.h"

namespace fs = std::filesystem;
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
    void SetUp() override {
        char tmpl[] = "/tmp/basalt-monitor-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override {
        for (Process* p : {&daemon_, &pool_, &sim_}) p->kill_now(SIGKILL);
        if (HasFailure()) {
            const std::string log = daemon_.out();
            std::fprintf(stderr, "--- kept: %s\n--- daemon log tail:\n%s\n", dir_.c_str(),
                         log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
        } else {
            fs::remove_all(dir_);
        }
    }

    // The simulated board, a test pool and the daemon mining ckb on it; returns once the
    // monitor's two timers run.
    void start_all(int chains) {
        sim_ = Process::start({BASALT_SIM_BIN, "--dir", dir_ + "/sim", "--algo", "ckb", "--chains",
                               std::to_string(chains)});
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ + "/sim/env"); }, 30s)) << sim_.err();
        std::ifstream env(dir_ + "/sim/env");
        const std::regex line(R"(export (\w+)='([^']*)')");
        for (std::string l; std::getline(env, l);) {
            std::smatch m;
            if (std::regex_search(l, m, line)) env_[m[1]] = m[2];
        }
        env_["BASALT_FLASH_LOG"] = dir_ + "/flash.log";
        env_["BASALT_REBOOT_CMD"] = "true";
        env_["HOME"] = "/nonexistent";
        port_ = start_pool(0);
        ASSERT_NE(port_, 0) << pool_.err();
        daemon_ =
            Process::start({BASALT_E2E_BIN, "--algo", "ckb", "--no-color", "-o",
                            "127.0.0.1:" + std::to_string(port_), "-u", "e2e.worker", "-p", "x"},
                           env_);
        // Start-up powers the chains, pauses, sets up 27 chips per chain, then starts the
        // monitor once every chain mines.
        ASSERT_TRUE(wait_for([&] { return count("task_timer_0 on pid") >= 2; }, 300s))
            << daemon_.out();
    }

    int start_pool(int port) {
        pool_ = Process::start(
            {BASALT_POOL_BIN, "--port", std::to_string(port), "--status", dir_ + "/pool.json"});
        int found = 0;
        const std::regex listening(R"(listening on [0-9.]+:(\d+))");
        wait_for(
            [&] {
                std::smatch m;
                const std::string out = pool_.out();
                if (std::regex_search(out, m, listening)) found = std::stoi(m[1]);
                return found != 0;
            },
            30s);
        return found;
    }

    std::string control(const std::string& cmd) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir_ + "/sim/control.sock";
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string line = cmd + "\n";
            if (write(fd, line.data(), line.size()) == ssize_t(line.size())) {
                char buf[4096];
                for (ssize_t n;
                     answer.find('\n') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;)
                    answer.append(buf, size_t(n));
            }
        }
        close(fd);
        return answer;
    }

    BoardView board() {
        BoardView v;
        json_error_t err;
        json_t* root = json_loads(control("state").c_str(), 0, &err);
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

    size_t count(const std::string& what) {
        const std::string log = daemon_.out();
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    }

    std::string flash() { return read_file(dir_ + "/flash.log"); }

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

    std::string dir_;
    std::map<std::string, std::string> env_;
    Process sim_, pool_, daemon_;
    int port_ = 0;
};

// Faults the board rides out, one after the other on one run, then the high temperature
// that ends it.
TEST_F(MonitorE2E, FaultsThatLetMiningGoOnThenHighTemperaturePowersEveryChainOff) {
    start_all(2);
    ASSERT_TRUE(wait_for([&] { return shows_normal(); }, 60s));

    // A voltage controller that stops answering: the heartbeat observer reports it, and
    // mining goes on.
    ASSERT_EQ(control("pic 1 silent"), "ok\n");
    EXPECT_TRUE(wait_for([&] { return count("heartbeat failed") > 0; }, 40s));
    EXPECT_GT(count("hashrate heartbeat event happen"), 0u);
    EXPECT_TRUE(mining_goes_on());
    ASSERT_EQ(control("pic 1 ok"), "ok\n");

    // The pool goes away: after 60 seconds the fault display, with the chains on; back
    // again, the normal display.
    pool_.kill_now(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for([&] { return count("lost internet for") > 0; }, 120s));
    EXPECT_GE(std::chrono::steady_clock::now() - killed, 59s);
    EXPECT_TRUE(shows_fault());
    EXPECT_TRUE(dc_dc_on(0) && dc_dc_on(1));
    ASSERT_EQ(start_pool(port_), port_);
    EXPECT_TRUE(wait_for([&] { return shows_normal(); }, 120s));

    // The sensors of one chain of two fall silent: the fault display, mining goes on; back
    // again, the normal display.
    ASSERT_EQ(control("sensor 1 * silent"), "ok\n");
    EXPECT_TRUE(wait_for([&] { return shows_fault(); }, 60s));
    EXPECT_TRUE(mining_goes_on());
    ASSERT_EQ(control("sensor 1 * ok"), "ok\n");
    EXPECT_TRUE(wait_for([&] { return shows_normal(); }, 60s));
    EXPECT_EQ(flash(), "");

    // One chip at 105 C for three samples: every chain off for good, red blinking, fans
    // full, and the reason in the persistent event log.
    ASSERT_EQ(control("temp 0 6 remote 105"), "ok\n");
    ASSERT_TRUE(wait_for([&] { return flash().find("power off, ") != std::string::npos; }, 60s));
    EXPECT_NE(flash().find("power off, high temp 1 low temp 0 fan err 0 read no temp 0, "
                           "uneffective temp 0"),
              std::string::npos)
        << flash();
    EXPECT_FALSE(dc_dc_on(0));
    EXPECT_FALSE(dc_dc_on(1));
    EXPECT_TRUE(shows_fault());
    EXPECT_EQ(board().pwm, 100);
    // Cooling down does not bring mining back.
    ASSERT_EQ(control("temp 0 6 remote auto"), "ok\n");
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(dc_dc_on(0));
    EXPECT_EQ(count("power off, high temp"), 1u);
}

struct PowerOffCase {
    const char* name;
    std::vector<std::string> commands;
    const char* reason;  // in the persistent event log
    int pwm;             // fan duty afterwards
    int min_seconds;     // from the fault to the power-off, at least
};

class MonitorPowerOff : public MonitorE2E, public ::testing::WithParamInterface<PowerOffCase> {};

// Faults that end mining, one daemon run each (a power-off is final for the process).
TEST_P(MonitorPowerOff, PowersOffWithTheReasonAndFanDuty) {
    const PowerOffCase& c = GetParam();
    start_all(1);
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& cmd : c.commands) ASSERT_EQ(control(cmd), "ok\n") << cmd;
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
    EXPECT_TRUE(wait_for([&] { return board().pwm == c.pwm; }, 5s)) << board().pwm;
    EXPECT_TRUE(shows_fault());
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
