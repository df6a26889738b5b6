// How fast the simulated board answers: register requests over fpga.sock (the daemon's
// path) and in-process, and one chip register read through a UART channel.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "sim/chain.h"
#include "sim/simulator.h"
#include "sim/wire.h"
#include "tests/sim/sim_client.h"

namespace {

struct Running {
    basalt::sim::Simulator sim;
    std::string dir;
    Running() {
        char tmpl[] = "/tmp/basalt-sim-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        basalt::sim::SimOptions o;
        o.dir = dir;
        sim.start(o);
    }
    ~Running() {
        sim.stop();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Running& board() {
    static Running r;
    return r;
}

void BM_SocketRegisterRead(benchmark::State& state) {
    simtest::Fpga fpga(board().sim.fpga_socket_path());
    for (auto _ : state) benchmark::DoNotOptimize(fpga.read(simtest::kRxCount));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SocketRegisterRead);

void BM_InProcessRegisterRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(board().sim.fpga_read(simtest::kRxCount));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_InProcessRegisterRead);

// A read of register 0 from all 27 ckb chips and the 270 reply bytes, all over the socket.
void BM_ChipRegisterReadAllChips(benchmark::State& state) {
    simtest::Fpga fpga(board().sim.fpga_socket_path());
    fpga.write(simtest::kReset, 1);
    fpga.i2c_send(0, {0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B});
    fpga.write(simtest::kReset, 0);
    fpga.write(simtest::kBaud, 26);
    const std::vector<uint8_t> read_all{0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A};
    size_t bytes = 0;
    for (auto _ : state) {
        fpga.uart_send(read_all);
        // 270 bytes take 23 ms on the line at 115200.
        for (size_t got = 0; got < 270;) {
            const size_t n = fpga.uart_receive().size();
            got += n;
            bytes += n;
            if (!n) usleep(200);
        }
    }
    if (bytes != 270 * size_t(state.iterations())) state.SkipWithError("short replies");
}
BENCHMARK(BM_ChipRegisterReadAllChips)->Unit(benchmark::kMillisecond);

// The ckb search of one 27-chip chain, in-process and on simulated time: results per
// second of CPU, the most one chain can produce (the line at 3125000 carries 31250).
void BM_CkbSearchResultsPerChain(benchmark::State& state) {
    using namespace basalt::sim;
    Chain chain(*find_chip_type("ckb"), 27, 115200, nullptr, 1);
    chain.scale.factor = 1e6;  // always more owed than one pass searches
    chain.scale.search_bits = int(state.range(0));
    auto frame = [](std::vector<uint8_t> f) {
        f.push_back(crc5_bits(std::span(f).subspan(2), (f.size() - 2) * 8));
        return f;
    };
    auto write_all = [&](uint8_t reg, uint32_t v) {
        return frame({0x55, 0xAA, 0x51, 0x09, 0, reg, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    };
    double now = 1;
    for (int i = 0; i < 27; ++i) chain.receive(frame({0x55, 0xAA, 0x40, 0x05, uint8_t(9 * i), 0}), 115200, now);
    chain.receive(write_all(0x0C, 0xC0540131), 115200, now);
    chain.receive(write_all(0x50, 0xFFFFF), 115200, now);
    chain.receive(write_all(0x14, 32), 115200, now);
    std::vector<uint8_t> work{0x55, 0xAA, 0x20, 1};
    for (int i = 0; i < 48; ++i) work.push_back(uint8_t(i));
    const uint16_t crc = crc16_ccitt(std::span(work).subspan(2));
    work.push_back(uint8_t(crc >> 8));
    work.push_back(uint8_t(crc));
    chain.receive(work, 115200, now);
    std::deque<uint8_t> sink;
    for (auto _ : state) {
        now += 1e6;  // a second of line time: everything searched gets out
        chain.deliver(now, 115200, sink, 1u << 30);
        sink.clear();
    }
    state.SetItemsProcessed(int64_t(chain.results));
}
BENCHMARK(BM_CkbSearchResultsPerChain)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
