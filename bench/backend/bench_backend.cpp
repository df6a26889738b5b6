// The chain's hot paths: result packets through splitter, decoder, check and counting;
// work records into packets and onto the (fake) line.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "backend/packets.h"
#include "backend/runtime.h"
#include "common/blocking_queue.h"
#include "pow/crc.h"
#include "sim/chain.h"
#include "sim/vectors.h"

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


// One grin29 work slot holding the first header-level golden cycle's header and nonce; each
// round feeds its three result packets: reassembly, the cycle search over 42 edges and the
// cycle hash, then the answer queued.
void BM_ScanGrin29(benchmark::State& state) {
    ScanChain c(backend_template_grin29);
    basalt::sim::Goldens goldens;
    std::string error;
    if (!goldens.load_file(BASALT_VECTORS_DIR "/cuckarood29.json", error) || goldens.grin29.empty())
        return state.SkipWithError(error.c_str());
    const basalt::sim::Grin29Golden& g = goldens.grin29.front();
    Grin29Work w{};
    std::memcpy(w.header, g.pre_pow.data(), sizeof w.header);
    w.nonce_high = uint32_t(g.nonce >> 32);
    w.target = ~0ull;
    std::vector<uint8_t> packet(512);
    c.rt->work_2_packet(c.rt, &w, packet.data());
    const auto packets = basalt::sim::cycle_results(0, uint32_t(g.nonce), g.edges);
    std::vector<uint8_t> stream;
    for (const auto& p : packets) stream.insert(stream.end(), p.begin(), p.end());
    PacketSplitter split(backend_template_grin29.nonce_packet_len);
    std::vector<uint8_t> answer(c.rt->answer_size), identity(c.rt->unit_size);
    for (auto _ : state) {
        split.feed(stream.data(), stream.size(), [&](const uint8_t* p) {
            process_packet(c.rt, p, answer.data(), identity.data());
        });
        std::memset(c.rt->chip_words.get(), 0, size_t(c.rt->chip_num) * 2 * c.rt->unit_size);
        queue_clear(c.rt->answer_queue);
    }
    state.SetItemsProcessed(state.iterations());
    // 1 when every round's cycle passed the check (a hardware error counts nothing).
    state.counters["valid_per_round"] = double(c.rt->nonces.load()) / double(state.iterations());
}

// 256 distinct beam solution packets per round: decode, CRC-16 and the (accept-all) check.
void BM_ScanBeam(benchmark::State& state) {
    ScanChain c(backend_template_beam);
    std::vector<uint8_t> stream;
    std::vector<uint8_t> solution(104);
    for (int i = 0; i < 256; ++i) {
        for (size_t k = 0; k < solution.size(); ++k) solution[k] = uint8_t(i * 31 + k);
        const auto p = basalt::sim::beam_result(0x1000 + uint64_t(i), 0, 0, solution);
        stream.insert(stream.end(), p.begin(), p.end());
    }
    PacketSplitter split(backend_template_beam.nonce_packet_len);
    std::vector<uint8_t> answer(c.rt->answer_size), identity(c.rt->unit_size);
    for (auto _ : state) {
        split.feed(stream.data(), stream.size(), [&](const uint8_t* p) {
            process_packet(c.rt, p, answer.data(), identity.data());
        });
        std::memset(c.rt->chip_words.get(), 0, size_t(c.rt->chip_num) * 2 * c.rt->unit_size);
        queue_clear(c.rt->answer_queue);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}

}  // namespace

BENCHMARK(BM_ScanCkb);
BENCHMARK(BM_ScanVbk);
BENCHMARK(BM_WorkCkb);
BENCHMARK(BM_WorkGrin29);
BENCHMARK(BM_ScanGrin29)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanBeam);
BENCHMARK_MAIN();
