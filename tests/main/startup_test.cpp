// Start-up stages on their own, without hardware: the frequency rule, the pool
// credentials and the wait for a pool.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/start_stage.h"
#include "backend/runtime.h"
#include "main/options.h"
#include "main/startup.h"
#include "pool/pool.h"
#include "pool/session.h"

using startup::StageEnd;

namespace {

struct Update {
    BackendRuntime* rt;
    int freq_switch;
    float freq;
    int voltage_switch;
    int voltage;
};
std::vector<Update> g_updates;
std::vector<int> g_levels;  // test level of runtime i

int record_update(BackendRuntime* rt, int freq_switch, float freq, int voltage_switch,
                  int voltage) {
    g_updates.push_back({rt, freq_switch, freq, voltage_switch, voltage});
    rt->freq = freq;
    return 0;
}

int fake_level(BackendRuntime* rt, int* level) {
    *level = g_levels.at(rt->device_id);
    return 0;
}

// Runtimes whose test levels and frequency updates the test controls.
struct Chains {
    explicit Chains(std::vector<int> levels) {
        g_levels = std::move(levels);
        g_updates.clear();
        for (size_t i = 0; i < g_levels.size(); ++i) {
            auto rt = std::make_unique<BackendRuntime>();
            rt->device_id = static_cast<int>(i);
            rt->freq = 200.5f;
            rt->parameter_update = record_update;
            rt->get_pcba_test_level = fake_level;
            ptrs.push_back(rt.get());
            owned.push_back(std::move(rt));
        }
    }
    void apply() {
        startup::apply_frequency_and_voltage(ptrs.data(), static_cast<int>(ptrs.size()));
    }
    std::vector<std::unique_ptr<BackendRuntime>> owned;
    std::vector<BackendRuntime*> ptrs;
};

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        reset_options();
        pools_active = false;
    }
    void TearDown() override {
        reset_options();
        pools_active = false;
    }
    static void parse(std::vector<std::string> args) {
        args.insert(args.begin(), "basalt");
        argv_store.emplace_back(std::move(args));
        std::vector<char*>& ptrs = argv_ptrs.emplace_back();
        for (auto& a : argv_store.back()) ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        ASSERT_EQ(parse_cmdline(static_cast<int>(ptrs.size()) - 1, ptrs.data()), OptStatus::ok);
    }
    static inline std::vector<std::vector<std::string>> argv_store;
    static inline std::vector<std::vector<char*>> argv_ptrs;
};

}  // namespace

TEST_F(Startup, FrequencyRaiseGoesToOneTestedChainOnlyWhenAnotherLevelExists) {
    opt_algo = ALGO_CKB;
    opt_custom_freq_swith = true;
    opt_custom_freq = 0;
    struct Case {
        std::vector<int> levels;
        int raised;  // -1: none
    };
    const Case cases[] = {
        {{1, 3, 2}, 0}, {{1, 1, 2}, -1}, {{3, 2, 2}, 1}, {{2, 5, 1}, 2},
        {{3, 4}, -1},   {{2}, -1},       {{0, 1}, 1},    {{1, 2, 1, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.levels));
        Chains chains(c.levels);
        chains.apply();
        if (c.raised < 0) {
            EXPECT_TRUE(g_updates.empty());
            continue;
        }
        ASSERT_EQ(g_updates.size(), 1u);
        EXPECT_EQ(g_updates[0].rt, chains.ptrs[c.raised]);
        EXPECT_EQ(g_updates[0].freq_switch, 1);
        EXPECT_FLOAT_EQ(g_updates[0].freq, 225.0f);  // the current frequency truncated, plus 25
        EXPECT_EQ(g_updates[0].voltage_switch, 0);
    }
}

TEST_F(Startup, FrequencyIsRaisedOnlyForCoinsThatAskForIt) {
    opt_custom_freq_swith = true;
    opt_custom_freq = 0;
    opt_algo = ALGO_GRIN29;
    Chains chains({1, 3});
    chains.apply();
    EXPECT_TRUE(g_updates.empty());
}

TEST_F(Startup, CustomFrequencyAndVoltageGoToEveryChain) {
    opt_algo = ALGO_CKB;
    struct Case {
        bool freq_switch;
        int freq;
    };
    for (const Case c : {Case{false, -1}, Case{true, 300}}) {
        opt_custom_freq_swith = c.freq_switch;
        opt_custom_freq = c.freq;
        opt_custom_voltage_swith = true;
        opt_custom_voltage = 390;
        Chains chains({1, 3, 2});
        chains.apply();
        ASSERT_EQ(g_updates.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(g_updates[i].rt, chains.ptrs[i]);
            EXPECT_EQ(g_updates[i].freq_switch, c.freq_switch);
            EXPECT_FLOAT_EQ(g_updates[i].freq, static_cast<float>(c.freq));
            EXPECT_EQ(g_updates[i].voltage_switch, 1);
            EXPECT_EQ(g_updates[i].voltage, 390);
        }
    }
}

TEST_F(Startup, PoolWithoutUserEndsThroughUsageWithFailure) {
    parse({"--algo", "ckb", "-o", "a.example:1", "-o", "b.example:2", "-u", "alice"});
    ::testing::internal::CaptureStdout();
    const StageEnd e = startup::prepare_pools();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.how, StageEnd::How::usage);
    EXPECT_EQ(e.status, kExitFailure);
    EXPECT_NE(log.find("No login credentials supplied for pool 1 stratum+tcp://b.example:2"),
              std::string::npos)
        << log;
    // Pool 0 was complete: its user and empty password became the login text.
    ASSERT_NE(pools[0]->rpc_userpass, nullptr);
    EXPECT_STREQ(pools[0]->rpc_userpass, "alice:");
}

TEST_F(Startup, PoolsWithCredentialsGoOn) {
    parse({"--algo", "ckb", "-o", "a.example:1", "-u", "alice", "-p", "pw", "-o",
           "bob:secret@b.example:2"});
    const StageEnd e = startup::prepare_pools();
    EXPECT_TRUE(e.goes_on());
    EXPECT_STREQ(pools[0]->rpc_userpass, "alice:pw");
    EXPECT_STREQ(pools[1]->rpc_userpass, "bob:secret");
}

namespace {
int g_pauses;
int g_pool_alive_after;  // pauses before the pool comes up; <0: never
unsigned count_pause(unsigned) {
    ++g_pauses;
    if (g_pool_alive_after >= 0 && g_pauses >= g_pool_alive_after) pools_active = true;
    return 0;
}
}  // namespace

TEST_F(Startup, WaitForPoolGoesOnOnceAPoolIsAlive) {
    parse({"-o", "a.example:1", "-u", "alice"});
    g_pauses = 0;
    g_pool_alive_after = 5;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(startup::wait_for_pool(count_pause).goes_on());
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("No servers"), std::string::npos);
    EXPECT_EQ(g_pauses, 5);
}

TEST_F(Startup, NoPoolWithinTheWaitStopsAndEndsOnceAPoolComesUp) {
    parse({"-o", "a.example:1", "-u", "alice", "-p", "x", "-o", "http://b.example:2", "-u",
           "benchmark", "-p", "y", "-o", "c.example:3", "-u", "carol", "-p", "mystats1"});
    opt_api_port = 0;  // no API thread on the machine's port from a unit test
    g_pauses = 0;
    g_pool_alive_after = 70;  // well after the 60 ticks of the wait
    ::testing::internal::CaptureStdout();
    const StageEnd e = startup::wait_for_pool(count_pause);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(e.how, StageEnd::How::usage);
    EXPECT_EQ(e.status, kExitFailure);
    EXPECT_EQ(g_pauses, 70);
    size_t at = 0;
    for (const char* line :
         {"No servers were found that could be used to get work from.",
          "Please check the details from the list below of the servers you have input.",
          "Most likely you have input the wrong URL",
          "Pool: 0  URL: stratum+tcp://a.example:1  User: alice",
          "Pool: 1  URL: http://b.example:2  User: benchmark", "No servers could be used!",
          "Pool is activing, exiting and restart."}) {
        const size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << log;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(log.find("mystats1"), std::string::npos) << "passwords stay out of the log";
    EXPECT_EQ(start_stage(), StartStage::no_pool);
    EXPECT_FALSE(pools[0]->testpool);
    EXPECT_TRUE(pools[1]->testpool);
    EXPECT_TRUE(pools[2]->testpool);
}

TEST_F(Startup, SighupOnlyLogsAndTheProcessGoesOn) {
    opt_log_level = LOG_INFO;
    ::testing::internal::CaptureStdout();
    startup::handle_signal(SIGHUP);
    startup::handle_signal(SIGUSR1);  // not ours: ignored
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("SIGHUP received"), std::string::npos);
}
