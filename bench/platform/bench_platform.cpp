// Register accesses through the socket seam, and the hardware start of one chain, against
// the in-process board simulator.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/fpga.h"
#include "platform/hal.h"
#include "platform/platform.h"
#include "sim/simulator.h"

namespace {

// Times register calls and the HAL's bring-up of one chain with a simulator in place of the
// hardware. Constructing a SimBoard starts the simulator in a fresh temporary directory and points
// the environment at its socket, files and configuration, so it must exist before fpga_init or
// dev_init_hal runs. Each benchmark owns its board and checks ok before using it. The destructor
// stops the simulator before deleting the directory under it.
struct SimBoard {
    SimBoard() {
        char tmpl[] = "/tmp/basalt-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        basalt::sim::SimOptions o;
        o.dir = dir;
        o.algo = "ckb";
        o.chains = 1;
        ok = sim.start(o);
        ::setenv("BASALT_FPGA_DEV", sim.fpga_socket_path().c_str(), 1);
        ::setenv("BASALT_GPIO_ROOT", sim.gpio_root().c_str(), 1);
        ::setenv("BASALT_LCD_DEV", sim.lcd_path().c_str(), 1);
        ::setenv("HAL_CONFIG_PATH", sim.config_dir().c_str(), 1);
    }
    ~SimBoard() {
        sim.stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    basalt::sim::Simulator sim;
    bool ok = false;
};

void BM_RegisterRead(benchmark::State& state) {
    SimBoard board;
    if (!board.ok || fpga_init() != 0) {
        state.SkipWithError("simulator did not start");
        return;
    }
    uint32_t v = 0;
    for (auto _ : state) {
        fpga_read(FPGA_REG_CONTROL, &v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
    fpga_uninit();
}
BENCHMARK(BM_RegisterRead);

void BM_RegisterWrite(benchmark::State& state) {
    SimBoard board;
    if (!board.ok || fpga_init() != 0) {
        state.SkipWithError("simulator did not start");
        return;
    }
    uint32_t duty = 0;
    // The counter sweeps 0 to 99 in the bits from 16 up, so successive writes differ: 99 becomes
    // 0x630000 and the next pass starts again at 0.
    for (auto _ : state) fpga_write(FPGA_REG_PWM, (duty++ % 100) << 16);
    state.SetItemsProcessed(state.iterations());
    fpga_uninit();
}
BENCHMARK(BM_RegisterWrite);

// Most of this is the controller's fixed pauses between request and reply.
void BM_DevInitAndPowerOn(benchmark::State& state) {
    SimBoard board;
    if (!board.ok) {
        state.SkipWithError("simulator did not start");
        return;
    }
    for (auto _ : state) {
        if (dev_init_hal() != 0 || power_on_hal(0, 850) != 0)
            state.SkipWithError("power on failed");
        // Shutdown stays off the clock, but it must run while the board is still alive.
        state.PauseTiming();
        dev_exit_hal();
        state.ResumeTiming();
    }
}
// Wall time is reported because CPU time would leave out the pauses.
BENCHMARK(BM_DevInitAndPowerOn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
