// The metric text and the page's JSON for a fixed board state.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/stats.h"
#include "base/helpers.h"
#include "base/option_values.h"
#include "exposition_check.h"
#include "monitor/board.h"
#include "monitor/monitor.h"
#include "monitor/sampling.h"
#include "pool/pool.h"
#include "pool/share.h"
#include "view_text.h"

namespace {

// Two chains: the first mining with a dead and a slow chip, the second never sampled yet.
BoardSnapshot fixed_board() {
    BoardSnapshot b;
    b.algo = "ckb";
    b.rate_unit = "H";
    b.version = "1.6-1.0.0";
    b.miner_type = "Cobalt K7";
    b.compile_time = "Dec 15 2026 10:00:00";
    b.uptime_seconds = 3725;
    b.now = 1800000000;

    ChainSnapshot c;
    c.index = 0;
    c.chain_id = 1;
    c.rate_5s = 2.5e12f;
    c.rate_2min = 2.4e12f;
    c.rate_lifetime = 2.3e12f;
    c.theory_rate = 2.6e12;
    c.frequency_mhz = 700;
    c.hw_errors = 7;
    c.works_sent = 1234;
    c.nonces = (uint64_t{1} << 53) + 1;  // beyond what a double holds exactly
    c.chips_good = 7;
    c.chip_status = "o#oxooooo o";
    c.max_chip_temp = 81;
    c.min_pcb_temp = 52;
    c.sensors = {{"in0", 52, 71}, {"in1", 54, 75}, {"out0", 58, 80}, {"out1", 60, 81}};
    const std::string states = chip_status_chars(c.chip_status);
    for (size_t i = 0; i < states.size(); ++i)
        c.chips.push_back({100 + i, i == 3 ? 5u : 0u, states[i]});
    c.rate_samples = {2.0e12f, 2.5e12f};
    c.hw_by_kind[static_cast<int>(HwErrorKind::crc)] = 3;
    c.hw_by_kind[static_cast<int>(HwErrorKind::difficulty_mismatch)] = 4;
    c.work = 1.5e15;
    c.voltage_mv = 880;
    c.dcdc_on = true;
    c.accepted = 11;
    b.chains.push_back(c);

    ChainSnapshot idle;
    idle.index = 1;
    idle.chain_id = 2;
    idle.rate_2min = std::numeric_limits<float>::quiet_NaN();  // no sample yet: 0/0
    idle.chip_status = "?";
    idle.chips.resize(2);
    b.chains.push_back(idle);

    b.fan_duty_percent = 60;
    b.fans = {{0, 5400}, {1, 5350}};
    PoolSnapshot p;
    p.number = 0;
    p.url = "stratum+tcp://pool.example:3333/a\"b\\c\nd";
    p.user = "worker.1";
    p.alive = true;
    p.current = true;
    p.accepted = 12;
    p.rejected = 2;
    p.stale = 1;
    p.diff_accepted = 1536;
    p.difficulty = 128;
    p.connect_failures = 5;
    p.reconnects = 2;
    p.switches = 1;
    p.unanswered = 3;
    p.last_accepted = 1799999990;
    b.pools.push_back(p);
    b.pools_active = true;
    b.powered_off = true;
    b.protection_active = false;
    b.power_off_reason = "power off, high temp 1 low temp 0";
    b.powered_off_at = 1799990000;
    b.work_unit = "hashes";
    b.program_version = "1.0.0";
    b.build_time = "2026-12-15T10:00:00";
    b.host = "board07";
    b.process_start = 1799996000;
    // The wall clock was stepped back an hour since the start: 4000 s by the wall clock,
    // 7600 s in fact.
    b.process_uptime = 7600;
    b.process = {.cpu_seconds = 12.5,
                 .resident_bytes = 4u << 20,
                 .virtual_bytes = 64u << 20,
                 .open_fds = 17,
                 .max_fds = 1024};
    b.stage = StartStage::mining;
    b.stage_since = 1799996100;
    b.limits = {.chip_power_off = 104,
                .chip_warning = 85,
                .board_power_off = 79,
                .board_low_power_off = -19};
    b.rejects = {{"Stale share", 2}};
    return b;
}

}  // namespace

TEST(Metrics, TheTextKeepsEveryRuleOfTheFormat) {
    const std::string text = metrics_of(fixed_board());
    const auto errors = exposition::errors(text);
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors) << "\n" << text;
    // Also for a board with nothing at all: families without samples are still well formed.
    EXPECT_TRUE(exposition::errors(metrics_of(BoardSnapshot{})).empty());
}

TEST(Metrics, TheCheckerCatchesBrokenText) {
    // Each text breaks a rule, and finding is a piece of the message that must appear among the
    // results, so further findings do not matter. In the "split" row, the samples of a are
    // interrupted by b. Of the two UTF-8 rows, the first has a lead byte with no continuation and
    // the second an overlong form of the slash.
    const struct {
        const char* text;
        const char* finding;
    } cases[] = {
        {"a_total 1", "newline"},
        {"# TYPE a counter\na 1\n", "does not end in _total"},
        {"# TYPE a_total gauge\na_total 1\n", "ends in _total"},
        {"a{x=\"1\"} 1\nb 1\na{x=\"2\"} 1\n", "split"},
        {"a{x=\"1\"} 1\na{x=\"1\"} 2\n", "repeated series"},
        {"a{x=\"\\t\"} 1\n", "bad escape"},
        {"a{x=1} 1\n", "unquoted"},
        {"a 1,5\n", "bad value"},
        {"a 1\n# TYPE a gauge\n", "TYPE after samples"},
        {"1a 1\n", "bad metric name"},
        {"a{__x=\"1\"} 1\n", "bad label name"},
        {"a{x=\"\xc3\"} 1\n", "not UTF-8"},
        {"a{x=\"\xc0\xaf\"} 1\n", "not UTF-8"},
    };
    for (const auto& c : cases) {
        const auto errors = exposition::errors(c.text);
        ASSERT_FALSE(errors.empty()) << c.text;
        EXPECT_NE(::testing::PrintToString(errors).find(c.finding), std::string::npos)
            << c.text << " gave " << ::testing::PrintToString(errors);
    }
}

TEST(Metrics, SamplesCarryTheBoardsFigures) {
    const auto s = exposition::samples(metrics_of(fixed_board()));
    const auto at = [&](const std::string& key) {
        const auto it = s.find(key);
        return it == s.end() ? std::string("(missing)") : it->second;
    };
    const std::string url = R"(url="stratum+tcp://pool.example:3333/a\"b\\c\nd")";
    const struct {
        std::string key, value;
    } expected[] = {
        {R"(basalt_chains)", "2"},
        {R"(basalt_uptime_seconds)", "3725"},
        {R"(basalt_chain_hashes_per_second{chain="1",window="5s"})", "2.5e+12"},
        {R"(basalt_chain_hashes_per_second{chain="2",window="2m"})", "NaN"},
        {R"(basalt_chain_frequency_hertz{chain="1"})", "7e+08"},
        {R"(basalt_chain_nonces_total{chain="1"})", "9007199254740993"},
        {R"(basalt_chain_hardware_errors_total{chain="1"})", "7"},
        {R"(basalt_chain_temperature_celsius{chain="1",sensor="out1",kind="chip"})", "81"},
        {R"(basalt_chain_temperature_celsius{chain="1",sensor="in0",kind="board"})", "52"},
        {R"(basalt_chip_nonces_total{chain="1",chip="9"})", "109"},
        {R"(basalt_chip_hardware_errors_total{chain="1",chip="3"})", "5"},
        {R"(basalt_chip_state{chain="1",chip="1",state="dead"})", "1"},
        {R"(basalt_chip_state{chain="1",chip="1",state="ok"})", "0"},
        {R"(basalt_chip_state{chain="1",chip="3",state="slow"})", "1"},
        {R"(basalt_chip_state{chain="2",chip="0",state="unknown"})", "1"},
        {R"(basalt_fan_duty_ratio)", "0.6"},
        {R"(basalt_fan_speed_rpm{fan="1"})", "5350"},
        {"basalt_pool_shares_total{pool=\"0\"," + url + ",result=\"accepted\"}", "12"},
        {"basalt_pool_shares_total{pool=\"0\"," + url + ",result=\"stale\"}", "1"},
        {"basalt_pool_share_difficulty_total{pool=\"0\"," + url + ",result=\"accepted\"}", "1536"},
        {"basalt_pool_current{pool=\"0\"," + url + "}", "1"},
        {R"(basalt_powered_off)", "1"},
        {R"(basalt_protection_active)", "0"},
        {R"(basalt_power_off_info{reason="power off, high temp 1 low temp 0"})", "1"},
        {R"(basalt_chain_hardware_errors_by_kind_total{chain="1",kind="crc"})", "3"},
        {R"(basalt_chain_hardware_errors_by_kind_total{chain="1",kind="difficulty_mismatch"})",
         "4"},
        {R"(basalt_chain_hardware_errors_by_kind_total{chain="2",kind="repeat"})", "0"},
        {R"(basalt_chain_accepted_shares_total{chain="1"})", "11"},
        {R"(basalt_chain_work_total{chain="1",unit="hashes"})", "1.5e+15"},
        {R"(basalt_chain_voltage_volts{chain="1"})", "0.88"},
        {R"(basalt_chain_dcdc_enabled{chain="1"})", "1"},
        {R"(basalt_chain_dcdc_enabled{chain="2"})", "0"},
        {R"(basalt_pool_connection_failures_total{pool="0"})", "5"},
        {R"(basalt_pool_reconnects_total{pool="0"})", "2"},
        {R"(basalt_pool_switches_total{pool="0"})", "1"},
        {R"(basalt_pool_unanswered_submits_total{pool="0"})", "3"},
        {R"(basalt_pool_last_accepted_share_timestamp_seconds{pool="0"})", "1799999990"},
        {R"(basalt_rejected_shares_total{reason="Stale share"})", "2"},
        {R"(basalt_chip_temperature_limit_celsius{kind="power_off"})", "104"},
        {R"(basalt_chip_temperature_limit_celsius{kind="warning"})", "85"},
        {R"(basalt_board_temperature_limit_celsius{kind="power_off"})", "79"},
        {R"(basalt_board_state{state="powered_off"})", "1"},
        {R"(basalt_board_state{state="mining"})", "0"},
        {R"(basalt_board_state{state="starting"})", "0"},
        {R"(basalt_board_state{state="no_pool"})", "0"},
        {R"(basalt_board_stage_info{stage="mining"})", "1"},
        {R"(basalt_board_state_since_seconds)", "1799990000"},
        {R"(basalt_board_degraded)", "1"},
        {R"(basalt_build_info{version="1.0.0",algorithm="ckb",build_time="2026-12-15T10:00:00"})",
         "1"},
        {R"(process_start_time_seconds)", "1799996000"},
        {R"(process_cpu_seconds_total)", "12.5"},
        {R"(process_resident_memory_bytes)", "4194304"},
        {R"(process_open_fds)", "17"},
        {R"(process_max_fds)", "1024"},
        {R"(basalt_process_uptime_seconds)", "7600"},
    };
    for (const auto& e : expected) EXPECT_EQ(at(e.key), e.value) << e.key;
    // Each chip has exactly one state.
    int set = 0;
    for (const auto& [key, value] : s)
        if (key.rfind("basalt_chip_state{chain=\"1\"", 0) == 0 && value == "1") ++set;
    EXPECT_EQ(set, 10);
}

// A simulated board whose rate cannot be measured says so in both views: the metrics flag
// it and leave out the rate and work samples (so no alert reads them), status.json flags it
// and gives its rates as null. The theoretical rate, a real figure, stays. A real board's
// views keep every sample.
TEST(Metrics, ARateThatIsNotMeasuredIsLeftOut) {
    for (const bool unmeasured : {false, true}) {
        SCOPED_TRACE(unmeasured ? "not measured" : "real board");
        BoardSnapshot b = fixed_board();
        b.rate_not_measured = unmeasured;
        const std::string text = metrics_of(b);
        EXPECT_TRUE(exposition::errors(text).empty());
        const auto s = exposition::samples(text);
        EXPECT_EQ(s.at("basalt_simulated_rate_not_measured"), unmeasured ? "1" : "0");
        for (const char* key : {R"(basalt_chain_hashes_per_second{chain="1",window="5s"})",
                                R"(basalt_chain_hashes_per_second{chain="1",window="2m"})",
                                R"(basalt_chain_hashes_per_second{chain="1",window="lifetime"})",
                                R"(basalt_chain_work_total{chain="1",unit="hashes"})"})
            EXPECT_EQ(s.count(key), unmeasured ? 0u : 1u) << key;
        EXPECT_EQ(s.at(R"(basalt_chain_theoretical_hashes_per_second{chain="1"})"), "2.6e+12");
        EXPECT_EQ(s.at(R"(basalt_chain_nonces_total{chain="1"})"), "9007199254740993");

        json_t* root = json_loads(status_json_of(b).c_str(), 0, nullptr);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(json_is_true(json_object_get(root, "rate_not_measured")), unmeasured);
        json_t* chain = json_array_get(json_object_get(root, "chains"), 0);
        for (const char* key : {"rate_5s", "rate_2m", "rate_lifetime", "work"})
            EXPECT_EQ(json_is_null(json_object_get(chain, key)), unmeasured) << key;
        EXPECT_EQ(json_array_size(json_object_get(chain, "samples")), unmeasured ? 0u : 2u);
        EXPECT_EQ(json_real_value(json_object_get(chain, "rate_theory")), 2.6e12);
        json_decref(root);
    }
}

TEST(Metrics, ChipStatusTextDropsTheGroupingSpaces) {
    // Eight letters, a space and two letters make ten chips. Without the removal, each chip after
    // the space would be numbered one too high.
    EXPECT_EQ(chip_status_chars("oooooooo o#"), "ooooooooo#");
    EXPECT_EQ(chip_status_chars("?"), "");
    // Case matters: 'X' is no_nonce, while the 'x' of the board above is slow. A letter with no
    // meaning falls back to "unknown".
    EXPECT_STREQ(chip_state_name('X'), "no_nonce");
    EXPECT_STREQ(chip_state_name('*'), "unknown");
}

TEST(Metrics, JsonHoldsThePagesData) {
    json_error_t err;
    json_t* root = json_loads(status_json_of(fixed_board()).c_str(), 0, &err);
    ASSERT_NE(root, nullptr) << err.text;
    json_t* chains = json_object_get(root, "chains");
    ASSERT_EQ(json_array_size(chains), 2u);
    json_t* c0 = json_array_get(chains, 0);
    EXPECT_EQ(json_integer_value(json_object_get(c0, "chain")), 1);
    EXPECT_STREQ(json_string_value(json_object_get(c0, "chip_status")), "o#oxooooo o");
    EXPECT_EQ(json_array_size(json_object_get(c0, "chips")), 10u);
    EXPECT_STREQ(json_string_value(
                     json_object_get(json_array_get(json_object_get(c0, "chips"), 1), "status")),
                 "#");
    EXPECT_EQ(json_array_size(json_object_get(c0, "samples")), 2u);
    EXPECT_EQ(json_integer_value(
                  json_object_get(json_array_get(json_object_get(c0, "sensors"), 3), "chip")),
              81);
    // A mean over no sample is not a number: JSON has none, so it is null.
    EXPECT_TRUE(json_is_null(json_object_get(json_array_get(chains, 1), "rate_2m")));
    json_t* pool = json_array_get(json_object_get(root, "pools"), 0);
    EXPECT_EQ(json_integer_value(json_object_get(pool, "accepted")), 12);
    EXPECT_STREQ(json_string_value(json_object_get(pool, "url")),
                 "stratum+tcp://pool.example:3333/a\"b\\c\nd");
    EXPECT_TRUE(json_is_true(json_object_get(json_object_get(root, "protection"), "powered_off")));
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(root, "fans"), "duty")), 60);

    // The additions the page draws.
    EXPECT_STREQ(json_string_value(json_object_get(root, "host")), "board07");
    EXPECT_EQ(json_integer_value(json_object_get(root, "process_start")), 1799996000);
    EXPECT_EQ(json_integer_value(json_object_get(root, "process_uptime")), 7600);
    EXPECT_DOUBLE_EQ(json_number_value(json_object_get(root, "rate_theory")), 2.6e12);
    json_t* state = json_object_get(root, "state");
    EXPECT_STREQ(json_string_value(json_object_get(state, "name")), "powered_off");
    EXPECT_STREQ(json_string_value(json_object_get(state, "stage")), "mining");
    EXPECT_EQ(json_integer_value(json_object_get(state, "since")), 1799990000);
    EXPECT_STREQ(json_string_value(json_object_get(state, "reason")),
                 "power off, high temp 1 low temp 0");
    EXPECT_STREQ(json_string_value(json_array_get(json_object_get(state, "degraded"), 0)),
                 "chain 1: 2 of 10 chips not good");
    json_t* limits = json_object_get(root, "limits");
    EXPECT_EQ(json_integer_value(json_object_get(limits, "chip_temp_power_off")), 104);
    EXPECT_EQ(json_integer_value(json_object_get(limits, "chip_temp_warning")), 85);
    EXPECT_EQ(json_integer_value(json_object_get(limits, "board_temp_power_off")), 79);
    EXPECT_TRUE(json_is_null(json_object_get(limits, "fan_min_rpm")));
    json_t* reject = json_array_get(json_object_get(root, "rejects"), 0);
    EXPECT_STREQ(json_string_value(json_object_get(reject, "reason")), "Stale share");
    EXPECT_EQ(json_integer_value(json_object_get(reject, "count")), 2);
    EXPECT_EQ(json_integer_value(json_object_get(pool, "last_share")), 1799999990);
    EXPECT_EQ(json_integer_value(json_object_get(pool, "connect_failures")), 5);
    EXPECT_EQ(json_integer_value(json_object_get(pool, "reconnects")), 2);
    EXPECT_EQ(json_integer_value(json_object_get(pool, "switches")), 1);
    EXPECT_EQ(json_integer_value(json_object_get(pool, "unanswered")), 3);
    EXPECT_EQ(json_integer_value(json_object_get(c0, "voltage_mv")), 880);
    EXPECT_TRUE(json_is_true(json_object_get(c0, "dcdc_on")));
    EXPECT_EQ(json_integer_value(json_object_get(c0, "accepted")), 11);
    // The second chain is numbered 2 whatever its physical chain number.
    json_t* c1 = json_array_get(chains, 1);
    EXPECT_EQ(json_integer_value(json_object_get(c1, "chain")), 2);
    json_decref(root);
}

// The board in a given condition: one chain, one pool, everything well unless changed.
struct Condition {
    // Printed with each failed expectation, as the loop runs all cases through the same lines.
    const char* what;
    // A plain function pointer, so the lambdas in the table can capture nothing. It receives a
    // healthy board of its own and changes it in place.
    void (*change)(BoardSnapshot&);
    const char* state;
    // When the expected state began. The source depends on the state: the time of the power-off,
    // the loss of the pools, or the start of the current stage.
    int64_t since;
    // The complete list of expected reasons, in order; empty means that the board is not degraded.
    std::vector<std::string> degraded;
};

BoardSnapshot well_board() {
    BoardSnapshot b;
    b.now = 1800000000;
    b.stage = StartStage::mining;
    b.stage_since = 1799990000;
    b.limits = {.chip_power_off = 104,
                .chip_warning = 85,
                .board_power_off = 79,
                .board_low_power_off = -19};
    for (int i = 0; i < 2; ++i) {
        ChainSnapshot c;
        c.index = i;
        c.chain_id = 5 + i;  // the physical number never names a chain here
        c.chip_status = "oooooooo oo";
        c.rate_samples = {1e9f, 1.1e9f};
        c.max_chip_temp = 80;
        c.sensors = {{"in0", 50, 70}};
        c.chip_temp_age = c.board_temp_age = 1;
        b.chains.push_back(c);
    }
    PoolSnapshot p;
    p.alive = true;
    p.accepted = 1000;
    p.rejected = 20;
    p.recent_accepted = 100;
    p.recent_rejected = 2;
    b.pools.push_back(p);
    b.pools_active = true;
    return b;
}

// The first pool's shares of the last 5 minutes.
void recent_shares(BoardSnapshot& b, int64_t accepted, int64_t rejected) {
    b.pools[0].recent_accepted = accepted;
    b.pools[0].recent_rejected = rejected;
}

TEST(Metrics, BoardStateAndDegradedReasons) {
    const Condition cases[] = {
        {"well", [](BoardSnapshot&) {}, "mining", 1799990000, {}},
        {"start-up, before the pools",
         [](BoardSnapshot& b) {
             b = BoardSnapshot{};
             b.stage = StartStage::chips;
             b.stage_since = 1799999000;
         },
         "starting",
         1799999000,
         {}},
        {"mining, and every pool is down: no pool at once, since it was last usable",
         [](BoardSnapshot& b) {
             b.pools[0].alive = false;
             b.pools_usable_at = 1799999990;
         },
         "no_pool",
         1799999990,
         {}},
        {"start-up waits for its first pool",
         [](BoardSnapshot& b) {
             b.stage = StartStage::pool_wait;
             b.pools_active = false;
             b.pools[0].alive = false;
         },
         "starting",
         1799990000,
         {}},
        {"start-up found no pool",
         [](BoardSnapshot& b) {
             b.stage = StartStage::no_pool;
             b.pools[0].alive = false;
         },
         "no_pool",
         1799990000,
         {}},
        {"pools lost while mining",
         [](BoardSnapshot& b) {
             b.pools_lost = true;
             b.pools_lost_since = 1799999900;
         },
         "no_pool",
         1799999900,
         {}},
        {"powered off wins over a lost pool",
         [](BoardSnapshot& b) {
             b.pools_lost = true;
             b.powered_off = true;
             b.powered_off_at = 1799999950;
             b.power_off_reason = "power off, high temp 1";
         },
         "powered_off",
         1799999950,
         {}},
        {"a chain reads no rate for two minutes",
         [](BoardSnapshot& b) { b.chains[1].rate_samples.assign(24, 0.0f); },
         "mining",
         1799990000,
         {"chain 2: no nonce for 2 minutes"}},
        {"one empty sample after a rate is no fault",
         [](BoardSnapshot& b) {
             b.chains[1].rate_samples.assign(24, 0.0f);
             b.chains[1].rate_samples[0] = 5e6f;
         },
         "mining",
         1799990000,
         {}},
        {"a chain without any nonce in two minutes of mining",
         [](BoardSnapshot& b) {
             b.chains[1].rate_samples.clear();
             b.stage_since = b.now - 120;
         },
         "mining",
         1800000000 - 120,
         {"chain 2: no nonce for 2 minutes"}},
        {"no nonce yet in the first two minutes of mining is no fault",
         [](BoardSnapshot& b) {
             b.chains[1].rate_samples.clear();
             b.stage_since = b.now - 119;
         },
         "mining",
         1800000000 - 119,
         {}},
        {"nonces before the first rate sample are no fault",
         [](BoardSnapshot& b) {
             b.chains[1].rate_samples.clear();
             b.chains[1].nonces = 3;
         },
         "mining",
         1799990000,
         {}},
        {"a chain without nonces while the board has no pool is no fault",
         [](BoardSnapshot& b) {
             b.chains[1].rate_samples.clear();
             b.pools[0].alive = false;
         },
         "no_pool",
         1799990000,
         {}},
        {"chips judged bad",
         [](BoardSnapshot& b) { b.chains[0].chip_status = "o#oooooo Xx"; },
         "mining",
         1799990000,
         {"chain 1: 3 of 10 chips not good"}},
        {"chips not tested yet",
         [](BoardSnapshot& b) { b.chains[0].chip_status = "?"; },
         "mining",
         1799990000,
         {}},
        {"chip near its limit",
         [](BoardSnapshot& b) { b.chains[1].max_chip_temp = 99; },
         "mining",
         1799990000,
         {"chain 2: chip temperature 99 °C, power-off above 104 °C"}},
        {"chip just below the margin",
         [](BoardSnapshot& b) { b.chains[1].max_chip_temp = 98; },
         "mining",
         1799990000,
         {}},
        {"a chip reading near its limit but a minute old is no fault",
         [](BoardSnapshot& b) {
             b.chains[1].max_chip_temp = 99;
             b.chains[1].chip_temp_age = 60;
         },
         "mining",
         1799990000,
         {}},
        {"a chain whose chips answer no register read",
         [](BoardSnapshot& b) { b.chains[1].silent = true; },
         "mining",
         1799990000,
         {"chain 2: its chips answer no register read"}},
        {"board near its limit",
         [](BoardSnapshot& b) { b.chains[0].sensors[0].board = 75; },
         "mining",
         1799990000,
         {"chain 1: board temperature 75 °C, power-off above 79 °C"}},
        // The rejects are judged over the shares of the last 5 minutes, not those since the
        // start.
        {"rejects over 2 % in the last 5 minutes",
         [](BoardSnapshot& b) { recent_shares(b, 1000, 21); },
         "mining",
         1799990000,
         {"2.1 % of the shares rejected (21 of 1021)"}},
        {"a rejecting episode older than 5 minutes: the pool accepts again",
         [](BoardSnapshot& b) { b.pools[0].rejected = 500; },
         "mining",
         1799990000,
         {}},
        {"too few shares in 5 minutes to judge: 1 rejected of the first 19",
         [](BoardSnapshot& b) { recent_shares(b, 18, 1); },
         "mining",
         1799990000,
         {}},
        {"enough shares to judge: 1 rejected of 20",
         [](BoardSnapshot& b) { recent_shares(b, 19, 1); },
         "mining",
         1799990000,
         {"5.0 % of the shares rejected (1 of 20)"}},
        {"the pools' shares add up: a switch to a rejecting pool",
         [](BoardSnapshot& b) {
             recent_shares(b, 12, 0);
             PoolSnapshot other;
             other.recent_rejected = 9;
             b.pools.push_back(other);
         },
         "mining",
         1799990000,
         {"42.9 % of the shares rejected (9 of 21)"}},
        // A simulated board whose chips send known answers only: a chain without nonces is
        // no fault (the real board's rows above stay as they are); the other reasons are.
        {"rate not measured: a chain that read no rate for two minutes",
         [](BoardSnapshot& b) {
             b.rate_not_measured = true;
             b.chains[1].rate_samples.assign(24, 0.0f);
         },
         "mining",
         1799990000,
         {}},
        {"rate not measured: a chain without any nonce in two minutes of mining",
         [](BoardSnapshot& b) {
             b.rate_not_measured = true;
             b.chains[1].rate_samples.clear();
             b.stage_since = b.now - 600;
         },
         "mining",
         1800000000 - 600,
         {}},
        {"rate not measured: silent chain, hot chip, dead chip and rejects still count",
         [](BoardSnapshot& b) {
             b.rate_not_measured = true;
             b.chains[1].rate_samples.clear();
             b.chains[1].silent = true;
             b.chains[1].max_chip_temp = 99;
             b.chains[0].chip_status = "o#oooooo oo";
             recent_shares(b, 1000, 21);
         },
         "mining",
         1799990000,
         {"chain 1: 1 of 10 chips not good", "chain 2: its chips answer no register read",
          "chain 2: chip temperature 99 °C, power-off above 104 °C",
          "2.1 % of the shares rejected (21 of 1021)"}},
    };
    for (const Condition& c : cases) {
        BoardSnapshot b = well_board();
        c.change(b);
        const BoardState state = board_state(b);
        EXPECT_STREQ(state.name, c.state) << c.what;
        EXPECT_EQ(state.since, c.since) << c.what;
        EXPECT_EQ(state.degraded, c.degraded) << c.what;
        // Exactly one state is 1 in the metrics, and the degraded flag follows the reasons.
        const auto s = exposition::samples(metrics_of(b));
        int ones = 0;
        for (const char* name : kBoardStateNames)
            ones += s.at(std::string("basalt_board_state{state=\"") + name + "\"}") == "1";
        EXPECT_EQ(ones, 1) << c.what;
        EXPECT_EQ(s.at("basalt_board_degraded"), c.degraded.empty() ? "0" : "1") << c.what;
    }
}

// A pool's reject reason is text from the network: the label keeps every rule of the format
// (escapes, UTF-8, a bounded length), and reasons that become the same label add up.
TEST(Metrics, HostileRejectReasonsMakeValidLabels) {
    BoardSnapshot b;
    const std::string hostile = "bad\"} 1\nevil_total{x=\"\\ \xff\xfe end";
    const std::string long_a = std::string(kRejectReasonLabelBytes, 'a') + "1";
    const std::string long_b = std::string(kRejectReasonLabelBytes, 'a') + "2";
    // A character cut in two by the bound is left out whole.
    const std::string split = std::string(kRejectReasonLabelBytes - 1, 'b') + "\xc3\xa9";
    b.rejects = {{hostile, 3}, {long_a, 1}, {long_b, 2}, {split, 4}};
    const std::string text = metrics_of(b);
    EXPECT_TRUE(exposition::errors(text).empty())
        << ::testing::PrintToString(exposition::errors(text));
    std::map<std::string, std::string> reasons;
    for (size_t at = text.find("\nbasalt_rejected_shares_total{"); at != std::string::npos;
         at = text.find("\nbasalt_rejected_shares_total{", at + 1)) {
        exposition::Sample sample;
        std::string why;
        const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        ASSERT_TRUE(exposition::parse_sample(line, &sample, &why)) << why << ": " << line;
        reasons[sample.labels.at("reason")] = sample.value;
    }
    // The reasons known in advance are there at 0 before their first reject.
    EXPECT_EQ(reasons.size(), 3u + std::size(kKnownRejectReasons));
    EXPECT_EQ(reasons["Duplicate share"], "0");
    EXPECT_EQ(reasons["NULL"], "0");
    EXPECT_EQ(reasons["bad\"} 1\nevil_total{x=\"\\ \xef\xbf\xbd\xef\xbf\xbd end"], "3");
    EXPECT_EQ(reasons[std::string(kRejectReasonLabelBytes, 'a')], "3");
    EXPECT_EQ(reasons[std::string(kRejectReasonLabelBytes - 1, 'b')], "4");
    EXPECT_EQ(text.find("\nevil_total"), std::string::npos);
    // The page's JSON gets the reason whole, as well formed UTF-8.
    json_t* root = json_loads(status_json_of(b).c_str(), 0, nullptr);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(root, "rejects")), 4u);
    json_decref(root);
}

// The daemon's own state, read as the web listener reads it.
class LiveSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        saved_algo_ = opt_algo;
        pool_ = std::make_unique<pool>();
        url_ = "stratum+tcp://127.0.0.1:3333";
        pool_->rpc_url = url_.data();
        pool_->pool_diff = 8;
        list_[0] = pool_.get();
        pools = list_;
        total_pools = 1;
    }
    void TearDown() override {
        opt_algo = saved_algo_;
        zero_stats();
        pools = nullptr;
        total_pools = 0;
    }
    std::string accepted_in_metrics() {
        const auto s = exposition::samples(metrics_of(take_board_snapshot()));
        const auto it =
            s.find("basalt_pool_shares_total{pool=\"0\",url=\"" + url_ + "\",result=\"accepted\"}");
        return it == s.end() ? "(missing)" : it->second;
    }
    int saved_algo_ = 0;
    std::unique_ptr<pool> pool_;
    std::string url_;
    pool* list_[1] = {};
};

// At the start of start-up nothing but the options exists: no runtime, no monitor record,
// no statistics. The snapshot is whole and says so.
TEST_F(LiveSnapshot, BeforeAnythingIsBuilt) {
    opt_algo = ALGO_CKB;
    const BoardSnapshot b = take_board_snapshot();
    EXPECT_TRUE(b.chains.empty());
    EXPECT_TRUE(b.fans.empty());
    EXPECT_EQ(b.pools.size(), 1u);
    EXPECT_EQ(b.uptime_seconds, 0);
    EXPECT_STREQ(board_state(b).name, "starting");
    EXPECT_EQ(b.limits.chip_power_off, 104);
    EXPECT_GT(b.process.resident_bytes, 0u);
    EXPECT_GT(b.process.open_fds, 2);
    EXPECT_GE(b.now, b.process_start);
    EXPECT_LT(b.now - b.process_start, 600);  // the kernel's start time of this test
    EXPECT_GE(b.process_uptime, 0);
    EXPECT_LT(b.process_uptime, 600);
    EXPECT_EQ(b.build_time.size(), 19u) << b.build_time;
    const std::string text = metrics_of(b);
    EXPECT_TRUE(exposition::errors(text).empty())
        << ::testing::PrintToString(exposition::errors(text));
    json_t* root = json_loads(status_json_of(b).c_str(), 0, nullptr);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(root, "chains")), 0u);
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(root, "state"), "name")),
                 "starting");
    json_decref(root);
}

// The fans answer from the start-up fan check on: a board that waits for its pool (no
// monitor record yet) shows the fans that turn, not "0 fans".
TEST_F(LiveSnapshot, FansShowBeforeTheBoardMines) {
    MonitorBoard fake = kRealMonitorBoard;
    fake.fan_init = [] {};
    fake.fan_count = [] { return 3; };
    fake.fan_speed = [](int id) { return id == 1 ? -1 : 1200 + id; };  // fan 1 is unplugged
    set_monitor_board(fake);
    sample_fans();
    set_monitor_board(kRealMonitorBoard);
    const BoardSnapshot b = take_board_snapshot();
    reset_sampling_state();
    ASSERT_FALSE(monitor_records_ready());
    ASSERT_EQ(b.fans.size(), 2u);
    EXPECT_EQ(b.fans[0].id, 0);
    EXPECT_EQ(b.fans[0].rpm, 1200);
    EXPECT_EQ(b.fans[1].id, 2);
    EXPECT_EQ(b.fans[1].rpm, 1202);
    const auto samples = exposition::samples(metrics_of(b));
    EXPECT_EQ(samples.at("basalt_fans"), "2");
    EXPECT_EQ(samples.at("basalt_fan_speed_rpm{fan=\"2\"}"), "1202");
}

// The API's reset clears what the API reports; /metrics counts from the start of the process.
TEST_F(LiveSnapshot, TheStatisticsResetLeavesTheMetricsCounting) {
    // One share before the reset and one after it. The pool's and the total counters must show 1,
    // while the metrics and the lifetime figures show both. A counter that falls back in the
    // middle of a run would look like a restart to whoever collects the metrics.
    share_result(1, 0, nullptr, pool_.get());
    zero_stats();
    share_result(1, 0, nullptr, pool_.get());
    EXPECT_EQ(pool_->accepted.load(), 1);
    EXPECT_EQ(total_accepted.load(), 1);
    EXPECT_EQ(accepted_in_metrics(), "2");
    // Two shares at difficulty 8, so the weighted sum has to survive the reset as well as the
    // count.
    EXPECT_EQ(pool_lifetime(0).diff_accepted, 16);
}

// The board judges the shares of the last minutes: those the pool layer counted just now,
// not those of an episode 7 minutes ago.
TEST_F(LiveSnapshot, TheRecentSharesAreThoseOfTheLastFiveMinutes) {
    for (int i = 0; i < 40; ++i) pool_->recent.count(false, monotonic_seconds() - 7 * 60);
    for (int i = 0; i < 30; ++i) share_result(i < 25 ? 1 : 0, 0, "Stale share", pool_.get());
    const BoardSnapshot b = take_board_snapshot();
    ASSERT_EQ(b.pools.size(), 1u);
    EXPECT_EQ(b.pools[0].recent_accepted, 25);
    EXPECT_EQ(b.pools[0].recent_rejected, 5);
    EXPECT_EQ(board_state(b).degraded,
              std::vector<std::string>{"16.7 % of the shares rejected (5 of 30)"});
}

// Each coin's rates and work counters carry the unit its chips' results are weighed in.
TEST_F(LiveSnapshot, EachCoinNamesItsUnit) {
    const struct {
        int algo;
        const char* rate_unit;
        const char* work_unit;
    } coins[] = {
        {ALGO_CKB, "H", "hashes"},    {ALGO_VBK, "H", "hashes"}, {ALGO_BEAM, "Sol", "solutions"},
        {ALGO_GRIN29, "g", "graphs"}, {ALGO_AE, "g", "graphs"},
    };
    for (const auto& c : coins) {
        // The algorithm is read when the snapshot is taken, so nothing has to be rebuilt between
        // two coins. TearDown puts the earlier value back.
        opt_algo = c.algo;
        const BoardSnapshot b = take_board_snapshot();
        EXPECT_EQ(b.rate_unit, c.rate_unit) << b.algo;
        EXPECT_EQ(b.work_unit, c.work_unit) << b.algo;
    }
}
