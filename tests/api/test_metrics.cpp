// The metric text and the page's JSON for a fixed board state.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <limits>
#include <string>

#include "api/metrics.h"
#include "exposition_check.h"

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
    b.pools.push_back(p);
    b.pools_active = true;
    b.powered_off = true;
    b.protection_active = false;
    b.power_off_reason = "power off, high temp 1 low temp 0";
    return b;
}

}  // namespace

TEST(Metrics, TheTextKeepsEveryRuleOfTheFormat) {
    const std::string text = format_metrics(fixed_board());
    const auto errors = exposition::errors(text);
    EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors) << "\n" << text;
    // Also for a board with nothing at all: families without samples are still well formed.
    EXPECT_TRUE(exposition::errors(format_metrics(BoardSnapshot{})).empty());
}

TEST(Metrics, TheCheckerCatchesBrokenText) {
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
    };
    for (const auto& c : cases) {
        const auto errors = exposition::errors(c.text);
        ASSERT_FALSE(errors.empty()) << c.text;
        EXPECT_NE(::testing::PrintToString(errors).find(c.finding), std::string::npos)
            << c.text << " gave " << ::testing::PrintToString(errors);
    }
}

TEST(Metrics, SamplesCarryTheBoardsFigures) {
    const auto s = exposition::samples(format_metrics(fixed_board()));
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
    };
    for (const auto& e : expected) EXPECT_EQ(at(e.key), e.value) << e.key;
    // Each chip has exactly one state.
    int set = 0;
    for (const auto& [key, value] : s)
        if (key.rfind("basalt_chip_state{chain=\"1\"", 0) == 0 && value == "1") ++set;
    EXPECT_EQ(set, 10);
}

TEST(Metrics, ChipStatusTextDropsTheGroupingSpaces) {
    EXPECT_EQ(chip_status_chars("oooooooo o#"), "ooooooooo#");
    EXPECT_EQ(chip_status_chars("?"), "");
    EXPECT_STREQ(chip_state_name('X'), "no_nonce");
    EXPECT_STREQ(chip_state_name('*'), "unknown");
}

TEST(Metrics, JsonHoldsThePagesData) {
    json_error_t err;
    json_t* root = json_loads(format_status_json(fixed_board()).c_str(), 0, &err);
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
    json_decref(root);
}
