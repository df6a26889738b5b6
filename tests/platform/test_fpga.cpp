/*
 * Tests the FPGA register layer and the platform start built on it, against a fake board on a
 * socket or, in one test, a plain mapped file. The BoardTest cases put values such as the plug
 * word into the fake board, bring the platform up with start, then check what the calls return and
 * what reached the physical words. Order matters: registers, hooks and board descriptions that the
 * start reads must be in place before it runs. The FPGA and platform state is global to the
 * process, so the tests that loop over fpga_init close it again with fpga_uninit in every round.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/fpga.h"
#include "platform/gpio.h"
#include "platform/platform.h"
#include "platform/uart.h"
#include "tests/platform/board_fixture.h"

using namespace basalt::test;

// Each row gives a logical register and its word in the two maps. Register 16, for example, is
// word 16 on k6 but word 32 on k5, and 72 is word 129 on k5 but 0 on k6. Several registers besides
// 0 hold a 0 entry, so a 0 alone does not identify register 0.
TEST(FpgaMap, LogicalRegistersLandOnTheirWords) {
    struct Case {
        int reg, k6, k5;
    } cases[] = {{0, 0, 0},      {4, 4, 4},     {5, 6, 6},     {15, 16, 16},   {16, 16, 32},
                 {17, 32, 32},   {24, 0, 0},    {27, 60, 60},  {42, 80, 80},   {43, 96, 96},
                 {66, 119, 119}, {72, 0, 129},  {73, 0, 130},  {93, 151, 151}, {94, 0, 152},
                 {101, 0, 159},  {102, 0, 164}, {109, 0, 171}, {110, 0, 0},    {164, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(k6_fpga_map[c.reg], c.k6) << "logical " << c.reg;
        EXPECT_EQ(k5_fpga_map[c.reg], c.k5) << "logical " << c.reg;
    }
}

TEST(Fpga, MissingDeviceFailsAndAccessesAreRefused) {
    TempDir tmp;
    ::setenv("BASALT_FPGA_DEV", (tmp.path + "/none").c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fpga_init(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("open failed. fd = -1"),
              std::string::npos);
    // Starts non-zero so that the check after the read proves a failed read stores 0 and does not
    // leave the caller's old value.
    uint32_t v = 7;
    EXPECT_EQ(fpga_read(2, &v), -1);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(platform_init(), -1);
    EXPECT_EQ(platform_inited, 0);
}

// The refusal has to come before any access is made: the empty log shows that nothing was sent to
// the board, where a wrong index could hit an unrelated register.
TEST_F(BoardTest, OutOfRangeRegistersNeverReachTheWindow) {
    start();
    uint32_t v = 1;
    EXPECT_EQ(fpga_read(165, &v), -1);
    EXPECT_EQ(fpga_read(-1, &v), -1);
    EXPECT_EQ(fpga_write(1000, 5), -1);
    EXPECT_TRUE(fpga->log().empty());
}

TEST_F(BoardTest, HandshakeWaitsForTheBusyBitAndStartsInBypassMode) {
    int busy_reads = 3;
    // Reports the handshake word as busy (bit 31) three times, then returns nullopt so that the
    // register file answers again. The count reaching 0 proves that the start kept polling past
    // the busy replies.
    fpga->set_read_hook([&](uint32_t index) -> std::optional<uint32_t> {
        if (index == word::kHandshake && busy_reads > 0) {
            --busy_reads;
            return 0x80000000u;
        }
        return std::nullopt;
    });
    // The 0x0106 placed here comes back as the hardware version. Disabling bypass mode leaves bit
    // 31 set and the version untouched, so the word ends as 0x80000106.
    fpga->set(word::kControl, 0x0106);
    start(0x1);
    // The hook refers to a local variable of this test while the board belongs to the fixture, so
    // it is removed before that variable goes out of scope.
    fpga->set_read_hook(nullptr);
    EXPECT_EQ(busy_reads, 0);
    EXPECT_EQ(fpga->get(word::kHandshake), 0x80008000u);
    EXPECT_EQ(is_bypass_mode_enable(), 1);
    EXPECT_EQ(get_hardware_version(), 0x0106);
    EXPECT_EQ(get_hardware_type(), 0);
    EXPECT_EQ(set_hardware_type(1), 0);
    EXPECT_EQ(get_hardware_type(), 1);
    EXPECT_EQ(disable_bypass_mode(), 0);
    EXPECT_EQ(fpga->get(word::kControl), 0x80000106u);
}

TEST_F(BoardTest, NormalBoardRecordsOneChannelPerPluggedChain) {
    // 0x0B is binary 1011, so chains 0, 1 and 3 are plugged. The entries are packed in rising
    // order without a gap: offset 2 holds chain 3, which is why an offset must be converted before
    // it is used as a chain id.
    start(0x0000000B);
    SystemCapability cap{};
    get_system_capability(&cap);
    EXPECT_EQ(platform_is_k5, 0);
    ASSERT_EQ(cap.chain_count, 3);
    int ids[] = {0, 1, 3};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cap.chains[i].chain_id, ids[i]);
        ASSERT_EQ(cap.chains[i].channel_count, 1);
        EXPECT_EQ(cap.chains[i].channels[0], ids[i]);
    }
    EXPECT_EQ(total_chain.load(), 3);
    EXPECT_EQ(convert_offset_to_chain_id(2), 3);
}

TEST_F(BoardTest, K5BoardUsesThreeChannelsAndTheK5Map) {
    // The plugged chains sit in the top byte here: 0x05 has bits 0 and 2 set, giving chains 0 and
    // 2. The expected channels fit id + 1, 8 + 2 * id and 9 + 2 * id, so chain 2 gets 3, 12 and
    // 13.
    start(0x05000000);
    SystemCapability cap{};
    get_system_capability(&cap);
    EXPECT_EQ(platform_is_k5, 1);
    ASSERT_EQ(cap.chain_count, 2);
    EXPECT_EQ(cap.chains[0].chain_id, 0);
    EXPECT_EQ(cap.chains[1].chain_id, 2);
    EXPECT_EQ(std::vector<int>(cap.chains[0].channels, cap.chains[0].channels + 3),
              (std::vector<int>{1, 8, 9}));
    EXPECT_EQ(std::vector<int>(cap.chains[1].channels, cap.chains[1].channels + 3),
              (std::vector<int>{3, 12, 13}));
    // Drops the accesses made by the start, so the lists below hold just the writes of the calls
    // that follow. Logical register 16 must land on word 32, its place in the k5 map.
    fpga->clear_log();
    chain_reset_low(2);
    EXPECT_EQ(fpga->writes_to(13), (std::vector<uint32_t>{0x4}));
    fpga_write(16, 0xAB);
    EXPECT_EQ(fpga->writes_to(32), (std::vector<uint32_t>{0xAB}));
}

TEST_F(BoardTest, NoPluggedChainIsNotAnError) {
    testing::internal::CaptureStdout();
    start(0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Cannot Find Any Plug In!"),
              std::string::npos);
    EXPECT_EQ(scan_miner_device_hal(), 0);
}

TEST_F(BoardTest, MoreThanFourChainsKeepTheFirstFour) {
    // 0x3F plugs chains 0 to 5. Chains 4 and 5 are dropped, and the later scan returns the capped
    // count, 4, not 6.
    start(0x3F);
    SystemCapability cap{};
    get_system_capability(&cap);
    ASSERT_EQ(cap.chain_count, 4);
    EXPECT_EQ(cap.chains[3].chain_id, 3);
    EXPECT_EQ(scan_miner_device_hal(), 4);
}

TEST_F(BoardTest, BadBoardDescriptionClosesTheFpgaAndGpio) {
    // A number stands where a list of chains belongs, which makes the description unusable. It is
    // written before platform_init because that call loads it.
    std::ofstream(tmp.path + "/hal_conf.json") << "{\"chain\": 3}";
    fpga->set(word::kPlug, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(platform_init(), -3);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("failed to load hal config"), std::string::npos);
    EXPECT_EQ(platform_inited, 0);
    uint32_t v = 0;
    // A refused read shows that the failed start did not leave the FPGA open behind it.
    EXPECT_EQ(fpga_read(0, &v), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev_init_hal(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("platform init failed!"),
              std::string::npos);
}

TEST_F(BoardTest, ResetLinesAndSentinelsBeforeStart) {
    // Before the start these calls answer with fixed values: type 2, which differs from the 0 and
    // 1 seen on a running board, version 0, and -2 from the setters.
    EXPECT_EQ(get_hardware_type(), 2);
    EXPECT_EQ(set_hardware_type(1), -2);
    EXPECT_EQ(enable_bypass_mode(), -2);
    EXPECT_EQ(get_hardware_version(), 0);
    start();
    // Bit 0 is set beforehand to show that another chain's bit survives: pulling chain 3 low gives
    // 0x1 | 0x8 = 0x9, and chain_reset then clears bit 3 alone.
    fpga->set(word::kReset, 0x1);
    chain_reset_low(3);
    chain_reset_low(32);  // no bit for 32 and above
    EXPECT_EQ(fpga->get(word::kReset), 0x9u);
    chain_reset(3);
    EXPECT_EQ(fpga->get(word::kReset), 0x1u);
    EXPECT_EQ(get_mac(nullptr), -1);
}

TEST_F(BoardTest, AccessesFailWithoutHangingWhenTheBoardGoesAway) {
    start();
    // Destroying the fake board ends its side of the socket while the platform still has its own
    // side open. Later accesses must return an error and not wait for a reply that cannot come.
    fpga.reset();
    uint32_t v = 5;
    EXPECT_EQ(fpga_read(FPGA_REG_CONTROL, &v), -1);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(fpga_write(FPGA_REG_PWM, 1), -1);
    const uint8_t bytes[] = {1, 2, 3};
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_send(0, bytes, 3), 0);  // the space field reads 0
    testing::internal::GetCapturedStdout();
}

// The test ticket comes only from a simulator's socket, and only within 8 to 32 bits; an
// older simulator (or a board without one) answers 0, and the checks keep 32.
TEST_F(BoardTest, TestTicketIsTakenFromTheSimulatorWithin8To32) {
    // 0 is accepted silently as no ticket, 8 and 32 are the inclusive limits, and 7, 33 and the
    // all-ones value are refused with a log line and read back as 0.
    struct Case {
        uint32_t announced, taken;
        bool refused;
    } cases[] = {{0, 0, false}, {8, 8, false}, {10, 10, false},       {32, 32, false},
                 {7, 0, true},  {33, 0, true}, {0xFFFFFFFFu, 0, true}};
    for (const Case& c : cases) {
        fpga->set_test_ticket(c.announced);
        testing::internal::CaptureStdout();
        ASSERT_EQ(fpga_init(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(fpga_test_ticket(), c.taken) << c.announced;
        EXPECT_EQ(out.find("test ticket of " + std::to_string(c.announced) +
                           " bits, outside 8 to 32: refused, the checks keep 32 bits") !=
                      std::string::npos,
                  c.refused)
            << out;
        fpga_uninit();
        // Closing must forget the value, or a ticket from one connection could carry over to the
        // next.
        EXPECT_EQ(fpga_test_ticket(), 0u);
    }
    // One request per fpga_init: seven rounds, seven requests.
    EXPECT_EQ(fpga->test_ticket_requests(), int(std::size(cases)));
}

// Known answers only is taken from a simulator's 1; its 0 (an older simulator's too) and any
// other answer leave the rate measured, the last with a log line.
TEST_F(BoardTest, KnownAnswersOnlyIsTakenFromTheSimulatorsOne) {
    // The rows with 2 and all ones show that the answer is compared with 1 and not merely tested
    // for being non-zero.
    struct Case {
        uint32_t announced;
        bool taken, refused;
    } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {0xFFFFFFFFu, false, true}};
    for (const Case& c : cases) {
        fpga->set_known_answers(c.announced);
        testing::internal::CaptureStdout();
        ASSERT_EQ(fpga_init(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(fpga_known_answers_only(), c.taken) << c.announced;
        EXPECT_EQ(out.find("answers " + std::to_string(c.announced) +
                           " to the known-answers request, neither 0 nor 1: refused") !=
                      std::string::npos,
                  c.refused)
            << out;
        fpga_uninit();
        EXPECT_FALSE(fpga_known_answers_only());
    }
    EXPECT_EQ(fpga->known_answers_requests(), int(std::size(cases)));
}

// A mapped device (the real board's window) is never asked for a test ticket.
TEST(Fpga, AMappedDeviceHasNoTestTicket) {
    TempDir tmp;
    FakeFpga sim(tmp.path);  // a simulator nearby, which must not be asked
    sim.set_test_ticket(10);
    sim.set_known_answers(1);
    const std::string path = tmp.path + "/window";
    {
        std::ofstream f(path, std::ios::binary);
        // 4608 zero bytes give a window of 1152 words of 32 bits.
        f << std::string(4608, '\0');
    }
    // The window's logic clears the handshake's busy bit as the FPGA would.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // MAP_SHARED makes this mapping and the one opened through BASALT_FPGA_DEV views of the same
    // file, so the code under test sees the bit that the thread below clears.
    void* mem = ::mmap(nullptr, 4608, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* words = static_cast<volatile uint32_t*>(mem);
    std::atomic<bool> stop{false};
    std::thread fpga_logic([&] {
        while (!stop) {
            words[word::kHandshake] = words[word::kHandshake] & 0x7FFFFFFFu;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ::setenv("BASALT_FPGA_DEV", path.c_str(), 1);
    EXPECT_EQ(fpga_init(), 0);
    EXPECT_EQ(fpga_test_ticket(), 0u);
    EXPECT_FALSE(fpga_known_answers_only());
    fpga_uninit();
    // The thread writes through the mapping, so it is stopped and joined before munmap; a write
    // after that would fault.
    stop = true;
    fpga_logic.join();
    ::munmap(mem, 4608);
    ::close(fd);
    EXPECT_EQ(sim.test_ticket_requests(), 0);
    EXPECT_EQ(sim.known_answers_requests(), 0);
}
