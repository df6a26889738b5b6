// The chain's hot paths: result packets through splitter, decoder, check and counting;
// work records into packets and onto the (fake) line.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "backend/packets.h"
#include "backend/runtime.h"
#include "common/blocking_queue.h"
#include "pow/crc.h"

namespace {

struct ScanChain {
    explicit ScanChain(const BackendTemplate& t) : rt(runtime_from_template(t)) {
        rt->global_idx_init(rt);
        const int chips = rt->chip_num;
        rt->chip_words.reset(new uint8_t[size_t(chips) * 2 * rt->unit_size]());
        rt->chip_nonces.reset(new std::atomic<uint32_t>[chips]());
        rt->chip_stats.reset(new ChipStats[chips]());
        rt->answer_queue = queue_new(rt->answer_size, 0);
        rt->reg_queue = queue_new(1, 0);
        rt->answer_sink = rt;
        rt->addr_step.store(256 / chips);
    }
    ~ScanChain() {
        queue_free(rt->answer_queue);
        queue_free(rt->reg_queue);
        delete rt;
    }
    BackendRuntime* rt;
};

// 256 distinct 10-byte results (so the repeat test passes them all), b2 = 0x08 for vbk.
std::vector<uint8_t> result_stream(uint8_t b2_fixed, bool vbk) {
    std::vector<uint8_t> s;
    for (int i = 0; i < 256; ++i) {
        std::vector<uint8_t> p = {0xAA, 0x55, vbk ? b2_fixed : uint8_t(i), uint8_t(i), uint8_t(i * 7), 3, 4, 32,
                                  uint8_t(i), 0x80};
        p[9] |= BM_CRC5(p.data() + 2, 59) & 0x1F;
        s.insert(s.end(), p.begin(), p.end());
    }
    return s;
}

void scan(benchmark::State& state, const BackendTemplate& t, bool vbk) {
    ScanChain c(t);
    const auto stream = result_stream(0x08, vbk);
    PacketSplitter split(t.nonce_packet_len);
    std::vector<uint8_t> answer(c.rt->answer_size), identity(c.rt->unit_size);
    for (auto _ : state) {
        split.feed(stream.data(), stream.size(), [&](const uint8_t* p) {
            process_packet(c.rt, p, answer.data(), identity.data());
        });
        // Distinct identities on the next round: the repeat test would drop them.
        std::memset(c.rt->chip_words.get(), 0, size_t(c.rt->chip_num) * 2 * c.rt->unit_size);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}

void BM_ScanCkb(benchmark::State& state) { scan(state, backend_template_ckb, false); }
void BM_ScanVbk(benchmark::State& state) { scan(state, backend_template_vbk, true); }

int null_send(int, const uint8_t*, int n) { return n; }
int big(int) { return 65536; }

void work(benchmark::State& state, const BackendTemplate& t) {
    BackendRuntime* rt = runtime_from_template(t);
    rt->global_idx_init(rt);
    HalOps hal = *rt->hal;
    hal.dev_send_work_cmd_hal = null_send;
    hal.dev_get_work_fifo_capacity_hal = big;
    rt->hal = &hal;
    std::vector<uint8_t> w(rt->work_size);
    for (size_t i = 0; i < w.size(); ++i) w[i] = uint8_t(i);
    uint32_t n = 0;
    for (auto _ : state) {
        w[60] = uint8_t(++n);  // a new header each time
        w[61] = uint8_t(n >> 8);
        send_one_work(rt, w.data());
    }
    state.SetItemsProcessed(state.iterations());
    delete rt;
}

void BM_WorkCkb(benchmark::State& state) { work(state, backend_template_ckb); }
void BM_WorkGrin29(benchmark::State& state) { work(state, backend_template_grin29); }

}  // namespace

BENCHMARK(BM_ScanCkb);
BENCHMARK(BM_ScanVbk);
BENCHMARK(BM_WorkCkb);
BENCHMARK(BM_WorkGrin29);
BENCHMARK_MAIN();
