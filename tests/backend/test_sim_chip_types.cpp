// Every chip type's runtime starting on the in-process board simulator: the baud is found,
// every chip is addressed, the chip type's set-up writes its own addresses, clock, ticket
// mask and cores in its own order, each chip holds what was written to it, and its
// temperature sensors read as valid.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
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

// The frames sent since the addresses were given out.
std::vector<std::vector<uint8_t>> set_up_frames() {
    std::lock_guard<std::mutex> l(g_frames_lock);
    std::size_t from = 0;
    for (std::size_t i = 0; i < g_frames.size(); ++i)
        if (g_frames[i].size() > 2 && g_frames[i][2] == kCmdSetAddress) from = i + 1;
    return {g_frames.begin() + std::ptrdiff_t(from), g_frames.end()};
}

using RegWrite = std::pair<int, uint32_t>;  // register, value

// The all-chips register writes among `regs`, in the order they were sent.
std::vector<RegWrite> all_chip_writes(std::initializer_list<int> regs) {
    std::vector<RegWrite> out;
    for (const auto& f : set_up_frames())
        if (f.size() == 11 && f[2] == (kCmdWriteReg | kAllChipsBit))
            for (int reg : regs)
                if (f[5] == reg) out.emplace_back(reg, be32(&f[6]));
    return out;
}

// The chip addresses the double-result core register was written to, in order, with the
// value written.
std::vector<std::pair<int, uint32_t>> double_mode_writes() {
    std::vector<std::pair<int, uint32_t>> out;
    for (const auto& f : set_up_frames())
        if (f.size() == 12 && f[2] == kCmdWriteCore && f[5] == kCoreRegDoubleResult)
            out.emplace_back(f[4], be32(&f[7]));
    return out;
}

// What each chip type's set-up does, by the chain set-up's table of chip types.
struct ChipSetUp {
    int algo = 0;
    int addr_step = 0;     // -1: left as the initialisation set it
    int nonce_weight = 0;  // after the set-up
    int freq_in_use = 0;   // the template's clock, no rate given
    int pll_writes = 0;    // all-chips writes of the PLL register
    uint32_t pll_first = 0, pll_last = 0;
    std::vector<std::pair<int, uint32_t>> double_mode;  // chip address, value
    // The ticket-mask and core-enable writes in the order they are sent.
    std::vector<RegWrite> mask_and_cores;
};

// Cores 0 .. k opened one at a time on `reg`: 1, 3, 7, ...
std::vector<RegWrite> one_by_one(int reg, int cores) {
    std::vector<RegWrite> out;
    for (int k = 0; k < cores; ++k)
        out.emplace_back(reg, k == 31 ? 0xFFFFFFFFu : (uint32_t(1) << (k + 1)) - 1);
    return out;
}

std::vector<RegWrite> concat(std::initializer_list<std::vector<RegWrite>> parts) {
    std::vector<RegWrite> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The registers of the chain set-up.
constexpr int kPll = 0x0C;
constexpr int kTicketMask = 0x14;
constexpr int kCkbCores = 0x50;  // core enable of the ckb chip
constexpr int kCores = 0x84;     // core enable of the other chips

const ChipSetUp& set_up_of(int algo) {
    static const std::vector<ChipSetUp> table = {
        // Cores closed, clock ramped 125 .. 700 MHz, mask 48 while 20 cores open, then 32.
        {.algo = ALGO_CKB,
         .addr_step = 9,
         .nonce_weight = 32,
         .freq_in_use = 700,
         .pll_writes = 24,
         .pll_first = 0xC0460172,
         .pll_last = 0xC0540131,
         .double_mode = {},
         .mask_and_cores = concat({{{kCkbCores, 0}, {kTicketMask, 48}},
                                   one_by_one(kCkbCores, 20),
                                   {{kTicketMask, 32}}})},
        {.algo = ALGO_GRIN29,
         .addr_step = 64,
         .nonce_weight = 21,
         .freq_in_use = 200,
         .double_mode = {{64, 1}, {192, 1}},
         .mask_and_cores = {{kCores, 1}}},
        {.algo = ALGO_VBK,
         .addr_step = 64,
         .nonce_weight = 32,
         .freq_in_use = 350,
         .double_mode = {},
         .mask_and_cores = concat({{{kTicketMask, 32}}, one_by_one(kCores, 5)})},
        {.algo = ALGO_AE,
         .addr_step = 64,
         .nonce_weight = 42,
         .freq_in_use = 300,
         .double_mode = {},
         .mask_and_cores = {{kCores, 1}}},
        // One chip at address 0; the clock set to 200 MHz between mask and cores.
        {.algo = ALGO_BEAM,
         .addr_step = -1,
         .nonce_weight = 27,
         .freq_in_use = 200,
         .pll_writes = 1,
         .pll_first = 0xC0380171,
         .pll_last = 0xC0380171,
         .double_mode = {},
         .mask_and_cores = concat({{{kTicketMask, 27}}, one_by_one(kCores, 32)})},
    };
    for (const auto& row : table)
        if (row.algo == algo) return row;
    ADD_FAILURE() << "no set-up row for algo " << algo;
    return table.front();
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

    const ChipSetUp& want = set_up_of(coin->algo);
    const int chips = rt->chip_num;
    EXPECT_EQ(rt->chips_found.load(), chips);
    const int step = rt->addr_step.load();
    EXPECT_EQ(step, want.addr_step);
    EXPECT_EQ(rt->nonce_weight.load(), want.nonce_weight);
    EXPECT_EQ(rt->freq_in_use.load(), want.freq_in_use);
    const auto pll = all_chip_writes({kPll});
    ASSERT_EQ(int(pll.size()), want.pll_writes);
    if (!pll.empty()) {
        EXPECT_EQ(pll.front().second, want.pll_first);
        EXPECT_EQ(pll.back().second, want.pll_last);
    }
    EXPECT_EQ(all_chip_writes({kTicketMask, kCkbCores, kCores}), want.mask_and_cores);
    EXPECT_EQ(double_mode_writes(), want.double_mode);
    for (int chip = 0; chip < chips; ++chip) {
        SCOPED_TRACE(chip);
        const uint8_t addr = uint8_t(chip * (step > 0 ? step : 0));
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
