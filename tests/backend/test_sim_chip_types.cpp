// Every chip type's runtime starting on the in-process board simulator: the baud is found,
// every chip is addressed, each chip holds what the chip type's set-up wrote to it, and its
// temperature sensors read as valid.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/chain.h"
#include "backend/chip_cmd.h"
#include "backend/ckb.h"
#include "backend/runtime.h"
#include "frontend/coins.h"
#include "platform/hal.h"
#include "sim/simulator.h"

namespace {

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
        const auto eq = line.find('=');
        if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
        setenv(line.substr(7, eq - 7).c_str(), value.c_str(), 1);
    }
}

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// What a chip at `addr` holds after the frames sent since the addresses were given out:
// chip registers by number, and the double-result core register as "double_mode".
std::map<std::string, uint32_t> written_to(uint8_t addr) {
    std::map<std::string, uint32_t> regs;
    std::lock_guard<std::mutex> l(g_frames_lock);
    std::size_t from = 0;
    for (std::size_t i = 0; i < g_frames.size(); ++i)
        if (g_frames[i].size() > 2 && g_frames[i][2] == kCmdSetAddress) from = i + 1;
    for (std::size_t i = from; i < g_frames.size(); ++i) {
        const auto& f = g_frames[i];
        if (f.size() == 11 && (f[2] == kCmdWriteReg || f[2] == (kCmdWriteReg | kAllChipsBit)) &&
            (f[2] & kAllChipsBit || f[4] == addr))
            regs["reg" + std::to_string(f[5])] = be32(&f[6]);
        if (f.size() == 12 && (f[2] == kCmdWriteCore || f[2] == (kCmdWriteCore | kAllChipsBit)) &&
            (f[2] & kAllChipsBit || f[4] == addr) && f[5] == kCoreRegDoubleResult)
            regs["double_mode"] = be32(&f[7]);
    }
    return regs;
}

std::map<std::string, uint32_t> chip_info(basalt::sim::Simulator& sim, int chip) {
    const std::string text = sim.control("chipinfo 0 " + std::to_string(chip));
    std::map<std::string, uint32_t> info;
    json_error_t err;
    json_t* j = json_loads(text.c_str(), 0, &err);
    const char* key;
    json_t* v;
    json_object_foreach(j, key, v) info[key] =
        json_is_true(v) ? 1 : uint32_t(json_integer_value(v));
    json_decref(j);
    return info;
}

class SimulatedChipTypes : public ::testing::TestWithParam<int> {};

TEST_P(SimulatedChipTypes, FindTheBaudAddressEveryChipSetItUpAndReadItsSensors) {
    const Coin* coin = coin_for(GetParam());
    ASSERT_NE(coin, nullptr);
    char dir[] = "/tmp/basalt-chip-types-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    basalt::sim::Simulator sim;
    basalt::sim::SimOptions o;
    o.dir = dir;
    o.algo = coin->name;
    o.chains = 1;
    o.power_on_baud = 460800;
    ASSERT_TRUE(sim.start(o));
    load_env(sim.env_path());
    ASSERT_EQ(dev_init_hal(), 0);
    ASSERT_EQ(scan_miner_device_hal(), 1);

    backend_registry_reset_for_tests();
    BackendRuntime* rt = runtime_ctrl(coin->algo);
    g_recording_hal = *dev_ctrl_hal();
    g_recording_hal.dev_send_reg_cmd_hal = recording_send_reg;
    rt->hal = &g_recording_hal;
    redirect_nonce_output(rt, rt);
    ASSERT_EQ(backend_init_base(rt), 0);

    ASSERT_EQ(auto_set_host_side_baud(), 0);
    EXPECT_EQ(sim.state().host_baud, 460800u);
    set_baud(3125000);
    EXPECT_EQ(sim.state().chains[0].baud, 3125000u);
    {
        std::lock_guard<std::mutex> l(g_frames_lock);
        g_frames.clear();
    }
    ASSERT_EQ(start_mining_base(rt), 0);

    const int chips = rt->chip_num;
    EXPECT_EQ(rt->chips_found.load(), chips);
    const int step = rt->addr_step.load();
    for (int chip = 0; chip < chips; ++chip) {
        SCOPED_TRACE(chip);
        const uint8_t addr = uint8_t(chip * step);
        EXPECT_TRUE(rt->detected_chip_bitmask[chip / 32].load() >> (chip % 32) & 1);
        auto info = chip_info(sim, chip);
        EXPECT_EQ(info["address"], addr);
        EXPECT_EQ(info["addressed"], 1u);
        auto wrote = written_to(addr);
        // Chip types clocked by the voltage controller write no PLL; some keep the ticket
        // mask the chips start with.
        for (auto [field, reg] :
             {std::pair{"pll", int(kRegPll)}, std::pair{"ticket_mask", int(kRegTicketMask)}}) {
            const std::string key = "reg" + std::to_string(reg);
            if (wrote.count(key)) {
                EXPECT_EQ(info[field], wrote[key]) << field;
            }
        }
        uint32_t cores = 0;
        for (int reg : {int(kRegCoreEnable), int(kRegCoreEnableCkb)})
            if (wrote.count("reg" + std::to_string(reg)))
                cores |= wrote["reg" + std::to_string(reg)];
        EXPECT_EQ(info["cores"], cores);
        EXPECT_EQ(info["double_mode"], wrote.count("double_mode") ? wrote["double_mode"] : 0u);
    }
    for (int chip : {0, chips - 1}) {
        int temp = 0, valid = 0;
        rt->read_sensor_temp_local(rt, &temp, &valid, uint8_t(chip * step));
        EXPECT_EQ(valid, 1) << "local sensor of chip " << chip;
        rt->read_sensor_temp_remote(rt, &temp, &valid, uint8_t(chip * step));
        EXPECT_EQ(valid, 1) << "remote sensor of chip " << chip;
    }

    EXPECT_EQ(backend_exit_base(rt), 0);
    backend_registry_reset_for_tests();
    delete rt;
    sim.stop();
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(EveryChipType, SimulatedChipTypes,
                         ::testing::Values(ALGO_CKB, ALGO_GRIN29, ALGO_VBK, ALGO_AE, ALGO_BEAM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(coin_name(info.param));
                         });

}  // namespace
