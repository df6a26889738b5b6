/*
 * Checks the blocking queue from one thread and from several, along with the deadline arithmetic
 * for timed waits. Elements go in through queue_enqueue and come out in whole requested counts, so
 * a request larger than the stock waits, times out or is refused without taking a part. Success is
 * 1 from queue_dequeue and queue_try_dequeue, but 0 from queue_dequeue_for, which otherwise gives
 * an errno value. Several tests sleep 50 ms so that another thread can block before the next step
 * acts on it.
 */
#include "common/blocking_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/emulator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Frees the queue even when an ASSERT leaves a test early. Threads that use the queue have to be
// joined before the pointer goes out of scope.
struct QueueDeleter {
    void operator()(BlockingQueue* q) const { queue_free(q); }
};
using QueuePtr = std::unique_ptr<BlockingQueue, QueueDeleter>;

QueuePtr make_queue(size_t elem, size_t limit = 0) { return QueuePtr(queue_new(elem, limit)); }

uint8_t flag_of(BlockingQueue* q) {
    // The flag is shared with waiting threads, so it is read under the queue's own mutex.
    basalt::LockGuard g(q->mutex);
    return q->wakeup_flag;
}

TEST(BlockingQueue, DequeuesExactCountsInOrder) {
    auto q = make_queue(4);
    std::vector<uint32_t> v(100);
    std::iota(v.begin(), v.end(), 0);
    queue_enqueue(q.get(), v.data(), 60);
    queue_enqueue(q.get(), &v[60], 40);
    EXPECT_EQ(queue_element_num(q.get()), 100);

    std::vector<uint32_t> out(100);
    EXPECT_EQ(queue_dequeue(q.get(), out.data(), 7), 1);
    // The zero time-out is enough because 93 elements are still queued, so nothing has to be
    // waited for.
    EXPECT_EQ(queue_dequeue_for(q.get(), &out[7], 50, 0, 0), 0);
    // These are elements 57 to 99, so this one read spans both enqueue calls, which were split at
    // 60.
    EXPECT_EQ(queue_try_dequeue(q.get(), &out[57], 43), 1);
    EXPECT_EQ(out, v);
    EXPECT_EQ(queue_element_num(q.get()), 0);
}

TEST(BlockingQueue, TryDequeueOfTooManyTakesNothing) {
    auto q = make_queue(2);
    uint16_t in[3] = {1, 2, 3}, out[4] = {};
    queue_enqueue(q.get(), in, 3);
    // Four are wanted and three are queued, so the call must leave the count at 3 instead of
    // handing over a part.
    EXPECT_EQ(queue_try_dequeue(q.get(), out, 4), 0);
    EXPECT_EQ(queue_element_num(q.get()), 3);
    EXPECT_EQ(queue_try_dequeue(q.get(), out, 3), 1);
    EXPECT_EQ(out[2], 3);
}

TEST(BlockingQueue, ClearDropsEverything) {
    auto q = make_queue(1);
    queue_clear(q.get());  // empty: returns at once
    std::vector<uint8_t> bytes(10000, 0xAB);
    queue_enqueue(q.get(), bytes.data(), bytes.size());
    queue_clear(q.get());
    EXPECT_EQ(queue_element_num(q.get()), 0);
    // The new byte differs from the 0xAB filler, so a byte left behind by the clear would show up
    // in the read below.
    uint8_t b = 0x55, out = 0;
    queue_enqueue(q.get(), &b, 1);
    EXPECT_EQ(queue_try_dequeue(q.get(), &out, 1), 1);
    EXPECT_EQ(out, 0x55);
}

TEST(BlockingQueue, PendingWakeupEndsOnlyAShortDequeue) {
    auto q = make_queue(4);
    uint32_t in[2] = {1, 2}, out[2] = {};
    // Nobody is waiting yet; the wake-up is kept in the flag until a dequeue finds it.
    queue_force_wakeup(q.get());
    // Too few elements: returns at once without data and clears the flag.
    EXPECT_EQ(queue_dequeue(q.get(), out, 1), 0);
    EXPECT_EQ(flag_of(q.get()), 0);

    queue_force_wakeup(q.get());
    queue_enqueue(q.get(), in, 2);
    // Enough elements: the data wins and the flag stays for the next short wait.
    EXPECT_EQ(queue_dequeue(q.get(), out, 2), 1);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(flag_of(q.get()), 1);
    // The queue is empty again, so only the flag left over from above lets this untimed call
    // return; without it the test would hang here.
    EXPECT_EQ(queue_dequeue(q.get(), out, 1), 0);
}

TEST(BlockingQueueThreads, DequeueWaitsForTheWholeCount) {
    auto q = make_queue(1);
    std::atomic<bool> done{false};
    uint8_t out[10] = {};
    std::thread t([&] {
        EXPECT_EQ(queue_dequeue(q.get(), out, 10), 1);
        done = true;
    });
    uint8_t in[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    queue_enqueue(q.get(), in, 6);
    std::this_thread::sleep_for(50ms);
    // Six of the ten bytes must not release the waiter. A thread that starts late also leaves done
    // false, so slow scheduling cannot make this check fail.
    EXPECT_FALSE(done);
    queue_enqueue(q.get(), in + 6, 4);
    t.join();
    EXPECT_EQ(out[9], 9);
    EXPECT_EQ(queue_element_num(q.get()), 0);
}

TEST(BlockingQueueThreads, ForceWakeupReleasesABlockedDequeue) {
    auto q = make_queue(8);
    // The dequeue returns 0 or 1, so -1 means that it has not returned yet.
    std::atomic<int> result{-1};
    std::thread t([&] {
        uint64_t out;
        result = queue_dequeue(q.get(), &out, 1);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result, -1);
    // If the thread has not reached its wait by now, the pending flag still releases it on
    // arrival.
    queue_force_wakeup(q.get());
    t.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(flag_of(q.get()), 0);
}

TEST(BlockingQueueThreads, TimedDequeue) {
    auto q = make_queue(4);
    uint32_t in[3] = {7, 8, 9}, out[3] = {};
    queue_enqueue(q.get(), in, 2);

    // Too few elements: times out after the time-out and takes nothing.
    auto t0 = Clock::now();
    // 100,000,000 ns is 100 ms. The start time is taken before the call, so the elapsed time
    // checked next cannot come out shorter than the wait itself.
    EXPECT_EQ(queue_dequeue_for(q.get(), out, 3, 0, 100'000'000), ETIMEDOUT);
    EXPECT_GE(Clock::now() - t0, 100ms);
    EXPECT_EQ(queue_element_num(q.get()), 2);

    // The missing element arrives before the deadline.
    std::thread t([&] {
        std::this_thread::sleep_for(30ms);
        queue_enqueue(q.get(), in + 2, 1);
    });
    t0 = Clock::now();
    EXPECT_EQ(queue_dequeue_for(q.get(), out, 3, 5, 0), 0);
    // The element comes after about 30 ms. Staying under 4 s shows that its arrival ended the wait
    // and not the 5 s time-out, with room for a slow machine.
    EXPECT_LT(Clock::now() - t0, 4s);
    t.join();
    EXPECT_EQ(out[2], 9u);

    // The wake-up flag does not end a timed wait.
    queue_force_wakeup(q.get());
    // The three elements are gone, so the wait runs its full 20 ms although the flag is set.
    EXPECT_EQ(queue_dequeue_for(q.get(), out, 1, 0, 20'000'000), ETIMEDOUT);
}

// The clock is read once before the cases, so each measured offset includes the time spent since
// then; the upper bounds leave about 100 ms for that. In the first case 2,500,000,000 ns has to
// become two whole seconds plus 500,000,000 ns, and the negative case has to borrow a second to
// keep tv_nsec in range.
TEST(MonotonicDeadline, CarriesNanosecondsAndSaturates) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct Case {
        long long sec, nsec, min_add_ms, max_add_ms;
    };
    const Case cases[] = {
        {0, 2'500'000'000LL, 2500, 2600},  // nanoseconds beyond one second carry
        {1, 999'999'999LL, 1999, 2100},
        {3, 0, 3000, 3100},
        {0, -500'000'000LL, -500, -400},
    };
    for (const Case& c : cases) {
        timespec d = basalt::monotonic_deadline(c.sec, c.nsec);
        EXPECT_GE(d.tv_nsec, 0);
        EXPECT_LT(d.tv_nsec, 1'000'000'000L);
        // The division drops fractions of a millisecond, which is why the 1 s and 999,999,999 ns
        // case accepts 1999 as its minimum.
        long long add_ms =
            (d.tv_sec - now.tv_sec) * 1000LL + (d.tv_nsec - now.tv_nsec) / 1'000'000LL;
        EXPECT_GE(add_ms, c.min_add_ms) << c.sec << "s " << c.nsec << "ns";
        EXPECT_LE(add_ms, c.max_add_ms) << c.sec << "s " << c.nsec << "ns";
    }
    // Adding the largest count to the current time would overflow; the result has to stay in the
    // future instead of wrapping into the past.
    timespec far = basalt::monotonic_deadline(std::numeric_limits<long long>::max(), 999'999'999LL);
    EXPECT_GT(far.tv_sec, now.tv_sec);
    timespec past = basalt::monotonic_deadline(std::numeric_limits<long long>::min(), 0);
    EXPECT_EQ(past.tv_sec, 0);
}

// Thread body for the cancellation test. Its queue stays empty, so the dequeue blocks until the
// cancel; a normal return would give null, which the join can tell from PTHREAD_CANCELED.
void* dequeue_forever(void* arg) {
    auto* q = static_cast<BlockingQueue*>(arg);
    uint32_t out;
    queue_dequeue(q, &out, 1);
    return nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
#define BASALT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC defines a macro for the sanitizer while Clang answers through __has_feature. The test is
// nested because a compiler without __has_feature could not parse the call in the outer condition.
#define BASALT_ASAN 1
#endif
#endif

TEST(BlockingQueueThreads, CancelledDequeueReleasesTheMutex) {
#ifdef BASALT_ASAN
    // AddressSanitizer does not unpoison the stack frames that a cancellation
    // unwinds and then reports its own thread teardown; the plain build runs this.
    GTEST_SKIP() << "thread cancellation is not supported under AddressSanitizer";
#endif
    auto q = make_queue(4);
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, nullptr, dequeue_forever, q.get()), 0);
    // Gives the thread time to block inside the dequeue. POSIX makes a cancelled condition wait
    // retake its mutex before clean-up handlers run, so a waiter without clean-up would leave it
    // locked.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(pthread_cancel(th), 0);
    void* res = nullptr;
    ASSERT_EQ(pthread_join(th, &res), 0);
    EXPECT_EQ(res, PTHREAD_CANCELED);

    // A lock leaked by the cancelled thread would make this fail.
    if (q->mutex.try_lock()) {
        // try_lock reports a held mutex at once where lock would hang. The lock just gained must
        // be given back before the enqueue below.
        q->mutex.unlock();
    } else {
        FAIL() << "the queue mutex is still held";
    }
    uint32_t in = 42, out = 0;
    queue_enqueue(q.get(), &in, 1);
    EXPECT_EQ(queue_try_dequeue(q.get(), &out, 1), 1);
    EXPECT_EQ(out, 42u);
}

// Records from several producers reach one consumer whole and in each producer's
// order; the bounded queue also checks that producers and the consumer never lock
// each other out when the pipe is full.
TEST(BlockingQueueThreads, ManyProducersOneConsumer) {
    for (size_t limit : {size_t{0}, size_t{10}}) {
        struct Rec {
            uint32_t producer, seq;
        };
        auto q = make_queue(sizeof(Rec), limit);
        constexpr uint32_t kProducers = 4, kEach = 4000;
        std::vector<std::thread> threads;
        for (uint32_t i = 0; i < kProducers; i++) {
            threads.emplace_back([&, i] {
                Rec batch[40];
                for (uint32_t n = 0; n < kEach;) {
                    // Batch sizes vary with n: 1, 2, 4, 8, 16, 32, then 24 at n = 63. They can far
                    // exceed the limit of 10, and the cap makes the last batch end exactly at
                    // kEach.
                    uint32_t k = std::min<uint32_t>(1 + n % 40, kEach - n);
                    for (uint32_t j = 0; j < k; j++) batch[j] = {i, n + j};
                    queue_enqueue(q.get(), batch, k);
                    n += k;
                }
            });
        }
        std::vector<uint32_t> next(kProducers, 0);
        bool ok = true;
        Rec buf[5];
        // 4 * 4000 records divide evenly by 5, so the last group is full; a remainder would leave
        // the final dequeue waiting until its time-out.
        for (uint32_t got = 0; got < kProducers * kEach; got += 5) {
            ASSERT_EQ(queue_dequeue_for(q.get(), buf, 5, 10, 0), 0) << "limit " << limit;
            for (const Rec& r : buf) {
                // A torn record could carry any producer number, so the range is checked before
                // next is indexed. Once false, ok stays false.
                ok = ok && r.producer < kProducers && r.seq == next[r.producer];
                if (r.producer < kProducers) next[r.producer]++;
            }
        }
        for (auto& t : threads) t.join();
        EXPECT_TRUE(ok) << "limit " << limit;
        EXPECT_EQ(queue_element_num(q.get()), 0);
        EXPECT_EQ(queue_try_dequeue(q.get(), buf, 1), 0);
    }
}

TEST(BlockingQueueThreads, SeveralConsumersAllGetServed) {
    auto q = make_queue(4);
    constexpr int kConsumers = 3;
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < kConsumers; i++) {
        consumers.emplace_back([&] {
            uint32_t out;
            // The time-out keeps the join from hanging: a consumer that is never served gives up
            // after 5 s and leaves taken below 3.
            if (queue_dequeue_for(q.get(), &out, 1, 5, 0) == 0) taken++;
        });
    }
    std::this_thread::sleep_for(50ms);
    uint32_t in[kConsumers] = {1, 2, 3};
    queue_enqueue(q.get(), in, kConsumers);  // one call, one signal
    for (auto& t : consumers) t.join();
    EXPECT_EQ(taken, kConsumers);
}

TEST(BlockingQueueDeathTest, ShortPopFromTheRecordedCountEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, fresh_death_test_style());
    auto q = make_queue(4);
    uint32_t in = 1, out[2];
    queue_enqueue(q.get(), &in, 1);
    // The block runs in a child process, so the forged count and the freed producer stay there and
    // the parent's queue is intact when its deleter runs.
    EXPECT_EXIT(
        {
            // The count promises more than the pipe holds, and no producer is left
            // to make up the difference, so the pipe hands back a short pop.
            q->element_count = 2;
            pipe_producer_free(q->producer);
            pipe_producer_free(q->producer);
            queue_try_dequeue(q.get(), out, 2);
        },
        testing::ExitedWithCode(255), "queue_try_dequeue, unkown error");
}

}  // namespace
