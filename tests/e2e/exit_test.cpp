// What the board is left with when the daemon ends: after SIGINT, SIGTERM, a crash, and a
// start-up that fails once the chains have power. However the daemon ends, its chains end
// without power: the daemon turns them off on its way out (a stop: SIGINT or SIGTERM, also
// during start-up), or, where it cannot (a crash), the voltage controllers' watchdog does
// once the heartbeats stop.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"

using namespace std::chrono_literals;

namespace {

// The chains of the simulated board as its voltage controllers see them.
struct ChainPower {
    bool ok = false;  // the simulator answered
    int powered = 0, chains = 0;
    int ever_powered = 0;  // chains whose regulators were set: the power-on reached them
    long long watchdog_trips = 0, heartbeats = 0;
    bool all_on() const { return ok && chains > 0 && powered == chains; }
    bool all_off() const { return ok && chains > 0 && powered == 0; }
};

constexpr int kChains = 2;
// The daemon's exit status when no chip answers the baud detection (-1 to the shell).
constexpr int kBaudFailedStatus = 255;
// The controllers' watchdog counts from the last heartbeat. Once the daemon has ended, a
// time-out this short stands for the board's 30 seconds.
constexpr const char* kShortWatchdog = "watchdog * 3";

class DaemonExit : public ::testing::Test {
protected:
    void TearDown() override { board_.finish(HasFailure()); }

    ChainPower power() {
        ChainPower p;
        json_t* root = board_.state();
        if (!root) return p;
        p.ok = true;
        size_t i;
        json_t* chain;
        json_array_foreach(json_object_get(root, "chains"), i, chain) {
            ++p.chains;
            if (json_is_true(json_object_get(chain, "powered"))) ++p.powered;
            if (json_integer_value(json_array_get(json_object_get(chain, "voltages_mv"), 0)) > 0)
                ++p.ever_powered;
            p.watchdog_trips += int_at(chain, "watchdog_trips");
            json_t* pic =
                json_loads(board_.control("pic-state " + std::to_string(i)).c_str(), 0, nullptr);
            p.heartbeats += int_at(pic, "heartbeats");
            json_decref(pic);
        }
        json_decref(root);
        return p;
    }

    // The board, a test pool and the daemon mining on it, with the monitor beating every
    // controller's heartbeat.
    void start_mining(const std::vector<std::string>& daemon_options = {}) {
        ASSERT_TRUE(board_.start("ckb", kChains));
        board_.env["BASALT_REBOOT_CMD"] = "true";
        const int port = board_.start_pool("pool");
        ASSERT_NE(port, 0) << board_.pool("pool").err();
        board_.start_daemon(BASALT_E2E_BIN, pool_options(port, "e2e.worker") + daemon_options);
        ASSERT_TRUE(wait_for(
            [&] {
                return occurrences(board_.daemon.out(), "task_timer_0 on pid") >= 2 &&
                       power().heartbeats >= kChains;
            },
            kFirstShare))
            << board_.daemon.out();
        const ChainPower p = power();
        ASSERT_TRUE(p.all_on()) << p.powered << " of " << p.chains;
        ASSERT_EQ(p.watchdog_trips, 0);
    }

    Board board_{"exit"};
};

// A start-up that fails once the chains have power: no chip answers the baud detection.
// The controllers have heard no heartbeat yet, so their watchdog waits: the daemon itself
// must leave the chains off.
TEST_F(DaemonExit, StartUpFailingAfterPowerOnLeavesNoChainPowered) {
    ASSERT_TRUE(board_.start("ckb", kChains));
    ASSERT_EQ(board_.control("chain * dead"), "ok");
    const int port = board_.start_pool("pool");
    ASSERT_NE(port, 0) << board_.pool("pool").err();
    board_.start_daemon(BASALT_E2E_BIN, pool_options(port, "e2e.worker"));
    EXPECT_EQ(board_.daemon.wait(300), kBaudFailedStatus) << board_.daemon.out();
    const ChainPower p = power();
    EXPECT_EQ(p.ever_powered, kChains) << "the start-up failed before it powered the chains";
    EXPECT_TRUE(p.all_off()) << p.powered << " of " << p.chains << " chains still powered";
    EXPECT_EQ(p.watchdog_trips, 0);
}

// A stop during start-up, once the chains have power and before any controller has heard a
// heartbeat: no watchdog would ever turn them off, so the daemon must.
TEST_F(DaemonExit, SigtermDuringStartUpPowersEveryChainOff) {
    ASSERT_TRUE(board_.start("ckb", kChains));
    const int port = board_.start_pool("pool");
    ASSERT_NE(port, 0) << board_.pool("pool").err();
    board_.start_daemon(BASALT_E2E_BIN, pool_options(port, "e2e.worker"));
    ASSERT_TRUE(wait_for([&] { return power().all_on(); }, kFirstShare)) << board_.daemon.out();
    ASSERT_EQ(power().heartbeats, 0) << "the stop came after start-up";
    ASSERT_EQ(::kill(board_.daemon.pid, SIGTERM), 0);
    EXPECT_EQ(board_.daemon.wait(60), 0) << board_.daemon.out();
    const ChainPower p = power();
    EXPECT_TRUE(p.all_off()) << p.powered << " of " << p.chains << " chains still powered";
    EXPECT_EQ(p.watchdog_trips, 0);
    EXPECT_NE(board_.daemon.out().find("SIGTERM received, exiting"), std::string::npos);
}

struct SignalCase {
    const char* name;
    int sig;
    std::vector<int> statuses;  // what the daemon may end with (128 + n: killed by signal n)
    bool crash;                 // nothing of the daemon runs after it
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class DaemonSignal : public DaemonExit, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(DaemonSignal, LeavesNoChainPowered) {
    const SignalCase& c = GetParam();
    start_mining();
    ASSERT_EQ(::kill(board_.daemon.pid, c.sig), 0);
    const int status = board_.daemon.wait(60);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
        << "status " << status << "\n"
        << board_.daemon.out();

    // A stop: the daemon itself turned every chain off before it ended.
    if (!c.crash) {
        const ChainPower p = power();
        EXPECT_TRUE(p.all_off()) << p.powered << " of " << p.chains << " chains still powered";
        EXPECT_EQ(p.watchdog_trips, 0);
        return;
    }
    // After a crash only the watchdog can do it.
    ASSERT_EQ(board_.control(kShortWatchdog), "ok");
    EXPECT_TRUE(wait_for([&] { return power().all_off(); }, 120s))
        << power().powered << " of " << kChains << " chains still powered";
    EXPECT_EQ(power().watchdog_trips, kChains);
}

INSTANTIATE_TEST_SUITE_P(Exits, DaemonSignal,
                         ::testing::Values(
                             // SIGINT and SIGTERM are stops, in the foreground too: status 0.
                             SignalCase{"Sigint", SIGINT, {0}, false},
                             SignalCase{"Sigterm", SIGTERM, {0}, false},
                             SignalCase{"Sigkill", SIGKILL, {128 + SIGKILL}, true},
                             SignalCase{"Sigsegv", SIGSEGV, {128 + SIGSEGV}, true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return info.param.name;
                         });

}  // namespace
