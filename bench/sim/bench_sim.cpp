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

// The ckb search of a board's 27-chip chains at a real chip's rate and a test ticket, in
// process on simulated time: one iteration is one simulated second in steps of 10 ms, so
// the time per iteration over one second is the share of a core the chips' search takes
// (the simulator's target: under 25 % for 4 chains at the default ticket of 8 bits).
void BM_CkbSearchOneSecond(benchmark::State& state) {
    using namespace basalt::sim;
    const int chains = int(state.range(0));
    std::vector<std::unique_ptr<Chain>> board;
    auto frame = [](std::vector<uint8_t> f) {
        f.push_back(crc5_bits(std::span(f).subspan(2), (f.size() - 2) * 8));
        return f;
    };
    auto write_all = [&](uint8_t reg, uint32_t v) {
        return frame({0x55, 0xAA, 0x51, 0x09, 0, reg, uint8_t(v >> 24), uint8_t(v >> 16),
                      uint8_t(v >> 8), uint8_t(v)});
    };
    double now = 1;
    for (int c = 0; c < chains; ++c) {
        auto chain = std::make_unique<Chain>(*find_chip_type("ckb"), 27, 115200, nullptr, 1 + c);
        chain->scale.test_ticket = int(state.range(1));
        for (int i = 0; i < 27; ++i)
            chain->receive(frame({0x55, 0xAA, 0x40, 0x05, uint8_t(9 * i), 0}), 115200, now);
        chain->receive(write_all(0x0C, 0xC0540131), 115200, now);  // 700 MHz
        chain->receive(write_all(0x50, 0xFFFFF), 115200, now);
        chain->receive(write_all(0x14, 32), 115200, now);
        std::vector<uint8_t> work{0x55, 0xAA, 0x20, 1};
        for (int i = 0; i < 48; ++i) work.push_back(uint8_t(i + c));
        const uint16_t crc = crc16_ccitt(std::span(work).subspan(2));
        work.push_back(uint8_t(crc >> 8));
        work.push_back(uint8_t(crc));
        chain->receive(work, 115200, now);
        board.push_back(std::move(chain));
    }
    std::deque<uint8_t> sink;
    for (auto _ : state) {
        for (int step = 0; step < 100; ++step) {
            now += 1e4;
            for (auto& chain : board) chain->deliver(now, 115200, sink, 1u << 30);
            sink.clear();
        }
    }
    uint64_t results = 0;
    for (auto& chain : board) results += chain->results;
    state.counters["nonces_per_sim_second"] =
        benchmark::Counter(double(results) / double(state.iterations()));
}
BENCHMARK(BM_CkbSearchOneSecond)
    ->Args({4, 8})
    ->Args({2, 10})
    ->Args({4, 10})
    ->Unit(benchmark::kMillisecond);

// Results through the whole board and the socket, as the daemon reads them: one 27-chip
// chain at 3125000 asked for far more nonces than the line carries (31250 results per
// second); the host reads as fast as it can. Reports results received per second and
// the bytes the receive buffer lost.
void BM_BoardResultRatePerChain(benchmark::State& state) {
    using namespace basalt::sim;
    char tmpl[] = "/tmp/basalt-sim-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    Simulator sim;
    SimOptions o;
    o.dir = dir;
    o.chains = 1;
    o.hash_scale = double(state.range(0));
    o.vectors_only = true;
    sim.start(o);
    simtest::Fpga fpga(sim.fpga_socket_path());
    fpga.write(simtest::kReset, 1);
    fpga.i2c_send(0, {0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B});
    fpga.write(simtest::kReset, 0);
    fpga.write(simtest::kBaud, 26);
    auto frame = [](std::vector<uint8_t> f) {
        f.push_back(crc5_bits(std::span(f).subspan(2), (f.size() - 2) * 8));
        return f;
    };
    auto write_all = [&](uint8_t reg, uint32_t v) {
        return frame({0x55, 0xAA, 0x51, 0x09, 0, reg, uint8_t(v >> 24), uint8_t(v >> 16),
                      uint8_t(v >> 8), uint8_t(v)});
    };
    fpga.uart_send(frame({0x55, 0xAA, 0x53, 0x05, 0, 0}));
    for (int i = 0; i < 27; ++i) fpga.uart_send(frame({0x55, 0xAA, 0x40, 0x05, uint8_t(9 * i), 0}));
    fpga.uart_send(write_all(0x1C, 0x6061));
    fpga.write(simtest::kBaud, 0);  // 3125000
    fpga.uart_send(write_all(0x0C, 0xC0540131));
    fpga.uart_send(write_all(0x50, 0xFFFFF));
    fpga.uart_send(write_all(0x14, 32));
    std::vector<uint8_t> work{0x55, 0xAA, 0x20, 1};
    for (int i = 0; i < 48; ++i) work.push_back(uint8_t(i));
    const uint16_t crc = crc16_ccitt(std::span(work).subspan(2));
    work.push_back(uint8_t(crc >> 8));
    work.push_back(uint8_t(crc));
    fpga.uart_send(work);
    const uint64_t results0 = sim.state().chains[0].results;
    size_t bytes = 0;
    for (auto _ : state) bytes += fpga.uart_receive().size();
    const ChainState st = sim.state().chains[0];
    state.counters["results"] = benchmark::Counter(double(bytes / 10), benchmark::Counter::kIsRate);
    state.counters["sent"] =
        benchmark::Counter(double(st.results - results0), benchmark::Counter::kIsRate);
    state.counters["dropped_bytes"] = double(st.dropped);
    sim.stop();
    std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_BoardResultRatePerChain)->Arg(10)->Arg(100)->Arg(1000)->MinTime(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
