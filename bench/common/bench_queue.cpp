// Throughput of a BlockingQueue between two threads: a producer enqueues as a chain's
// response thread does (packets or UART chunks), the measured thread dequeues.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/blocking_queue.h"

namespace {

// Keeps the queue fed without letting it grow without end.
constexpr int32_t kHighWater = 1 << 16;

void run(benchmark::State& state, size_t elem, size_t push, size_t pop) {
    BlockingQueue* q = queue_new(elem, 0);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        std::vector<uint8_t> chunk(push * elem, 0xAA);
        while (!stop.load(std::memory_order_relaxed)) {
            if (queue_element_num(q) < kHighWater / static_cast<int32_t>(elem) + 1)
                queue_enqueue(q, chunk.data(), push);
            else
                std::this_thread::yield();
        }
    });
    std::vector<uint8_t> out(pop * elem);
    for (auto _ : state) {
        queue_dequeue(q, out.data(), pop);
        benchmark::DoNotOptimize(out.data());
    }
    stop = true;
    producer.join();
    queue_free(q);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pop * elem));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pop));
}

// Byte queue: args are bytes per enqueue and bytes per dequeue.
void BM_ByteQueue(benchmark::State& state) {
    run(state, 1, static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
}
BENCHMARK(BM_ByteQueue)->Args({10, 10})->Args({10, 1})->Args({256, 10})->UseRealTime();

// Record queue: 128-byte work records, one per enqueue and dequeue.
void BM_RecordQueue(benchmark::State& state) { run(state, 128, 1, 1); }
BENCHMARK(BM_RecordQueue)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
