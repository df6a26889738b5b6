// A simulated chain and board for the monitor's tests: runtimes whose sensors read from a
// table, a device table that records power-offs and fails heartbeats on request, and a
// board whose clock the test moves and whose fans, PWM, LEDs and event log it watches.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/runtime.h"
#include "base/option_values.h"
#include "monitor/board.h"
#include "monitor/monitor.h"
#include "monitor/protection.h"
#include "monitor/sampling.h"

namespace monitor_test {

struct FakeBoard {
    int64_t now = 1000000;
    std::vector<int> fan_rpm = {6000, 6000};  // -1: absent
    int fan_max = 6000;
    int duty = 60;
    std::vector<int> duties;  // every duty set
    bool red = false, green = false;
    int red_toggles = 0;
    std::vector<std::string> flash;
    std::vector<std::string> commands;
    // Chains of the device table.
    int hal_chains = 0;
    std::vector<int> powered_off;
    std::array<bool, kMonitorChains> heartbeat_fails{};
    // Sensor readings: [chain][chip index][0 local, 1 remote]; missing entries do not
    // answer. The value kSilent never answers.
    std::map<int, std::map<int, std::array<int, 2>>> sensors;
    int default_pcb = 40, default_chip = 60;
    std::array<bool, kMonitorChains> silent{};
};

FakeBoard& board();

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A runtime of chain index `chain` with `chips` chips, all detected.
    BackendRuntime* make_runtime(int chain, int chips, const char* algo = "ckb");
    std::vector<BackendRuntime*> runtimes() const;
    ChainEventFlags& flags(BackendRuntime* rt) { return *get_flag_from_monitor(rt); }
    ChainStatus& status(BackendRuntime* rt) { return *monitor_status_of(rt); }
    void advance(int64_t ms) { board().now += ms; }
    // One temperature-task step on every runtime, with the settle of the notification
    // cycle (no observer).
    void temperature_pass();
    void policy() { check_miner_status(runtimes()); }

    std::vector<std::unique_ptr<BackendRuntime>> owned_;
};

}  // namespace monitor_test
