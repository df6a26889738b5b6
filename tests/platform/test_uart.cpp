/*
 * Runs the UART driver against a simulated register file and checks both its return values and the
 * exact words it reads and writes. The first test checks the address lookup alone and needs no
 * board. Each later one calls start(), prepares registers or waiting receive bytes through fpga,
 * makes the driver calls and then inspects the recorded accesses. Read hooks override chosen
 * registers where a test needs a condition to persist or to end after a set number of reads.
 */
#include <gtest/gtest.h>

#include "platform/uart.h"
#include "tests/platform/board_fixture.h"

using namespace basalt::test;

TEST(UartRegisters, ChannelsMapToTheirRegisterBlocks) {
    struct Case {
        // Four channels share one space word, the first in the top byte: channel 5 is in word 43 +
        // 5/4 = 44 at shift 24 - 8 * (5 % 4) = 16. Ready and data words come in pairs from 47,
        // request and receive words in pairs from 74. Both sequences restart at channel 10, at 94
        // and 102, so the cases cover either side of that jump.
        int ch, shift, space, ready, data, request, rx_data;
    } cases[] = {
        {0, 24, 43, 47, 48, 74, 75},   {3, 0, 43, 53, 54, 80, 81},
        {5, 16, 44, 57, 58, 84, 85},   {9, 16, 45, 65, 66, 92, 93},
        {10, 8, 45, 94, 95, 102, 103}, {13, 16, 46, 100, 101, 108, 109},
    };
    for (const Case& c : cases) {
        int shift, space, ready, data, request, rx;
        ASSERT_EQ(get_send_address_info(c.ch, &shift, &space, &ready, &data), 0);
        ASSERT_EQ(get_read_address_info(c.ch, &request, &rx), 0);
        EXPECT_EQ(shift, c.shift) << c.ch;
        EXPECT_EQ(space, c.space) << c.ch;
        EXPECT_EQ(ready, c.ready) << c.ch;
        EXPECT_EQ(data, c.data) << c.ch;
        EXPECT_EQ(request, c.request) << c.ch;
        EXPECT_EQ(rx, c.rx_data) << c.ch;
    }
}

TEST_F(BoardTest, SendPacksBytesFirstInTheHighBitsAndStartsTheTransmission) {
    start();
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(uart_send(2, bytes, 6), 6);
    // Six bytes need two words; the unused low half of the second is filled with zeros.
    EXPECT_EQ(fpga->writes_to(word::tx_data(2)), (std::vector<uint32_t>{0x01020304, 0x05060000}));
    // Bit 31 starts the transmission and the low bits carry the byte count, 6, not the word count.
    EXPECT_EQ(fpga->writes_to(word::ready(2)), (std::vector<uint32_t>{0x80000006}));
}

TEST_F(BoardTest, ReceiveRequestsWhatWaitsAndUnpacksWords) {
    start();
    fpga->queue_rx(1, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
    EXPECT_EQ(uart_get_readable_byte_num(1), 5);
    // Cleared so that the accesses checked below come from uart_receive alone, not from the count
    // query above.
    fpga->clear_log();
    uint8_t buf[16] = {};
    ASSERT_EQ(uart_receive(1, buf, sizeof buf), 5);
    EXPECT_EQ(fpga->writes_to(word::rx_request(1)), (std::vector<uint32_t>{0x80000005}));
    // Five bytes span two words, the second holding just 0xEE.
    EXPECT_EQ(fpga->reads_of(word::rx_data(1)), 2);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5),
              (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));

    fpga->queue_rx(1, {1, 2, 3, 4, 5, 6});
    // The three bytes not asked for must stay queued, since the next call has to return 4, 5, 6.
    EXPECT_EQ(uart_receive(1, buf, 3), 3);  // never more than asked for
    EXPECT_EQ(uart_receive(1, buf, 16), 3);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{4, 5, 6}));
}

TEST_F(BoardTest, ReceiveWithNothingWaitingLeavesTheRequestRegisterAlone) {
    start();
    uint8_t buf[8];
    EXPECT_EQ(uart_receive(0, buf, sizeof buf), 0);
    EXPECT_TRUE(fpga->writes_to(word::rx_request(0)).empty());
}

TEST_F(BoardTest, SendWithoutRoomGivesUpAfterTwentyOneReads) {
    start();
    // Channel 0's field is the top byte, 60, too little for 100 bytes. The other three fields read
    // 255, so channel 1 can still send.
    fpga->set(word::space(0), 60u << 24 | 0x00FFFFFF);
    std::vector<uint8_t> bytes(100, 0x5A);
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_send(0, bytes.data(), 100), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fpga->reads_of(word::space(0)), 21);
    // A refused send is all or nothing: no data word goes out, not even the 60 bytes that would
    // fit.
    EXPECT_TRUE(fpga->writes_to(word::tx_data(0)).empty());
    EXPECT_TRUE(fpga->writes_to(word::ready(0)).empty());
    EXPECT_NE(out.find("uart_send:"), std::string::npos);
    EXPECT_NE(out.find("uart0 always dose not has enough send fifo space, break"),
              std::string::npos);
    // The neighbouring channel's field is untouched by channel 0's shortage.
    EXPECT_EQ(uart_send(1, bytes.data(), 100), 100);
}

TEST_F(BoardTest, SendOnABusyChannelGivesUpAfterTwentyTwoReads) {
    start();
    fpga->set_read_hook([](uint32_t index) -> std::optional<uint32_t> {
        // Bit 31 stays set on every read, so the channel never becomes free and only the retry
        // limit ends the wait.
        if (index == word::ready(3)) return 0x80000000u;
        return std::nullopt;
    });
    const uint8_t bytes[] = {1, 2, 3};
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_send(3, bytes, 3), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fpga->reads_of(word::ready(3)), 22);
    EXPECT_TRUE(fpga->writes_to(word::tx_data(3)).empty());
    EXPECT_NE(out.find("chain_send_ready_addr val = 0x80000000"), std::string::npos);
    EXPECT_NE(out.find("uart3 always busy, break"), std::string::npos);
}

TEST_F(BoardTest, ChannelFourteenIsRefusedEverywhere) {
    start();
    const uint8_t bytes[] = {1};
    uint8_t buf[4];
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_send(14, bytes, 1), 0);
    EXPECT_EQ(uart_receive(14, buf, 4), 0);
    EXPECT_EQ(uart_get_readable_byte_num(14), 0);
    EXPECT_EQ(read_uart_data_in_fpga(14, buf, 4), 0);
    EXPECT_EQ(uart_flush(14), 0);
    // A negative channel is refused in the same way as one past the end.
    EXPECT_EQ(uart_send(-1, bytes, 1), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("The uart 14 is not supported!!!"), std::string::npos);
    EXPECT_NE(out.find("The uart14 is not supported!!!"), std::string::npos);
    EXPECT_NE(out.find("get_send_address_info error, chain_id = 14"), std::string::npos);
    // The channel check comes before any register access, so a bad number cannot touch another
    // channel's words.
    EXPECT_TRUE(fpga->log().empty());
}

TEST_F(BoardTest, TransmitFlushKicksTheChannelUntilTheBufferIsEmpty) {
    start();
    int full_reads = 3;
    fpga->set_read_hook([&](uint32_t index) -> std::optional<uint32_t> {
        // The countdown makes the shortage temporary: three reads show 0x10 in channel 0's field,
        // then the override stops and the flush can finish.
        if (index == word::space(0) && full_reads > 0) {
            --full_reads;
            return 0x10FFFFFFu;
        }
        return std::nullopt;
    });
    testing::internal::CaptureStdout();
    EXPECT_EQ(uart_flush_tx(0), 0);
    testing::internal::GetCapturedStdout();
    // One start per short read, each with bit 31 and a count of 16.
    EXPECT_EQ(fpga->writes_to(word::ready(0)), (std::vector<uint32_t>(3, 0x80000010u)));

    // Seven bytes is not a whole number of words, so the flush must also discard a partly filled
    // last word.
    fpga->queue_rx(0, {1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(uart_flush_rx(0), 0);
    EXPECT_EQ(uart_get_readable_byte_num(0), 0);
}

TEST_F(BoardTest, BaudConfigurationWritesTheSharedRegister) {
    start();
    uint32_t v = 5;
    EXPECT_EQ(high_speed_uart_set_config(3, 0, &v), 0);
    // The value sits from bit 16 up, so 5 is stored as 0x00050000. It was set through channel 3
    // and is read back through channel 0 below.
    EXPECT_EQ(fpga->get(word::kBaud), 5u << 16);
    int size = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(high_speed_uart_get_config(0, 0, &v, &size), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(size, 4);
    // An unknown type gives -5 and a null value pointer -3, so callers can tell the two apart.
    EXPECT_EQ(uart_get_config(0, 1, &v, &size), -5);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("unknown set config type = 1"),
              std::string::npos);
    EXPECT_EQ(uart_get_config(0, 0, nullptr, &size), -3);
    EXPECT_EQ(uart_set_config(0, 0, nullptr), -3);
}
