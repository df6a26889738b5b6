#include "common/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Data capacity in elements, read while no other thread uses the pipe.
size_t capacity_elems(const Pipe* p) {
    return static_cast<size_t>(p->buffer_end - p->buffer_start) / p->elem_size - 1;
}

std::vector<uint32_t> seq(uint32_t from, size_t n) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// The pipe's own producer and consumer references are enough for one-thread tests.
PipeProducer* prod(Pipe* p) { return reinterpret_cast<PipeProducer*>(p); }
PipeConsumer* cons(Pipe* p) { return reinterpret_cast<PipeConsumer*>(p); }

TEST(PipeNew, MaximumCapacityFromLimit) {
    struct Case {
        size_t elem, limit;
        uint32_t max;
    };
    const Case cases[] = {
        {8, 10, 256},                // max(88, 256): never below 32 elements
        {1, 0, 0xFFFFFFFFu},         // unbounded
        {1, 100, 128},               // 101 rounded up to a power of two
        {4, 127, 512},               // 512 is already a power of two
        {16, 32, 1024},              // 528 -> 1024
        {1, 1u << 31, 0x80000001u},  // at 2^31 and above no rounding
    };
    for (const Case& c : cases) {
        Pipe* p = pipe_new(c.elem, c.limit);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->max_capacity, c.max) << c.elem << " x " << c.limit;
        EXPECT_EQ(p->min_capacity, 32 * c.elem);
        EXPECT_EQ(pipe_elem_size(p), c.elem);
        pipe_free(p);
    }
    EXPECT_EQ(pipe_new(0, 0), nullptr);
    EXPECT_EQ(pipe_new(0xFFFFFFFFu / 16, 0), nullptr);  // 32 elements would not fit in 32 bits
}

TEST(Pipe, HoldsThirtyOneElementsThenGrowsToSixtyFour) {
    Pipe* p = pipe_new(4, 0);
    auto v = seq(0, 32);
    pipe_push(prod(p), v.data(), 31);
    EXPECT_EQ(capacity_elems(p), 31u);
    pipe_push(prod(p), &v[31], 1);
    EXPECT_EQ(capacity_elems(p), 64u);

    std::vector<uint32_t> out(32);
    EXPECT_EQ(pipe_pop(cons(p), out.data(), 32), 32u);
    EXPECT_EQ(out, v);
    pipe_free(p);
}

TEST(Pipe, GrowthAndShrinkKeepOrderAcrossTheWrap) {
    Pipe* p = pipe_new(4, 0);
    // Move the read position into the middle so that the data wraps round the ring.
    auto head = seq(1000, 20);
    std::vector<uint32_t> out(20);
    pipe_push(prod(p), head.data(), 20);
    ASSERT_EQ(pipe_pop(cons(p), out.data(), 20), 20u);

    auto v = seq(0, 300);
    pipe_push(prod(p), v.data(), 25);  // wraps inside the 31-element ring
    pipe_push(prod(p), &v[25], 275);   // grows: 300 needs 512
    EXPECT_EQ(capacity_elems(p), 512u);

    std::vector<uint32_t> got(300);
    ASSERT_EQ(pipe_pop(cons(p), got.data(), 150), 150u);
    EXPECT_EQ(capacity_elems(p), 512u);  // 150 held is more than a quarter
    ASSERT_EQ(pipe_pop(cons(p), &got[150], 30), 30u);
    EXPECT_EQ(capacity_elems(p), 256u);  // 120 held <= 128: halved
    ASSERT_EQ(pipe_pop(cons(p), &got[180], 120), 120u);
    EXPECT_EQ(got, v);
    EXPECT_EQ(capacity_elems(p), 128u);  // one halving per transfer
    // Halving stops above 32 elements.
    for (int i = 0; i < 3; i++) {
        pipe_push(prod(p), v.data(), 1);
        ASSERT_EQ(pipe_pop(cons(p), got.data(), 1), 1u);
    }
    EXPECT_EQ(capacity_elems(p), 64u);
    pipe_free(p);
}

TEST(Pipe, ZeroLengthOperationsReturnAtOnce) {
    Pipe* p = pipe_new(4, 0);
    uint32_t x = 7;
    EXPECT_EQ(__pipe_push(prod(p), &x, 0), 0);
    EXPECT_EQ(pipe_pop(cons(p), &x, 0), 0u);  // would block on an empty pipe otherwise
    EXPECT_EQ(pipe_pop_eager(cons(p), &x, 0), 0u);
    // A trailing partial element is not stored.
    EXPECT_EQ(__pipe_push(prod(p), &x, 3), 0);
    EXPECT_EQ(p->end.load() - p->begin.load(), 4);  // still empty: only the spare slot
    pipe_free(p);
}

TEST(Pipe, PopReturnsShortWhenNoProducerIsLeft) {
    Pipe* p = pipe_new(4, 0);
    PipeConsumer* c = pipe_consumer_new(p);
    PipeProducer* w = pipe_producer_new(p);
    uint32_t two[2] = {5, 6};
    pipe_push(w, two, 2);
    pipe_free(p);  // the pipe's own references
    pipe_producer_free(w);

    uint32_t out[5] = {};
    EXPECT_EQ(pipe_pop(c, out, 5), 2u);
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(out[1], 6u);
    EXPECT_EQ(pipe_pop_eager(c, out, 5), 0u);
    pipe_consumer_free(c);
}

TEST(Pipe, PushWithoutConsumersDropsTheDataAndDoesNotBlock) {
    Pipe* p = pipe_new(1, 4);  // bounded, so a stored push would fill it and block
    PipeProducer* w = pipe_producer_new(p);
    pipe_free(p);  // last consumer gone: the buffer is released at once
    EXPECT_EQ(p->buffer_start, nullptr);
    std::vector<uint8_t> data(1000, 1);
    EXPECT_EQ(pipe_push(w, data.data(), data.size()), 0);
    pipe_producer_free(w);
}

TEST(Pipe, EagerPopTakesWhatIsThere) {
    Pipe* p = pipe_new(4, 0);
    auto v = seq(0, 3);
    pipe_push(prod(p), v.data(), 3);
    uint32_t out[10];
    EXPECT_EQ(pipe_pop_eager(cons(p), out, 10), 3u);
    EXPECT_EQ(pipe_pop_eager(cons(p), out, 0), 0u);
    pipe_free(p);
}

TEST(Pipe, ReserveResizesWithoutDroppingData) {
    Pipe* p = pipe_new(4, 0);
    auto v = seq(0, 20);
    pipe_push(prod(p), v.data(), 20);
    pipe_reserve(p, 1000);
    EXPECT_EQ(capacity_elems(p), 1000u);
    pipe_reserve(p, 10);  // below the data held: nothing changes
    EXPECT_EQ(capacity_elems(p), 1000u);
    pipe_reserve(p, 30);  // not above 32 elements: nothing changes
    EXPECT_EQ(capacity_elems(p), 1000u);
    pipe_reserve(p, 100);  // above both: shrinks
    EXPECT_EQ(capacity_elems(p), 100u);
    std::vector<uint32_t> out(20);
    EXPECT_EQ(pipe_pop(cons(p), out.data(), 20), 20u);
    EXPECT_EQ(out, v);
    pipe_free(p);
}

TEST(PipeThreads, BlockedPopReturnsWhenTheLastProducerGoes) {
    Pipe* p = pipe_new(4, 0);
    PipeConsumer* c = pipe_consumer_new(p);
    PipeProducer* w = pipe_producer_new(p);
    pipe_free(p);
    std::atomic<bool> done{false};
    size_t got = 99;
    std::thread t([&] {
        uint32_t out[4];
        got = pipe_pop(c, out, 4);
        done = true;
    });
    uint32_t one = 1;
    pipe_push(w, &one, 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);  // one of four: still waiting
    pipe_producer_free(w);
    t.join();
    EXPECT_EQ(got, 1u);
    pipe_consumer_free(c);
}

TEST(PipeThreads, BoundedPushBlocksWhileFullAndNeverExceedsTheBound) {
    Pipe* p = pipe_new(8, 10);
    const size_t bound = pipe_bound_elems(p);
    ASSERT_GE(bound, 10u);
    std::vector<uint64_t> v(bound + 5);
    std::iota(v.begin(), v.end(), 0);
    std::atomic<bool> done{false};
    std::thread t([&] {
        pipe_push(prod(p), v.data(), v.size());
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);
    EXPECT_LE(capacity_elems(p) * 8, p->max_capacity);

    std::vector<uint64_t> out(v.size());
    EXPECT_EQ(pipe_pop(cons(p), out.data(), out.size()), out.size());
    t.join();
    EXPECT_EQ(out, v);
    pipe_free(p);
}

TEST(PipeThreads, BlockedPushReturnsWhenTheLastConsumerGoes) {
    Pipe* p = pipe_new(1, 1);
    PipeProducer* w = pipe_producer_new(p);
    std::vector<uint8_t> data(pipe_bound_elems(p) + 1, 0);
    std::thread t([&] { pipe_push(w, data.data(), data.size()); });
    std::this_thread::sleep_for(50ms);
    pipe_free(p);  // drops the only consumer
    t.join();
    pipe_producer_free(w);
}

// Several producers with their own handles and one consumer: every record arrives,
// whole, and each producer's records keep their order. Small bounded and unbounded
// pipes exercise both blocking for room and growth while the other side runs.
TEST(PipeThreads, ManyProducersOneConsumer) {
    for (size_t limit : {size_t{0}, size_t{40}}) {
        struct Rec {
            uint32_t producer, seq, check;
        };
        Pipe* p = pipe_new(sizeof(Rec), limit);
        constexpr uint32_t kProducers = 4, kEach = 5000;
        std::vector<PipeProducer*> handles;
        for (uint32_t i = 0; i < kProducers; i++) handles.push_back(pipe_producer_new(p));
        PipeConsumer* c = pipe_consumer_new(p);
        pipe_free(p);

        std::vector<std::thread> threads;
        for (uint32_t i = 0; i < kProducers; i++) {
            threads.emplace_back([&, i] {
                Rec batch[7];
                uint32_t n = 0;
                while (n < kEach) {
                    uint32_t k = std::min<uint32_t>(1 + n % 7, kEach - n);
                    for (uint32_t j = 0; j < k; j++) batch[j] = {i, n + j, (i * 31) ^ (n + j)};
                    pipe_push(handles[i], batch, k);
                    n += k;
                }
                pipe_producer_free(handles[i]);
            });
        }
        std::vector<uint32_t> next(kProducers, 0);
        size_t total = 0;
        bool ok = true;
        Rec buf[13];
        for (;;) {
            size_t k = pipe_pop(c, buf, 13);
            for (size_t j = 0; j < k; j++) {
                const Rec& r = buf[j];
                ok = ok && r.producer < kProducers && r.seq == next[r.producer] &&
                     r.check == ((r.producer * 31) ^ r.seq);
                if (r.producer < kProducers) next[r.producer]++;
            }
            total += k;
            if (k < 13) break;  // short: every producer is gone and the pipe is empty
        }
        for (auto& t : threads) t.join();
        EXPECT_TRUE(ok) << "limit " << limit;
        EXPECT_EQ(total, size_t{kProducers} * kEach);
        pipe_consumer_free(c);
    }
}

}  // namespace
