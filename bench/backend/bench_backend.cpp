// The chain's hot paths: result packets through splitter, decoder, check and counting;
// work records into packets and onto the (fake) line.
#include <benchmark/benchmark.h>

#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/ae.h"
#include "backend/beam.h"
#include "backend/ckb.h"
#include "backend/grin29.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "backend/vbk.h"
#include "base/helpers.h"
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
        rt->answer_queue = queue_new(answer_entry_size(rt), 0);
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
        // For vbk, i = 1 gives mark 0x08, nonce bytes 1, 7, 3, 4 and wc 1. No work was sent, so
        // the slots it points to were never filled by one.
        std::vector<uint8_t> p = {
            0xAA,       0x55, vbk ? b2_fixed : uint8_t(i), uint8_t(i), uint8_t(i * 7), 3, 4, 32,
            uint8_t(i), 0x80};
        // Byte 9 already has its 0x80 flag, which the 59 bits cover; the CRC goes into the 5 low
        // bits below it.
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

// An ae chain: a work for the first full-cycle vector (its header hash, extranonce 1 as
// the upper nonce word), then its cycle back in two numbered result packets (a golden
// answer: check, share, queued) or random edges in two packets (a hardware error).
// Items are result packets.
void scan_ae(benchmark::State& state, bool golden) {
    json_t* root = json_load_file(BASALT_VECTORS_DIR "/ae_cuckoo.json", 0, nullptr);
    json_t* v = nullptr;
    std::size_t i;
    json_t* e;
    json_array_foreach(json_object_get(root, "vectors"), i,
                       e) if (!v && json_is_true(json_object_get(e, "is_42_cycle"))) v = e;
    if (!v) {
        json_decref(root);
        return state.SkipWithError("no ae cycle vector");
    }
    const uint64_t nonce =
        std::strtoull(json_string_value(json_object_get(v, "nonce_u64")), nullptr, 0);
    AeWork w{};
    hex2bin(w.header, json_string_value(json_object_get(v, "header_hash_hex")), 32);
    for (int b = 0; b < 4; ++b) w.header[32 + b] = uint8_t(nonce >> (56 - 8 * b));
    w.target_high = 0xFFFF0000u;
    std::vector<uint32_t> edges;
    json_array_foreach(json_object_get(v, "cycle_edges"), i, e)
        edges.push_back(uint32_t(std::strtoul(json_string_value(e), nullptr, 0)));
    json_decref(root);
    if (!golden)
        for (std::size_t k = 0; k < edges.size(); ++k)
            edges[k] = uint32_t(k * 0x9E3779B1u) & 0x1FFFFFFF;

    ScanChain c(backend_template_ae);
    std::vector<uint8_t> packet(c.rt->work_packet_len);
    c.rt->work_2_packet(c.rt, &w, packet.data());
    const uint8_t wc = packet[4];
    std::vector<uint8_t> stream;
    const std::size_t half = edges.size() / 2;
    for (uint8_t number = 1; number <= 2; ++number) {
        std::vector<uint8_t> p(c.rt->nonce_packet_len, 0);
        p[0] = 0xAA;
        p[1] = 0x55;
        p[3] = wc;
        p[4] = 2;
        p[5] = number;
        std::size_t at = 6;
        if (number == 1) {
            const uint32_t hw = uint32_t(nonce);
            for (int b = 0; b < 4; ++b) p[at++] = uint8_t(hw >> (24 - 8 * b));
        }
        for (std::size_t k = (number - 1) * half; k < number * half; ++k)
            for (int b = 0; b < 4; ++b) p[at++] = uint8_t(edges[k] >> (24 - 8 * b));
        p[2] = uint8_t(at);
        put_packet_crc16(p.data(), at);
        stream.insert(stream.end(), p.begin(), p.end());
    }
    PacketSplitter split((c.rt->nonce_packet_len - 2) % 256 + 2);
    std::vector<uint8_t> answer(answer_entry_size(c.rt)),
        identity(c.rt->unit_size ? c.rt->unit_size : 1);
    for (auto _ : state) {
        split.feed(stream.data(), stream.size(), [&](const uint8_t* p) {
            process_packet(c.rt, p, answer.data(), identity.data());
        });
        while (queue_try_dequeue(c.rt->answer_queue, answer.data(), 1) > 0) {
        }
    }
    const ChipStats& s = c.rt->chip_stats[0];
    state.counters["shares"] = double(s[ChipStat::Share].load());
    state.counters["hw_errors"] = double(s[ChipStat::HwError].load());
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_ScanAeCycle(benchmark::State& state) { scan_ae(state, true); }
void BM_ScanAeNoise(benchmark::State& state) { scan_ae(state, false); }

// Claims all n bytes were sent, and big() below reports the same large room on every call, so the
// line never holds up the sender.
int null_send(int, const uint8_t*, int n) { return n; }
int big(int) { return 65536; }

void work(benchmark::State& state, const BackendTemplate& t) {
    BackendRuntime* rt = runtime_from_template(t);
    rt->global_idx_init(rt);
    // Works on a copy, so the two replaced functions do not leak into the table other runtimes may
    // point to. The copy is local and must outlive the use of rt.
    HalOps hal = *rt->hal;
    hal.dev_send_work_cmd_hal = null_send;
    hal.dev_get_work_fifo_capacity_hal = big;
    rt->hal = &hal;
    std::vector<uint8_t> w(rt->work_size);
    for (size_t i = 0; i < w.size(); ++i) w[i] = uint8_t(i);
    uint32_t n = 0;
    for (auto _ : state) {
        w[60] = uint8_t(++n);  // a new header each time
        // Together the two bytes count to 65536 before a header comes round again; n = 257 sets
        // both to 1.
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
    // The slot keeps the upper half of the nonce; the lower half travels in the result packets
    // made below.
    w.nonce_high = uint32_t(g.nonce >> 32);
    // The highest 64-bit value, the easiest share target there can be.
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
        // The same packets return next round, so the remembered identities are wiped or the repeat
        // test would drop them.
        std::memset(c.rt->chip_words.get(), 0, size_t(c.rt->chip_num) * 2 * c.rt->unit_size);
        queue_clear(c.rt->answer_queue);
    }
    // One item is a whole cycle of three packets, unlike the per-packet counts of the other scans.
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
        // 31 is odd, so i * 31 takes 256 different values modulo 256 and no two solutions are
        // alike.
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
BENCHMARK(BM_ScanAeCycle);
BENCHMARK(BM_ScanAeNoise);
BENCHMARK(BM_WorkCkb);
BENCHMARK(BM_WorkGrin29);
BENCHMARK(BM_ScanGrin29)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanBeam);
BENCHMARK_MAIN();
