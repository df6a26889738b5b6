// How fast the simulated board answers: register requests over fpga.sock (the daemon's
// path) and in-process, and one chip register read through a UART channel.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "sim/simulator.h"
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
        bytes += fpga.uart_receive().size();
    }
    if (bytes != 270 * size_t(state.iterations())) state.SkipWithError("short replies");
}
BENCHMARK(BM_ChipRegisterReadAllChips);

}  // namespace

BENCHMARK_MAIN();
