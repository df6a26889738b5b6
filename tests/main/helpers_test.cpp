#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/helpers.h"
#include "base/log.h"

TEST(Hex2bin, Cases) {
    unsigned char out[4] = {};
    EXPECT_TRUE(hex2bin(out, "0A0b", 2));
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0x0B);
    // The length counts output bytes, so 3 needs six digits and the four given are too few.
    EXPECT_FALSE(hex2bin(out, "0A0b", 3));
    EXPECT_FALSE(hex2bin(out, "0A0", 2));
    EXPECT_FALSE(hex2bin(out, "zz", 1));
    EXPECT_TRUE(hex2bin(out, "", 0));
    EXPECT_FALSE(hex2bin(out, "", 1));
    EXPECT_TRUE(hex2bin(out, "ffeeddccbb", 1));  // digits beyond the length are ignored
    EXPECT_EQ(out[0], 0xff);
}

TEST(ExtractByteFromHex, ValidAndInvalidDigits) {
    // The second argument is a digit offset, not a byte index: 2 picks the third and fourth
    // digits.
    EXPECT_EQ(extract_byte_from_hex("00fF", 2), 0xff);
    EXPECT_EQ(extract_byte_from_hex("1a", 0), 0x1a);
    // an invalid high digit contributes -16: (-16 + 1) & 0xff
    EXPECT_EQ(extract_byte_from_hex("g1", 0), 0xf1);
}

// The prefix steps up while the number would have five digits before the point: 9999.5 stays as it
// is, and 12345678 becomes 12.35 M because 12345.68 K is still too long.
TEST(FormatHashrate, Steps) {
    char buf[64];
    format_hashrate(buf, "H", 9999.5);
    EXPECT_STREQ(buf, "9999.50 H/s");
    format_hashrate(buf, "H", 12345678);
    EXPECT_STREQ(buf, "12.35 MH/s");
    format_hashrate(buf, "G", 20000);
    EXPECT_STREQ(buf, "20.00 KG/s");
    format_hashrate(buf, "H", 2e13);
    EXPECT_STREQ(buf, "20.00 TH/s");
}

TEST(ThreadQueue, PopBlocksUntilPushAndFrozenQueueRefuses) {
    thread_q* tq = tq_new();
    ASSERT_NE(tq, nullptr);
    int value = 7;
    // The delay makes it likely that the consumer is already waiting when the entry arrives.
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(tq_push(tq, &value));
    });
    void* got = nullptr;
    while (!got) got = tq_pop(tq, nullptr);  // a consumer waits once per call
    EXPECT_EQ(got, &value);
    producer.join();

    tq_freeze(tq);
    EXPECT_FALSE(tq_push(tq, &value));
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    // The deadline is an absolute time 10 ms ahead. Nanoseconds must stay below one second, so
    // 995000000 + 10000000 is carried over into one more second and 5000000.
    deadline.tv_nsec += 10'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1'000'000'000;
    }
    // Nothing was queued by the refused push, so the pop has to come back empty.
    EXPECT_EQ(tq_pop(tq, &deadline), nullptr);
    tq_thaw(tq);
    EXPECT_TRUE(tq_push(tq, &value));
    tq_free(tq);  // frees the entry still queued
}

TEST(ThreadQueue, ManyProducersLoseNothing) {
    thread_q* tq = tq_new();
    constexpr int kPerThread = 2000;
    std::vector<std::thread> producers;
    // The entries all carry the same address; only their number is checked, 4 * 2000 = 8000.
    static int token;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(tq_push(tq, &token));
        });
    int popped = 0;
    // Pops while the producers are still pushing, and counts only calls that returned an entry. A
    // lost entry would keep this loop from ending.
    while (popped < 4 * kPerThread)
        if (tq_pop(tq, nullptr)) ++popped;
    for (auto& p : producers) p.join();
    EXPECT_EQ(popped, 4 * kPerThread);
    tq_free(tq);
}
