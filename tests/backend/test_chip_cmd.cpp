/*
 * Pins the byte layout of the register frames and the rules by which a read collects its replies:
 * how many it waits for, which bad ones it skips and which end it. The fixture has no threads, so
 * its callback queues the replies while the frame is being sent and the read finds them waiting.
 * The last test goes through the fake's receive buffer instead, with two threads reading one chain
 * by device number.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "backend/chip_cmd.h"
#include "backend/ckb.h"
#include "backend/runtime.h"
#include "common/blocking_queue.h"
#include "pow/crc.h"
#include "tests/backend/fake_hal.h"

namespace {

// Keeps as many bytes as the builder says it wrote, so the comparisons below check the returned
// length too.
std::vector<uint8_t> frame(int (*build)(uint8_t*, const RegCmd&), RegCmd cmd) {
    uint8_t f[kMaxFrameLen] = {};
    return std::vector<uint8_t>(f, f + build(f, cmd));
}

TEST(ChipFrames, FramesMatchTheChipsByteForByte) {
    uint8_t f[kMaxFrameLen];
    // After the 55 AA header come the command and a length that leaves the header out: this frame
    // has 7 bytes and carries 5. The last byte is the CRC.
    EXPECT_EQ(std::vector<uint8_t>(f, f + build_inactive_frame(f)),
              (std::vector<uint8_t>{0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03}));
    EXPECT_EQ(frame(build_read_chip_reg_frame, RegCmd{0, kRegCmdAll, 0, 0, 0}),
              (std::vector<uint8_t>{0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A}));
    // The value follows the address and register, high byte first.
    EXPECT_EQ(
        frame(build_write_chip_reg_frame, RegCmd{0x12345678, 0, 0x00, 0x18, 0}),
        (std::vector<uint8_t>{0x55, 0xAA, 0x41, 0x09, 0x00, 0x18, 0x12, 0x34, 0x56, 0x78, 0x02}));
    EXPECT_EQ(frame(build_read_core_reg_frame, RegCmd{0, 0, 0x09, 0x02, 0x05}),
              (std::vector<uint8_t>{0x55, 0xAA, 0x45, 0x06, 0x09, 0x02, 0x05, 0x0E}));
    // All-chips core write: command 0x54, length 0x0A, 12 bytes, the CRC's top bits clear.
    auto core = frame(build_write_core_reg_frame, RegCmd{1, kRegCmdAll, 0x40, 0x02, 0xFF});
    ASSERT_EQ(core.size(), 12u);
    EXPECT_EQ(core[2], 0x54);
    EXPECT_EQ(core[3], 0x0A);
    EXPECT_EQ(core[11] & 0xE0, 0);
}

TEST(ChipFrames, AddressesSpreadEvenly) {
    struct Case {
        int count;
        std::vector<uint8_t> first;
    };
    // The step is 256 / count rounded down: 256 / 27 gives 9, so the last of 27 chips gets 26 * 9
    // = 234, and 256 / 3 gives 85.
    for (const Case& c : {Case{27, {0, 9, 18, 27}}, Case{4, {0, 64, 128, 192}},
                          Case{3, {0, 85, 170}}, Case{1, {0}}}) {
        std::vector<uint8_t> a(c.count);
        makeup_chip_addr(a.data(), c.count);
        EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), a.begin())) << c.count;
        if (c.count == 27) {
            EXPECT_EQ(a[26], 234);
        }
    }
}

// A runtime without threads whose replies are put straight into reg_queue when a
// register frame goes out.
class RegisterRead : public ::testing::Test {
protected:
    void SetUp() override {
        FakeHal::instance().reset();
        rt.hal = FakeHal::ops();
        rt.reg_queue = queue_new(1, 0);
        // Without this flag the register calls refuse with kRegNotInited before sending.
        rt.inited.store(1);
    }
    void TearDown() override {
        // Drops the callback before the queue goes, since the callback holds this fixture and
        // enqueues into that queue.
        FakeHal::instance().reset();
        queue_free(rt.reg_queue);
    }
    void answer_with(std::vector<std::vector<uint8_t>> replies) {
        // The replies are captured by value because the callback outlives this call. Each frame
        // sent queues the whole set again.
        FakeHal::instance().on_reg_frame = [this, replies](const std::vector<uint8_t>&) {
            for (const auto& r : replies) queue_enqueue(rt.reg_queue, r.data(), r.size());
        };
    }
    int read_all(int expected, std::vector<RegReply>& out, int& count, uint64_t timeout = 30) {
        RegCmd cmd{0, kRegCmdAll, 0, 0, 0};
        // Room for 256 replies is well above the largest count asked for here, 27.
        out.assign(256, RegReply{});
        return sync_get_chip_reg(&rt, &cmd, expected, out.data(), &count, timeout);
    }
    BackendRuntime rt;
};

TEST_F(RegisterRead, AllRepliesGiveZeroAndStoreValueAddressRegister) {
    answer_with({chip_reply(0x20400000, 0, 0), chip_reply(0x20400000, 9, 0)});
    std::vector<RegReply> out;
    int count = -1;
    EXPECT_EQ(read_all(2, out, count), kRegOk);
    EXPECT_EQ(count, 2);
    // A stored reply starts at the value: bytes 0 to 3 hold it, byte 4 the chip address and byte 5
    // the register.
    EXPECT_EQ(reg_reply_value(out[1]), 0x20400000u);
    EXPECT_EQ(out[1].bytes[4], 9);
    EXPECT_EQ(out[1].bytes[5], 0);
}

TEST_F(RegisterRead, MissingRepliesTimeOutWithWhatArrived) {
    std::vector<std::vector<uint8_t>> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(chip_reply(0x20400000, uint8_t(9 * i), 0));
    answer_with(twenty);
    std::vector<RegReply> out;
    int count = -1;
    // A timeout still reports the 20 replies that came, so a caller can tell a partial answer from
    // none.
    EXPECT_EQ(read_all(27, out, count), kRegTimeout);
    EXPECT_EQ(count, 20);
}

TEST_F(RegisterRead, BadCrcIsSkippedAndTheNextReplyCounts) {
    auto bad = chip_reply(1, 0, 0);
    // Only the CRC is spoiled; the header stays good, so the read goes on to the next reply.
    bad[9] ^= 0x01;
    answer_with({bad, chip_reply(2, 64, 0)});
    std::vector<RegReply> out;
    int count = -1;
    // The result tells of the bad reply although the wanted one arrived, so the count has to be
    // looked at as well.
    EXPECT_EQ(read_all(1, out, count), kRegBadCrc);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(reg_reply_value(out[0]), 2u);
}

TEST_F(RegisterRead, ReplyWithoutHeaderStopsTheRead) {
    auto bad = chip_reply(1, 0, 0);
    // Unlike a bad CRC, a missing header ends the read: the good reply behind it is not taken and
    // the count stays 0.
    bad[0] = 0x00;
    answer_with({bad, chip_reply(2, 64, 0)});
    std::vector<RegReply> out;
    int count = -1;
    EXPECT_EQ(read_all(2, out, count), kRegBadHeader);
    EXPECT_EQ(count, 0);
}

TEST_F(RegisterRead, OneChipReadExpectsOneReplyAndOldRepliesAreCleared) {
    queue_enqueue(rt.reg_queue, chip_reply(7, 0, 0).data(), 10);  // stale, dropped
    answer_with({chip_reply(5, 64, 0x20), chip_reply(6, 64, 0x20)});
    RegCmd cmd{0, 0, 64, 0x20, 0};
    RegReply out[4];
    int count = -1;
    // The command is for one chip, so the 4 asked for is cut to 1: the reply with value 5 is
    // stored and the one with 6 is not counted.
    EXPECT_EQ(sync_get_chip_reg(&rt, &cmd, 4, out, &count, 30), kRegOk);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(reg_reply_value(out[0]), 5u);
}

TEST_F(RegisterRead, CoreRepliesNeedTheirMarks) {
    std::vector<uint8_t> reply = {0xAA, 0x55, 0x09, 0x33, 0x11, 0x22, 0x33, 0x44, 0x40, 0x02, 0x40};
    // The 67 bits are bytes 2 to 9 and the top three of byte 10, so the 0x40 mark must be in place
    // before the CRC is added.
    reply[10] |= BM_CRC5(reply.data() + 2, 67) & 0x1F;
    auto no_mark = reply;
    // Clearing the mark spoils the CRC too, yet the result must be kRegBadHeader and not
    // kRegBadCrc.
    no_mark[10] &= static_cast<uint8_t>(~0x40);
    answer_with({reply, no_mark});
    RegCmd cmd{0, 0, 0x40, 0x02, kAllCores};
    RegReply out[2];
    int count = -1;
    EXPECT_EQ(sync_get_core_reg(&rt, &cmd, 2, out, &count, 30), kRegBadHeader);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(reg_reply_value(out[0]), 0x11223344u);
    EXPECT_EQ(out[0].bytes[4], 0x40);
    EXPECT_EQ(out[0].bytes[5], 0x02);
    // The core number moves: it is byte 3 on the wire but is stored after the address and
    // register.
    EXPECT_EQ(out[0].bytes[6], 0x33);
}

TEST_F(RegisterRead, NothingRunsBeforeInitialisation) {
    rt.inited.store(0);
    RegCmd cmd{1, kRegCmdAll, 0, 0x14, 0};
    RegReply out[1];
    int count = 0;
    uint8_t addr[1] = {0};
    EXPECT_EQ(set_chip_reg(&rt, &cmd), kRegNotInited);
    EXPECT_EQ(set_core_reg(&rt, &cmd), kRegNotInited);
    EXPECT_EQ(set_inactive(&rt), kRegNotInited);
    EXPECT_EQ(set_chipaddr(&rt, addr, 1), kRegNotInited);
    EXPECT_EQ(sync_get_chip_reg(&rt, &cmd, 1, out, &count, 10), kRegNotInited);
    EXPECT_EQ(sync_get_core_reg(&rt, &cmd, 1, out, &count, 10), kRegNotInited);
    EXPECT_EQ(sync_get_status(&rt, 1, out, &count, 10), kRegNotInited);
    EXPECT_EQ(ping_allchip(&rt), kRegNotInited);
    // The refusal has to come before the send, so the chain sees no frame at all.
    EXPECT_TRUE(FakeHal::instance().reg_frames.empty());
}

TEST_F(RegisterRead, SetChipAddrSendsInactiveThenOneFramePerAddress) {
    uint8_t addr[3] = {0, 64, 128};
    EXPECT_EQ(set_chipaddr(&rt, addr, 3), 0);
    const auto& frames = FakeHal::instance().reg_frames;
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0][2], 0x53);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i + 1][2], 0x40);
        EXPECT_EQ(frames[i + 1][4], addr[i]);
    }
}

// Register reads by device number on a register-I/O runtime (one queue, no threads of
// its own) while another caller reads the same chain.
TEST(RegisterReadById, ConcurrentReadsOfOneChainAllFinish) {
    backend_registry_reset_for_tests();
    FakeHal::instance().reset();
    FakeHal::instance().on_reg_frame = [](const std::vector<uint8_t>& f) {
        // Echoes the address and register of the request. Appending to rx needs no lock here, as
        // send_reg holds the mutex around the callback.
        FakeHal::instance().reply(chip_reply(0x20400000, f[4], f[5]));
    };
    BackendRuntime* rt = runtime_register(backend_template_ckb, 3);
    rt->hal = FakeHal::ops();
    // Both names point to one queue, which is why only one of them is freed at the end.
    rt->rx_queue = rt->reg_queue = queue_new(1, 0);
    rt->inited.store(1);
    const int id = rt->device_id;

    struct Reader {
        std::promise<int> done;  // reads that got their reply
    };
    // Each thread shares ownership of its promise, so the promise stays alive even if the test
    // gives up and returns first.
    auto reader = [id](std::shared_ptr<Reader> r, uint8_t addr) {
        int ok = 0;
        for (int i = 0; i < 30; ++i) {
            RegCmd cmd{0, 0, addr, 0, 0};
            RegReply out{};
            int count = 0;
            if (sync_get_chip_reg_by_id(id, &cmd, 1, &out, &count, 500) == kRegOk && count == 1)
                ++ok;
        }
        r->done.set_value(ok);
    };
    auto a = std::make_shared<Reader>(), b = std::make_shared<Reader>();
    auto fa = a->done.get_future(), fb = b->done.get_future();
    // Detached: a reader stuck in a join must not hang the test binary as well.
    std::thread(reader, a, uint8_t(0)).detach();
    std::thread(reader, b, uint8_t(64)).detach();
    // One deadline serves both waits, so the two together take at most about ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const bool finished = fa.wait_until(deadline) == std::future_status::ready &&
                          fb.wait_until(deadline) == std::future_status::ready;
    // On failure this returns before the queue and runtime are freed, as a stuck reader may still
    // be using them.
    ASSERT_TRUE(finished) << "a register read never returned";
    EXPECT_EQ(fa.get(), 30);
    EXPECT_EQ(fb.get(), 30);

    queue_free(rt->rx_queue);
    delete rt;
    backend_registry_reset_for_tests();
    FakeHal::instance().reset();
}

}  // namespace
