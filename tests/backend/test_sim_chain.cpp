// The ckb runtime against the in-process board simulator: baud detection, chain set-up
// and a known-answer work that comes back as a share; then the board's faults as the
// runtime meets them: a dead chip, CRC errors on the line, sensor faults, a busy or full
// UART, and chips that power up at other line rates.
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
#include "backend/chip_cmd.h"
#include "backend/ckb.h"
#include "backend/runtime.h"
#include "frontend/coins.h"
#include "platform/hal.h"
#include "sim/simulator.h"

namespace {

// Register frames pass through to the simulated board and are recorded on the way.
std::mutex g_frames_lock;
// Filled from whichever thread sends a register command, so both the writes and the test's reading
// take the lock.
std::vector<std::vector<uint8_t>> g_frames;
// A copy of the real device table with one entry replaced. It is global because the runtime keeps
// a pointer to it for as long as it lives.
HalOps g_recording_hal;

// Records the frame before sending it, so frames whose send fails are in the list too. The lock is
// released before the real call, which keeps a slow send from blocking a reader of the list.
int recording_send_reg(int device, const uint8_t* bytes, int length) {
    {
        std::lock_guard<std::mutex> l(g_frames_lock);
        g_frames.emplace_back(bytes, bytes + length);
    }
    return dev_send_reg_cmd_hal(device, bytes, length);
}

// Puts the simulator's settings into this process's environment, replacing older values, so that a
// board started later in the same run takes over. The tests call it after the simulator has
// started and before dev_init_hal.
void load_env(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // export NAME='value'
        const auto eq = line.find('=');
        // Lines that do not begin with "export " or have no equals sign are skipped. The name
        // starts at offset 7, the length of that word with its space: in export A='b' the equals
        // sign is at 8, so the name is the one character A.
        if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
        const std::string name = line.substr(7, eq - 7);
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
        setenv(name.c_str(), value.c_str(), 1);
    }
}

// Decodes the first vector's 96 hex digits into 48 bytes. Jansson's getters return null for a null
// argument, so a missing key anywhere on the way shows up as a null hex string. The string belongs
// to the JSON tree, so the tree is released after the decoding.
bool read_golden_input(uint8_t out[48]) {
    const std::string path = std::string(BASALT_VECTORS_DIR) + "/ckb_pow.json";
    json_error_t err;
    json_t* root = json_load_file(path.c_str(), 0, &err);
    if (!root) return false;
    json_t* v = json_array_get(json_object_get(root, "vectors"), 0);
    const char* hex = json_string_value(json_object_get(v, "eaglesong_input_hex"));
    bool ok = hex && std::strlen(hex) == 96;
    for (int i = 0; ok && i < 48; ++i)
        out[i] = uint8_t(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    json_decref(root);
    return ok;
}

// Asks the simulator for one chip's state and returns one field as a number, with true as 1. An
// unreadable reply, a missing field and false all come back as 0, so an expected value of 0 proves
// little by itself.
uint32_t chip_field(basalt::sim::Simulator& sim, int chip, const char* field) {
    const std::string text = sim.control("chipinfo 0 " + std::to_string(chip));
    json_error_t err;
    json_t* j = json_loads(text.c_str(), 0, &err);
    uint32_t v = 0;
    json_t* f = j ? json_object_get(j, field) : nullptr;
    if (json_is_true(f))
        v = 1;
    else if (f)
        v = static_cast<uint32_t>(json_integer_value(f));
    json_decref(j);
    return v;
}

// Follows one work through the full path: find the line rate, raise it, set up the chain, push the
// work and pop the share it brings back.
TEST(SimulatedCkbChain, DetectsBaudSetsUpTheChainAndReturnsAGoldenShare) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char dir_template[] = "/tmp/basalt-backend-sim-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    basalt::sim::Simulator sim;
    basalt::sim::SimOptions o;
    o.dir = dir_template;
    o.algo = "ckb";
    o.chains = 1;
    o.power_on_baud = 115200;
    o.known_answers = true;
    ASSERT_TRUE(sim.start(o));
    load_env(sim.env_path());
    ASSERT_EQ(dev_init_hal(), 0);
    ASSERT_EQ(scan_miner_device_hal(), 1);

    backend_registry_reset_for_tests();
    BackendRuntime* rt = runtime_ctrl(3);
    g_recording_hal = *dev_ctrl_hal();
    g_recording_hal.dev_send_reg_cmd_hal = recording_send_reg;
    rt->hal = &g_recording_hal;
    // Makes the runtime its own sink, so the share can be popped from the same runtime that found
    // it.
    redirect_nonce_output(rt, rt);
    ASSERT_EQ(backend_init_base(rt), 0);

    EXPECT_EQ(auto_set_host_side_baud(), 0);
    EXPECT_EQ(sim.state().host_baud, 115200u);
    // Raises both ends of the line: the simulator must report the new rate for the host and for
    // the chain, or the two could no longer talk.
    set_baud(3125000);
    EXPECT_EQ(sim.state().host_baud, 3125000u);
    EXPECT_EQ(sim.state().chains[0].baud, 3125000u);

    {
        std::lock_guard<std::mutex> l(g_frames_lock);
        // Drops the frames of the baud detection, so that the list holds what start_mining_base
        // sends.
        g_frames.clear();
    }
    ASSERT_EQ(start_mining_base(rt), 0);
    EXPECT_EQ(rt->chips_found.load(), 27);
    EXPECT_EQ(rt->addr_step.load(), 9);
    // The mask has one bit per chip found: 27 chips give 2^27 - 1 = 0x7FFFFFF. Addresses are 9
    // apart, so the last chip, number 26, sits at 234 and still fits in a byte.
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
        // Picks the 11-byte writes to register 0x0C and joins bytes 6 to 9, high byte first, into
        // the value written.
        for (const auto& f : g_frames)
            if (f.size() == 11 && f[2] == 0x51 && f[5] == 0x0C)
                pll_writes.push_back(uint32_t(f[6]) << 24 | uint32_t(f[7]) << 16 |
                                     uint32_t(f[8]) << 8 | f[9]);
    }
    // The clock climbs to its goal instead of jumping there: 24 writes from 125 to 700, as many as
    // steps of 25 make (575 / 25 = 23, plus the first). The last value is the one read back from
    // the chips above.
    ASSERT_EQ(pll_writes.size(), 24u);
    EXPECT_EQ(pll_writes.front(), pll_value_for(125, nullptr));
    EXPECT_EQ(pll_writes.back(), 0xC0540131u);
    EXPECT_EQ(rt->freq_in_use.load(), 700);

    CkbWork w{};
    ASSERT_TRUE(read_golden_input(w.header));
    std::strcpy(w.job_id, "golden");
    w.expected_diff = 32;
    // With an all-FF target any hash meets the pool's limit, so a valid nonce is queued as a
    // share.
    std::memset(w.target, 0xFF, sizeof w.target);
    ASSERT_EQ(rt->push_work(rt, &w), 0);

    std::vector<uint8_t> entry(answer_entry_size(rt));
    bool got = false;
    // The answer arrives on the runtime's threads, so the test polls for about 3 seconds without
    // blocking and fails cleanly if none comes.
    for (int i = 0; i < 300 && !got; ++i) {
        got = rt->try_pop_ans(rt, entry.data()) == 1;
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(got);
    CkbAnswer a;
    std::memcpy(&a, entry.data(), sizeof a);
    // The entry names the chain and the chip that found the answer.
    const AnswerOrigin origin = answer_origin(rt, entry.data());
    EXPECT_EQ(origin.chain, rt->device_id);
    EXPECT_GE(origin.chip, 0);
    EXPECT_LT(origin.chip, rt->chip_num);
    EXPECT_STREQ(a.job_id, "golden");
    // The last 16 of the 48 input bytes are the nonce that solves this work, so the answer has to
    // bring back exactly those.
    EXPECT_EQ(std::memcmp(a.nonce, w.header + 32, 16), 0);
    uint64_t shares = 0;
    // Any chip may be the finder, so the share is looked for over the whole chain, and the sum
    // also shows that it was counted once.
    for (int i = 0; i < rt->chip_num; ++i) shares += rt->chip_stats[i][ChipStat::Share].load();
    EXPECT_EQ(shares, 1u);
    EXPECT_EQ(rt->pool_nonces[0].load(), 1u);

    // Taken down in reverse: the runtime's threads stop first, since they use the device layer,
    // then the device layer closes, and the simulator behind it goes last.
    EXPECT_EQ(backend_exit_base(rt), 0);
    backend_registry_reset_for_tests();
    delete rt;
    dev_exit_hal();
    sim.stop();
    std::filesystem::remove_all(dir_template);
}

// One ckb chain on a fresh simulated board, the runtime initialised on it.
class SimulatedCkbBoard : public ::testing::Test {
protected:
    // Brings up the board, the device layer and the runtime in that order. A fault given as
    // before_init is set before the device layer opens, so the runtime never sees the healthy
    // board. A failed ASSERT here leaves this function but not the calling test.
    void start(uint32_t power_on_baud = 115200, const char* before_init = nullptr) {
        char dir_template[] = "/tmp/basalt-backend-sim-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        basalt::sim::SimOptions o;
        o.dir = dir_;
        o.algo = "ckb";
        o.chains = 1;
        o.power_on_baud = power_on_baud;
        o.vectors_only = true;  // the search's nonces only, no known answers
        ASSERT_TRUE(sim_.start(o));
        if (before_init) {
            ASSERT_EQ(sim_.control(before_init), "ok");
        }
        load_env(sim_.env_path());
        // The results are kept and checked after the capture has ended. An ASSERT in between would
        // return with the capture still open, and gtest allows one stdout capture at a time.
        testing::internal::CaptureStdout();
        const int init = dev_init_hal();
        const int chains = scan_miner_device_hal();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(init, 0);
        ASSERT_EQ(chains, 1);
        backend_registry_reset_for_tests();
        rt_ = runtime_ctrl(3);
        redirect_nonce_output(rt_, rt_);
        ASSERT_EQ(rt_->backend_init(rt_), 0);
        inited_ = true;
    }
    void TearDown() override {
        // inited_ is set at the very end of start(), so a start that stopped early skips the exit
        // here. Deleting a null runtime does nothing.
        if (inited_) rt_->backend_exit(rt_);
        backend_registry_reset_for_tests();
        delete rt_;
        dev_exit_hal();
        sim_.stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // Sends one command to all chips and returns how many replies came. The call's own result is
    // ignored on purpose of counting: a chain that answers in part gives the number of chips
    // heard, and a silent one gives 0.
    int read_all_chip_ids() {
        RegCmd cmd{};
        cmd.flags = kRegCmdAll;
        cmd.reg = kRegChipId;
        std::vector<RegReply> replies(256);
        int count = 0;
        sync_get_chip_reg(rt_, &cmd, 27, replies.data(), &count, 500);
        return count;
    }
    uint64_t stat(ChipStat counter) {
        uint64_t sum = 0;
        for (int i = 0; i < rt_->chip_num; ++i) sum += rt_->chip_stats[i][counter].load();
        return sum;
    }
    void mine_some_work() {
        CkbWork w{};
        // A fixed pattern that wraps at 256, so byte 20 is 261 - 256 = 5. It only has to be the
        // same on each run.
        for (int i = 0; i < 48; ++i) w.header[i] = uint8_t(i * 13 + 1);
        std::strcpy(w.job_id, "plain");
        w.expected_diff = 32;
        std::memset(w.target, 0xFF, sizeof w.target);
        ASSERT_EQ(rt_->push_work(rt_, &w), 0);
    }
    // Checks every 10 ms and once more after the last wait, so a condition that comes true during
    // the final sleep still counts.
    template <class Pred>
    static bool eventually(Pred pred, int ms) {
        for (int waited = 0; waited < ms && !pred(); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    }

    std::string dir_;
    basalt::sim::Simulator sim_;
    BackendRuntime* rt_ = nullptr;
    bool inited_ = false;
};

// Chips that power up at another rate are found by probing the rates in turn.
class SimulatedCkbBaud : public SimulatedCkbBoard,
                         public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SimulatedCkbBaud, DetectionFindsThePowerOnRate) {
    start(GetParam());
    EXPECT_EQ(auto_set_host_side_baud(), 0);
    EXPECT_EQ(sim_.state().host_baud, GetParam());
    // Equal rates alone would not show a working line, so all 27 chips have to answer at the rate
    // that was found.
    EXPECT_EQ(read_all_chip_ids(), 27);
}
INSTANTIATE_TEST_SUITE_P(PowerOnRates, SimulatedCkbBaud,
                         ::testing::Values(115200u, 460800u, 1562500u));

TEST_F(SimulatedCkbBoard, BaudDetectionFailsOnAChainThatNeverAnswers) {
    start(115200, "chain 0 dead");
    testing::internal::CaptureStdout();
    EXPECT_EQ(auto_set_host_side_baud(), -1);
    testing::internal::GetCapturedStdout();
}

// Chips 0 to 12 still answer, which makes 13 chips and a mask of 2^13 - 1 = 0x1FFF. The start
// succeeds all the same, so a caller has to look at chips_found to notice the loss.
TEST_F(SimulatedCkbBoard, ADeadChipMidChainHidesItselfAndTheChipsBehindIt) {
    start(115200, "chip 0 13 dead");
    ASSERT_EQ(auto_set_host_side_baud(), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(rt_->start_mining(rt_), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rt_->chips_found.load(), 13);
    EXPECT_EQ(rt_->detected_chip_bitmask[0].load(), 0x1FFFu);
    EXPECT_EQ(sim_.state().chains[0].chips_addressed, 13);
}

TEST_F(SimulatedCkbBoard, LineCrcErrorsAreCountedOnResultsAndReplies) {
    start();
    ASSERT_EQ(auto_set_host_side_baud(), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(rt_->start_mining(rt_), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(rt_->chips_found.load(), 27);
    // The chips' search sends nonces of the board's test ticket, which the check takes in
    // place of 32 bits on the simulator's socket: each counts as a valid nonce of the chip
    // that found it; a spoiled CRC counts as a line error.
    ASSERT_EQ(rt_->ticket_bits, 10u);
    ASSERT_EQ(sim_.control("crc 0 50"), "ok");
    mine_some_work();
    // Both outcomes mean that the hash met the board's ticket; they differ only in whether it also
    // met the pool's target.
    auto valid = [&] { return stat(ChipStat::Share) + stat(ChipStat::BelowPool); };
    EXPECT_TRUE(eventually(
        [&] { return valid() >= 20 && rt_->chip_stats[0][ChipStat::CrcError].load() >= 20; }, 5000))
        << "valid " << valid() << " crc " << rt_->chip_stats[0][ChipStat::CrcError].load();
    // Spoiled packets must stop at the CRC. If one got through to the check, its altered bytes
    // would show up here as a hardware error or a mismatch.
    EXPECT_EQ(stat(ChipStat::HwError) + stat(ChipStat::DiffMismatch), 0u);
    uint64_t chips_with_nonces = 0;
    for (int i = 0; i < rt_->chip_num; ++i)
        chips_with_nonces += rt_->chip_stats[i][ChipStat::BelowPool].load() +
                                 rt_->chip_stats[i][ChipStat::Share].load() >
                             0;
    EXPECT_GT(chips_with_nonces, 5u) << "every chip searches its own share";

    // Register replies with a bad CRC are no replies.
    ASSERT_EQ(sim_.control("crc 0 0"), "ok");
    ASSERT_EQ(sim_.control("crc 0 100 replies"), "ok");
    EXPECT_EQ(read_all_chip_ids(), 0);
    ASSERT_EQ(sim_.control("crc 0 0 both"), "ok");
    EXPECT_EQ(read_all_chip_ids(), 27);
}

TEST_F(SimulatedCkbBoard, SensorFaultsReadAsInvalidOrMissing) {
    start();
    ASSERT_EQ(auto_set_host_side_baud(), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(rt_->start_mining(rt_), 0);
    testing::internal::GetCapturedStdout();
    // The sensor reads take a chip's address on the chain, while the simulator's commands below
    // take its index, so both mean chip 1.
    const uint8_t chip1 = rt_->chip_addr[1];
    // Returns the valid flag and the temperature as a pair, with the sensor mode set again before
    // each read.
    auto read = [&](bool remote) {
        int temp = 0, valid = 0;
        rt_->set_sensor_extern_mode(rt_);
        (remote ? rt_->read_sensor_temp_remote : rt_->read_sensor_temp_local)(rt_, &temp, &valid,
                                                                              chip1);
        return std::make_pair(valid, temp);
    };
    const auto local = read(false), remote = read(true);
    EXPECT_EQ(local.first, 1);
    EXPECT_EQ(remote.first, 1);
    EXPECT_GE(local.second, 20);
    EXPECT_GE(remote.second, local.second) << "the chip runs warmer than the board";
    ASSERT_EQ(sim_.control("sensor 0 1 invalid"), "ok");
    // An invalid sensor still answers, so the flag is 1 and the fault shows only in the reading of
    // -64. A silent one gives a flag of 0. Callers have to test for both.
    EXPECT_EQ(read(false), std::make_pair(1, -64));
    EXPECT_EQ(read(true), std::make_pair(1, -64));
    ASSERT_EQ(sim_.control("sensor 0 1 silent"), "ok");
    EXPECT_EQ(read(false).first, 0);
    ASSERT_EQ(sim_.control("sensor 0 1 ok"), "ok");
    EXPECT_EQ(read(true).first, 1);
    ASSERT_EQ(sim_.control("temp 0 1 remote 99"), "ok");
    EXPECT_EQ(read(true), std::make_pair(1, 99));
}

TEST_F(SimulatedCkbBoard, ABusyOrFullUartMakesTheSenderGiveUpUntilItRecovers) {
    start();
    ASSERT_EQ(auto_set_host_side_baud(), 0);
    // A full count before the fault shows that the zero below comes from the UART state and not
    // from the set-up.
    ASSERT_EQ(read_all_chip_ids(), 27);
    const struct {
        const char* state;
        const char* message;
    } cases[] = {
        {"busy", "always busy, break"},
        {"full", "always dose not has enough send fifo space, break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        ASSERT_EQ(sim_.control(std::string("uart 0 ") + c.state), "ok");
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_all_chip_ids(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // The message tells the two states apart, as both give a count of 0. It has to match the
        // sender's wording to the letter.
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        ASSERT_EQ(sim_.control("uart 0 ok"), "ok");
        // The same runtime must work again once the UART is free, with no new init or baud
        // detection.
        EXPECT_EQ(read_all_chip_ids(), 27);
    }
}

}  // namespace
