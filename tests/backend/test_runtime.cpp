/*
 * Exercises the chain runtime as a bare packet splitter, as a scan path without threads, and as
 * the whole threaded runtime on the fake device table, with separate tests for templates,
 * parameters and ticket limits. Bytes go from the splitter to process_packet, which puts register
 * replies on the register queue and takes results past the repeat test and the nonce check into
 * the counters and the answer queue. The fake board, the runtime registry and the scripted check's
 * variables are shared by the whole process, so tests that depend on their contents reset them
 * first. Threaded tests call backend_exit_base before they delete the runtime.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "backend/ae.h"
#include "backend/beam.h"
#include "backend/chain.h"
#include "backend/chip_cmd.h"
#include "backend/ckb.h"
#include "backend/grin29.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "backend/vbk.h"
#include "common/blocking_queue.h"
#include "frontend/coins.h"
#include "pow/ckb.h"
#include "pow/crc.h"
#include "pow/vbk.h"
#include "tests/backend/fake_hal.h"

namespace {

// The check result the scanhash path sees, set per test.
int g_check_result = 0;
// Tells a packet that was dropped before the check from one that was checked and rejected.
int g_checks = 0;
// Ignores the work and returns what the test asked for, so the counting and queueing after the
// check can be tested without a real proof of work. ScanPath runs no threads, so plain ints are
// enough for the two variables.
int scripted_check(BackendRuntime*, void*) {
    ++g_checks;
    return g_check_result;
}

// Builds a 10-byte result packet. The CRC covers 59 bits from byte 2 on: the seven bytes 2 to 8
// and the top three bits of byte 9. The low five bits of byte 9 start as zero and take the CRC, so
// the 0x80 mark must be in place before the CRC is computed.
std::vector<uint8_t> ckb_result(uint8_t top, uint8_t n1, uint8_t wc) {
    std::vector<uint8_t> p = {0xAA, 0x55, top, n1, 0, 0, 0, 32, wc, 0x80};
    p[9] |= BM_CRC5(p.data() + 2, 59) & 0x1F;
    return p;
}

// A ckb runtime with queues and tables but no threads, its nonce check scripted.
class ScanPath : public ::testing::Test {
protected:
    // Builds by hand the parts that the scan path touches, sized for 27 chips, and makes the
    // runtime its own answer sink so that shares land in the queue the tests inspect. With an
    // address step of 9, a result's address byte divided by 9 gives its chip: 0x5A is 90, so chip
    // 10.
    void SetUp() override {
        rt = runtime_from_template(backend_template_ckb);
        rt->hal = FakeHal::ops();
        rt->check_nonce = scripted_check;
        rt->global_idx_init(rt);
        rt->chip_words.reset(new uint8_t[27 * 2 * 16]());
        rt->chip_nonces.reset(new std::atomic<uint32_t>[27]());
        rt->chip_stats.reset(new ChipStats[27]());
        // One element of this queue is a whole answer entry, while an element of the register
        // queue is a single byte. The counts the tests compare are therefore answers in one case
        // and bytes in the other.
        rt->answer_queue = queue_new(answer_entry_size(rt), 0);
        rt->reg_queue = queue_new(1, 0);
        rt->answer_sink = rt;
        rt->addr_step.store(9);
        g_check_result = 0;
        g_checks = 0;
    }
    // The queues were made by SetUp and not by the runtime's own start, so they are freed here
    // before the runtime that points to them.
    void TearDown() override {
        queue_free(rt->answer_queue);
        queue_free(rt->reg_queue);
        delete rt;
    }
    // Runs the bytes through a new splitter on each call, so a partial packet never carries over
    // to the next call. What does last between calls is the state in the runtime: counters, queues
    // and the memory of earlier results that the repeat test needs.
    void feed(const std::vector<uint8_t>& bytes) {
        PacketSplitter s(rt->nonce_packet_len);
        std::vector<uint8_t> answer(rt->answer_size), identity(rt->unit_size);
        s.feed(bytes.data(), bytes.size(),
               [&](const uint8_t* p) { process_packet(rt, p, answer.data(), identity.data()); });
    }
    uint64_t stat(int chip, ChipStat k) { return rt->chip_stats[chip][k].load(); }
    BackendRuntime* rt = nullptr;
};

// A stray AA directly before the packet makes the stream AA AA 55, where the second AA has to
// count as the start again. The other prefixes cover an AA followed by a wrong byte, a 55 with no
// AA before it, and several AAs in a row. Each must still yield exactly the one packet, unshifted.
TEST(Splitter, SynchronisesOnTheLastAaBeforeA55) {
    struct Case {
        std::vector<uint8_t> prefix;
    };
    for (const Case& c : {Case{{}}, Case{{0xAA}}, Case{{0xAA, 0x12}},
                          Case{{0x01, 0x55, 0xAA, 0xAA}}, Case{{0x55, 0x55}}}) {
        std::vector<uint8_t> stream = c.prefix;
        const std::vector<uint8_t> packet = {0xAA, 0x55, 1, 2, 3, 4, 5, 6, 7, 8};
        stream.insert(stream.end(), packet.begin(), packet.end());
        PacketSplitter s(10);
        std::vector<std::vector<uint8_t>> got;
        s.feed(stream.data(), stream.size(),
               [&](const uint8_t* p) { got.emplace_back(p, p + 10); });
        ASSERT_EQ(got.size(), 1u) << c.prefix.size();
        EXPECT_EQ(got[0], packet);
    }
}

TEST(Splitter, BodyBytesAreNotSearchedForHeadersAndNeededNeverCrossesAPacket) {
    // AA 55 inside a body belongs to that packet.
    std::vector<uint8_t> stream = {0xAA, 0x55, 0xAA, 0x55, 0, 0, 0, 0, 0, 9,
                                   0xAA, 0x55, 1,    1,    1, 1, 1, 1, 1, 2};
    PacketSplitter s(10);
    int packets = 0;
    size_t at = 0;
    while (at < stream.size()) {
        // Feeds exactly what the splitter asks for, as a reader of the line would. If needed()
        // went past the current packet, such a reader would wait for bytes of a packet that may
        // not come; here the request would run over the 20 bytes and stop the test.
        const uint32_t n = s.needed();
        ASSERT_LE(at + n, stream.size());
        s.feed(stream.data() + at, n, [&](const uint8_t*) { ++packets; });
        at += n;
    }
    EXPECT_EQ(packets, 2);
}

TEST_F(ScanPath, CheckResultsAreCountedAsTheChipsTable) {
    struct Case {
        int result;
        uint64_t nonces;
        size_t queued;
    };
    // The check result is also the index of the chip counter it raises. Results 0 and 1 count as
    // nonces for the chip, the runtime and the pool, but only 0 is queued as an answer; 2 and 3
    // raise nothing but their own chip counter.
    const Case cases[] = {{0, 1, 1}, {1, 1, 0}, {2, 0, 0}, {3, 0, 0}};
    uint8_t n1 = 0;
    for (const Case& c : cases) {
        // The fixture has already set up one runtime, so it is torn down first and each case
        // starts with zero counters and an empty queue.
        TearDown();
        SetUp();
        g_check_result = c.result;
        feed(ckb_result(0x5A, ++n1, 0));  // chip 10, pool 0
        EXPECT_EQ(stat(10, ChipStat(c.result)), 1u) << c.result;
        EXPECT_EQ(rt->chip_nonces[10].load(), c.nonces);
        EXPECT_EQ(rt->nonces.load(), c.nonces);
        EXPECT_EQ(rt->pool_nonces[0].load(), c.nonces);
        EXPECT_EQ(size_t(queue_element_num(rt->answer_queue)), c.queued);
    }
}

// The second identical packet stops at the repeat test, so one check has run. The two identical
// packets for the dead pool are both checked, which gives 1 + 2 = 3 checks and 3 nonces in total,
// while the repeat counter and the queue stay at 1.
TEST_F(ScanPath, RepeatsAreDroppedUncheckedButDeadPoolsSkipTheRepeatTest) {
    feed(ckb_result(0x5A, 1, 0));
    feed(ckb_result(0x5A, 1, 0));
    EXPECT_EQ(g_checks, 1);
    EXPECT_EQ(stat(10, ChipStat::Repeat), 1u);
    EXPECT_EQ(queue_element_num(rt->answer_queue), 1);

    // Slot 1 belongs to pool 3, which died: counted everywhere, never queued, no repeat test.
    slots_of<CkbSlots>(rt)->pool_no[1] = 3;
    rt->pool_dead[3].store(1);
    feed(ckb_result(0x5A, 2, 1));
    feed(ckb_result(0x5A, 2, 1));
    EXPECT_EQ(g_checks, 3);
    EXPECT_EQ(stat(10, ChipStat::Repeat), 1u);
    EXPECT_EQ(rt->pool_nonces[3].load(), 2u);
    EXPECT_EQ(rt->nonces.load(), 3u);
    EXPECT_EQ(queue_element_num(rt->answer_queue), 1);
}

// The two leading bytes are noise that the splitter has to skip. The register reply uses the same
// 59-bit CRC as a result but leaves the top bit of its last byte clear, and all ten of its bytes
// go to the byte-wide register queue.
TEST_F(ScanPath, RegisterRepliesGoToTheRegisterQueueAndBadCrcsToTheFirstChip) {
    std::vector<uint8_t> reply = {0xAA, 0x55, 0x20, 0x40, 0, 0, 9, 0, 0, 0};
    reply[9] = BM_CRC5(reply.data() + 2, 59) & 0x1F;
    auto bad = ckb_result(0x5A, 1, 0);
    // Flips one bit of the CRC field and leaves the data intact. The address still says chip 10,
    // yet the error is booked on chip 0, because a packet that fails its CRC cannot vouch for its
    // sender.
    bad[9] ^= 0x02;
    std::vector<uint8_t> stream = {0x13, 0x37};
    stream.insert(stream.end(), reply.begin(), reply.end());
    stream.insert(stream.end(), bad.begin(), bad.end());
    feed(stream);
    EXPECT_EQ(queue_element_num(rt->reg_queue), 10);
    EXPECT_EQ(stat(0, ChipStat::CrcError), 1u);
    EXPECT_EQ(g_checks, 0);
}

// A pool number of 1000 must not be used as an index into the dead flags or the pool counters. The
// result is still checked, counted for the runtime and queued like one of a living pool.
TEST_F(ScanPath, PoolNumbersBeyondTheTableAreNeitherDeadNorCounted) {
    slots_of<CkbSlots>(rt)->pool_no[2] = 1000;
    feed(ckb_result(0x5A, 1, 2));
    EXPECT_EQ(rt->nonces.load(), 1u);
    EXPECT_EQ(queue_element_num(rt->answer_queue), 1);
}

// Device ids follow the order of creation from 0, which is why the registry is emptied first. Type
// 7 has no template of its own and gets the grin29 one, but the runtime keeps 7 as its algo_type.
TEST(RuntimeCtrl, TemplatesByAlgorithmAndRegistryOrder) {
    backend_registry_reset_for_tests();
    struct Case {
        int type;
        const char* name;
    };
    const Case cases[] = {{0, "beam"}, {1, "grin29"}, {2, "vbk"},
                          {3, "ckb"},  {4, "ae"},     {7, "grin29"}};
    int id = 0;
    for (const Case& c : cases) {
        BackendRuntime* rt = runtime_ctrl(c.type);
        EXPECT_STREQ(rt->algo_name, c.name);
        EXPECT_EQ(rt->device_id, id++);
        EXPECT_EQ(rt->algo_type, c.type);
    }
    int count = 0;
    BackendRuntime** all = get_all_created_runtime(&count);
    EXPECT_EQ(count, 6);
    // The array belongs to the registry, so the runtimes are deleted through it before it is
    // reset. Without the reset, later tests would find pointers to deleted runtimes there.
    for (int i = 0; i < count; ++i) delete all[i];
    backend_registry_reset_for_tests();
}

// The first argument is the target and the second the runtime being redirected. From c the sinks
// lead to b and then to a, which is its own sink and ends the walk, so d gets a and not c.
TEST(RuntimeCtrl, AnswerSinksFollowTheChain) {
    BackendRuntime a, b, c, d;
    a.answer_sink = &a;
    b.answer_sink = &a;
    c.answer_sink = &b;
    redirect_nonce_output(&c, &d);
    EXPECT_EQ(d.answer_sink, &a);
}

// Frequency and voltage are judged separately: a rejected 850 leaves 700 but still lets 840
// through, and a rejected 860 leaves 820 but still lets 600 through. The work interval follows the
// frequency that was kept, longer at 600 than at 700. Once inited is set, neither value changes.
TEST(ParameterUpdate, CkbTakesFrequencyAndVoltageOnlyInRangeAndBeforeInit) {
    struct Case {
        float freq;
        int voltage;
        float want_freq;
        uint32_t want_interval;
        int want_voltage;
    };
    const Case cases[] = {{600, 840, 600, 2014600, 840},
                          {850, 840, 700, 1727076, 840},
                          {600, 860, 600, 2014600, 820}};
    for (const Case& c : cases) {
        std::unique_ptr<BackendRuntime> rt(runtime_ctrl_ckb());
        rt->parameter_update(rt.get(), 1, c.freq, 1, c.voltage);
        EXPECT_EQ(rt->freq, c.want_freq);
        EXPECT_EQ(rt->work_interval, c.want_interval);
        EXPECT_EQ(rt->voltage, c.want_voltage);
    }
    std::unique_ptr<BackendRuntime> rt(runtime_ctrl_ckb());
    rt->inited.store(1);
    rt->parameter_update(rt.get(), 1, 600, 1, 840);
    EXPECT_EQ(rt->freq, 700);
    EXPECT_EQ(rt->voltage, 820);
}

// The whole runtime on the fake board: threads, queues and the work path.
class Lifecycle : public ::testing::Test {
protected:
    // The fake is reset and put into the runtime before the init, because the threads started
    // there use the device table at once.
    void SetUp() override {
        FakeHal::instance().reset();
        rt = runtime_ctrl_ckb();
        rt->hal = FakeHal::ops();
        ASSERT_EQ(backend_init_base(rt), 0);
    }
    void TearDown() override {
        // The exit test has already shut its runtime down, so a second exit is skipped. Otherwise
        // the exit must come before the delete, as the threads still use the runtime, and the fake
        // is cleared last.
        if (rt->inited.load()) backend_exit_base(rt);
        delete rt;
        FakeHal::instance().reset();
    }
    BackendRuntime* rt = nullptr;
};

// A refused push never reaches the device table. The failed send does reach it, so two packets are
// recorded although works_sent stays at 1, and push_work returns 0 for it just the same: the
// counter is what shows the failure.
TEST_F(Lifecycle, WorkIsRefusedUntilMiningAndThenSentAndCounted) {
    CkbWork w{};
    EXPECT_EQ(rt->push_work(rt, &w), kPushNotMining);
    EXPECT_TRUE(FakeHal::instance().work_packets.empty());
    rt->mining.store(1);
    EXPECT_EQ(rt->push_work(rt, &w), 0);
    EXPECT_EQ(rt->works_sent.load(), 1u);
    FakeHal::instance().work_result = 0;  // a failed send is not counted
    EXPECT_EQ(rt->push_work(rt, &w), 0);
    EXPECT_EQ(rt->works_sent.load(), 1u);
    ASSERT_EQ(FakeHal::instance().work_packets.size(), 2u);
    EXPECT_EQ(FakeHal::instance().work_packets[0].size(), 54u);
}

// The work is sent on another thread, so the test polls the counter for up to about a second (200
// waits of 5 ms) before it judges.
TEST_F(Lifecycle, AsyncPushGoesThroughTheSendThread) {
    rt->mining_setup.store(1);
    CkbWork w{};
    rt->async_push_work(rt, &w);
    for (int i = 0; i < 200 && rt->works_sent.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rt->works_sent.load(), 1u);
}

TEST_F(Lifecycle, BytesFromTheChainBecomeCountedNonces) {
    // Chip 0 reports a nonce for slot 0; the check fails it as a hardware error.
    rt->addr_step.store(9);
    {
        // The runtime's threads are already reading from the fake, so the bytes are put in under
        // its lock. The address step is stored earlier because the chip number is worked out from
        // it when the packet arrives.
        std::lock_guard<std::mutex> l(FakeHal::instance().m);
        FakeHal::instance().rx = ckb_result(0x00, 1, 0);
    }
    for (int i = 0; i < 400 && rt->chip_stats[0][ChipStat::HwError].load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rt->chip_stats[0][ChipStat::HwError].load(), 1u);
}

// What the scripted set-up of StartDropsAPartialPacketLeftByTheBaudProbes read.
int g_setup_read = -1;
RegReply g_setup_reply{};

// The splitter skips 00 and is left with AA 55 13 37, four bytes of a ten-byte packet. If
// start_mining_base kept them, the first six bytes of the next reply would fill up that packet and
// the register read in the set-up would miss its answer.
TEST_F(Lifecycle, StartDropsAPartialPacketLeftByTheBaudProbes) {
    auto& hal = FakeHal::instance();
    {
        std::lock_guard<std::mutex> l(hal.m);
        hal.rx = {0x00, 0xAA, 0x55, 0x13, 0x37};  // a header and two bytes, then silence
    }
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard<std::mutex> l(hal.m);
            if (hal.rx.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the splitter holds AA 55
    hal.on_reg_frame = [](const std::vector<uint8_t>&) {
        FakeHal::instance().reply(chip_reply(0x20400000, 0, 0));
    };
    // Reset and set-up are replaced so that the start makes a single register read, at the point
    // where the real set-up would begin. The lambda captures nothing and hands its result out
    // through the globals.
    rt->softreset_all_chip = [](BackendRuntime*) { return 0; };
    rt->setup_all_chip = [](BackendRuntime* r) {
        RegCmd cmd{0, 0, 0, kRegChipId, 0};
        int count = 0;
        g_setup_read = sync_get_chip_reg(r, &cmd, 1, &g_setup_reply, &count, 500);
        return 0;
    };
    g_setup_read = -1;
    ASSERT_EQ(start_mining_base(rt), 0);
    EXPECT_EQ(g_setup_read, kRegOk);
    EXPECT_EQ(reg_reply_value(g_setup_reply), 0x20400000u);
}

// The consumer waits on an empty queue, and the flag read after 50 ms shows that it is blocked.
// The exit has to wake it, or join() would hang. The exit also clears the sink, sets the address
// step back to -1 and clears inited, so TearDown does not exit again.
TEST_F(Lifecycle, ExitWakesAConsumerBlockedOnTheAnswers) {
    std::atomic<bool> returned{false};
    std::vector<uint8_t> answer(answer_entry_size(rt));
    std::thread consumer([&] {
        pop_ans_base(rt, answer.data());
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(backend_exit_base(rt), 0);
    consumer.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(rt->answer_sink, nullptr);
    EXPECT_EQ(rt->addr_step.load(), -1);
    EXPECT_EQ(rt->inited.load(), 0);
}

}  // namespace

// A register read on every chip type must reach sync_get_chip_reg intact, whatever the
// length of the chain's results; on chains with long results it follows a whole result
// packet (short results are told apart by the decoders' marks, tested on their own).
TEST(RegisterReplies, ReachTheReaderOnEveryChipType) {
    struct Case {
        const BackendTemplate* t;
        uint32_t id;
    };
    const Case cases[] = {{&backend_template_ckb, 0x20400000},
                          {&backend_template_grin29, 0x19410000},
                          {&backend_template_vbk, 0x19410000},
                          {&backend_template_ae, 0x19410000},
                          {&backend_template_beam, 0x19410000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t->algo_name);
        auto& hal = FakeHal::instance();
        hal.reset();
        BackendRuntime* rt = runtime_from_template(*c.t);
        rt->hal = FakeHal::ops();
        ASSERT_EQ(backend_init_base(rt), 0);
        const uint32_t id = c.id;
        const uint32_t result_len = c.t->nonce_packet_len;
        // Answers each register frame with its own bytes 4 and 5, the address and the register, so
        // that the reader can match the reply. For chips with long results a whole result packet
        // goes first, and the short reply must then be found at the next packet boundary. The
        // values are captured by copy.
        hal.on_reg_frame = [id, result_len](const std::vector<uint8_t>& frame) {
            if (result_len > kChipReplyLen) {
                std::vector<uint8_t> result(result_len, 0x80);
                result[0] = 0xAA;
                result[1] = 0x55;
                FakeHal::instance().reply(result);
            }
            FakeHal::instance().reply(chip_reply(id, frame[4], frame[5]));
        };
        for (uint8_t addr : {uint8_t(0), uint8_t(64)}) {
            RegCmd cmd{0, 0, addr, kRegChipId, 0};
            RegReply reply{};
            int count = 0;
            EXPECT_EQ(sync_get_chip_reg(rt, &cmd, 1, &reply, &count, 1000), kRegOk);
            EXPECT_EQ(count, 1);
            EXPECT_EQ(reg_reply_value(reply), id);
            EXPECT_EQ(reply.bytes[4], addr);
        }
        backend_exit_base(rt);
        delete rt;
        // The handler lives in the shared fake and would otherwise answer register frames of later
        // tests.
        hal.reset();
    }
}

// The stream is a 10-byte reply followed by a 250-byte packet. Without a matching watch, the reply
// and the first 240 bytes after it are cut as one packet, and the last 10 bytes hold no header.
// With a match the reply is taken out and the real packet follows whole. The packet count is 1 in
// both cases, so the reply count makes the difference.
TEST(Splitter, TakesAWatchedReplyOutOfLongPacketsOnlyWhileAReadWaits) {
    const std::vector<uint8_t> reply = chip_reply(0x19410000, 64, kRegChipId);
    std::vector<uint8_t> stream = reply;
    std::vector<uint8_t> packet(250, 0x11);
    packet[0] = 0xAA;
    packet[1] = 0x55;
    stream.insert(stream.end(), packet.begin(), packet.end());

    struct Case {
        ReplyWatch watch;
        int replies, packets;
    };
    for (const Case& c : {Case{{}, 0, 1},                              // no read: cut as a result
                          Case{{.len = 10, .reg = kRegChipId}, 1, 1},  // the register asked for
                          Case{{.len = 10, .reg = kAnyRegister}, 1, 1},
                          Case{{.len = 10, .reg = 0x20}, 0, 1}}) {  // another register's reply
        PacketSplitter s(250);
        s.set_watch(c.watch);
        int replies = 0, packets = 0;
        std::vector<uint8_t> got;
        size_t at = 0;
        while (at < stream.size()) {
            // After a wrong cut only 10 bytes remain, fewer than the splitter may ask for, so the
            // request is capped at the end of the stream.
            const uint32_t n = std::min<size_t>(s.needed(), stream.size() - at);
            s.feed(
                stream.data() + at, n, [&](const uint8_t*) { ++packets; },
                [&](const uint8_t* p) {
                    ++replies;
                    got.assign(p, p + 10);
                });
            at += n;
        }
        EXPECT_EQ(replies, c.replies) << int(c.watch.len) << " " << c.watch.reg;
        EXPECT_EQ(packets, c.packets) << c.watch.reg;
        if (c.replies) {
            EXPECT_EQ(got, reply);
        }
    }
}

// The leading zero bits the ckb and vbk checks need: a simulated board's announced test
// ticket in place of 32, only for the chip types whose check has a ticket; a real board (or
// a simulator that announces none) always 32. T-1 bits fail, T bits pass.
TEST(TestTicket, ChecksTakeTheAnnouncedTicketOnlyForChipTypesWithOne) {
    EXPECT_EQ(check_ticket_bits(backend_template_ckb, 0), 32u);
    EXPECT_EQ(check_ticket_bits(backend_template_ckb, 10), 10u);
    EXPECT_EQ(check_ticket_bits(backend_template_vbk, 0), 32u);
    EXPECT_EQ(check_ticket_bits(backend_template_vbk, 8), 8u);
    for (const BackendTemplate* t :
         {&backend_template_grin29, &backend_template_ae, &backend_template_beam})
        EXPECT_EQ(check_ticket_bits(*t, 10), 0u) << t->algo_name;

    // A digest with exactly `zeros` leading zero bits, judged by the ckb check.
    auto ckb = [](uint32_t announced, int zeros) {
        uint8_t digest[32];
        std::memset(digest, 0xFF, sizeof digest);
        std::memset(digest, 0, size_t(zeros / 8));
        // For 10 zeros, byte 0 is 0x00 and byte 1 is 0xFF >> 2 = 0x3F, which adds two more. The
        // all-FF target lets any digest pass, so the verdict rests on the ticket bits.
        digest[zeros / 8] = uint8_t(0xFF >> (zeros % 8));
        uint8_t target[32];
        std::memset(target, 0xFF, sizeof target);
        return judge_nonce_ckb(digest, uint8_t(zeros), 0, target,
                               check_ticket_bits(backend_template_ckb, announced));
    };
    // A vbk nonce of the header whose hash has exactly `zeros` leading zero bits (searched).
    uint8_t header[64] = {1, 2, 3};
    auto vbk = [&](uint32_t announced, int zeros) {
        uint8_t target[24];
        std::memset(target, 0xFF, sizeof target);
        for (uint32_t nonce = 0;; ++nonce) {
            uint8_t block[64], digest[24];
            std::memcpy(block, header, 60);
            // The nonce fills the last four bytes of the 64-byte block, high byte first, as the
            // check must also place it to arrive at the same hash.
            for (int i = 0; i < 4; ++i) block[60 + i] = uint8_t(nonce >> (24 - 8 * i));
            vblake_hash(digest, block);
            if (int(leading_zero_bits(digest, 8)) != zeros) continue;
            return check_nonce_vbk_core(header, nonce, uint8_t(zeros), 0, target, nullptr,
                                        check_ticket_bits(backend_template_vbk, announced));
        }
    };
    struct Case {
        uint32_t announced;  // 0: a mapped device, or a simulator without a test ticket
        int zeros;
        int result;
    } cases[] = {
        {10, 9, CHECK_HW_ERROR}, {10, 10, CHECK_SHARE},   {8, 7, CHECK_HW_ERROR},
        {8, 8, CHECK_SHARE},     {0, 10, CHECK_HW_ERROR}, {0, 31, CHECK_HW_ERROR},
        {0, 32, CHECK_SHARE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ckb(c.announced, c.zeros), c.result) << c.announced << " " << c.zeros;
        // A hash has exactly n leading zero bits about once in 2^(n+1) tries: some 2048 for 10,
        // but 2^32 for 31. The cases with 31 and 32 are therefore left to the ckb digest, which is
        // built and not searched.
        if (c.zeros <= 12) {
            EXPECT_EQ(vbk(c.announced, c.zeros), c.result) << c.announced << " " << c.zeros;
        }
    }
}
