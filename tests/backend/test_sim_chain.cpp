// The ckb runtime against the in-process board simulator: baud detection, chain set-up
// and a known-answer work that comes back as a share.
#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/chain.h"
#include "backend/runtime.h"
#include "frontend/coins.h"
#include "backend/work_records.h"
#include "platform/hal.h"
#include "sim/simulator.h"

namespace {

// Register frames pass through to the simulated board and are recorded on the way.
std::mutex g_frames_lock;
std::vector<std::vector<uint8_t>> g_frames;
HalOps g_recording_hal;

int recording_send_reg(int device, const uint8_t* bytes, int length) {
    {
        std::lock_guard<std::mutex> l(g_frames_lock);
        g_frames.emplace_back(bytes, bytes + length);
    }
    return dev_send_reg_cmd_hal(device, bytes, length);
}

void load_env(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // export NAME='value'
        const auto eq = line.find('=');
        if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
        const std::string name = line.substr(7, eq - 7);
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
        setenv(name.c_str(), value.c_str(), 1);
    }
}

bool read_golden_input(uint8_t out[48]) {
    const std::string path = std::string(BASALT_VECTORS_DIR) + "/ckb_pow.json";
    json_error_t err;
    json_t* root = json_load_file(path.c_str(), 0, &err);
    if (!root) return false;
    json_t* v = json_array_get(json_object_get(root, "vectors"), 0);
    const char* hex = json_string_value(json_object_get(v, "eaglesong_input_hex"));
    bool ok = hex && std::strlen(hex) == 96;
    for (int i = 0; ok && i < 48; ++i) out[i] = uint8_t(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    json_decref(root);
    return ok;
}

uint32_t chip_field(basalt::sim::Simulator& sim, int chip, const char* field) {
    const std::string text = sim.control("chipinfo 0 " + std::to_string(chip));
    json_error_t err;
    json_t* j = json_loads(text.c_str(), 0, &err);
    uint32_t v = 0;
    json_t* f = j ? json_object_get(j, field) : nullptr;
    if (json_is_true(f)) v = 1;
    else if (f) v = static_cast<uint32_t>(json_integer_value(f));
    json_decref(j);
    return v;
}

TEST(SimulatedCkbChain, DetectsBaudSetsUpTheChainAndReturnsAGoldenShare) {
    char dir_template[] = "/tmp/basalt-backend-sim-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    basalt::sim::Simulator sim;
    basalt::sim::SimOptions o;
    o.dir = dir_template;
    o.algo = "ckb";
    o.chains = 1;
    o.power_on_baud = 115200;
    ASSERT_TRUE(sim.start(o));
    load_env(sim.env_path());
    ASSERT_EQ(dev_init_hal(), 0);
    ASSERT_EQ(scan_miner_device_hal(), 1);

    backend_registry_reset_for_tests();
    BackendRuntime* rt = runtime_ctrl(3);
    g_recording_hal = *dev_ctrl_hal();
    g_recording_hal.dev_send_reg_cmd_hal = recording_send_reg;
    rt->hal = &g_recording_hal;
    redirect_nonce_output(rt, rt);
    ASSERT_EQ(backend_init_base(rt), 0);

    EXPECT_EQ(auto_set_host_side_baud(), 0);
    EXPECT_EQ(sim.state().host_baud, 115200u);
    set_baud(3125000);
    EXPECT_EQ(sim.state().host_baud, 3125000u);
    EXPECT_EQ(sim.state().chains[0].baud, 3125000u);

    {
        std::lock_guard<std::mutex> l(g_frames_lock);
        g_frames.clear();
    }
    ASSERT_EQ(start_mining_base(rt), 0);
    EXPECT_EQ(rt->chips_found.load(), 27);
    EXPECT_EQ(rt->addr_step.load(), 9);
    EXPECT_EQ(rt->detected_chip_bitmask[0].load(), 0x7FFFFFFu);
    for (int chip : {0, 13, 26}) {
        EXPECT_EQ(chip_field(sim, chip, "address"), uint32_t(9 * chip)) << chip;
        EXPECT_EQ(chip_field(sim, chip, "pll"), 0xC0540131u) << chip;
        EXPECT_EQ(chip_field(sim, chip, "ticket_mask"), 32u) << chip;
        EXPECT_EQ(chip_field(sim, chip, "cores"), 0xFFFFFu) << chip;
    }
    std::vector<uint32_t> pll_writes;
    {
        std::lock_guard<std::mutex> l(g_frames_lock);
        for (const auto& f : g_frames)
            if (f.size() == 11 && f[2] == 0x51 && f[5] == 0x0C)
                pll_writes.push_back(uint32_t(f[6]) << 24 | uint32_t(f[7]) << 16 | uint32_t(f[8]) << 8 | f[9]);
    }
    ASSERT_EQ(pll_writes.size(), 24u);
    EXPECT_EQ(pll_writes.front(), pll_value_for(125, nullptr));
    EXPECT_EQ(pll_writes.back(), 0xC0540131u);
    EXPECT_EQ(rt->freq_in_use.load(), 700);

    CkbWork w{};
    ASSERT_TRUE(read_golden_input(w.header));
    std::strcpy(w.job_id, "golden");
    w.expected_diff = 32;
    std::memset(w.target, 0xFF, sizeof w.target);
    ASSERT_EQ(rt->push_work(rt, &w), 0);

    CkbAnswer a{};
    bool got = false;
    for (int i = 0; i < 300 && !got; ++i) {
        got = rt->try_pop_ans(rt, &a) == 1;
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(got);
    EXPECT_STREQ(a.job_id, "golden");
    EXPECT_EQ(std::memcmp(a.nonce, w.header + 32, 16), 0);
    uint64_t shares = 0;
    for (int i = 0; i < rt->chip_num; ++i) shares += rt->chip_stats[i][ChipStat::Share].load();
    EXPECT_EQ(shares, 1u);
    EXPECT_EQ(rt->pool_nonces[0].load(), 1u);

    EXPECT_EQ(backend_exit_base(rt), 0);
    backend_registry_reset_for_tests();
    delete rt;
    sim.stop();
    std::filesystem::remove_all(dir_template);
}

}  // namespace
