#include "monitor_fixture.h"

#include "frontend/coins.h"

namespace monitor_test {

namespace {

FakeBoard g_board;

int64_t fake_now() { return g_board.now; }
void fake_fan_init() {}
int fake_fan_count() { return static_cast<int>(g_board.fan_rpm.size()); }
int fake_fan_speed(int id) { return g_board.fan_rpm[id]; }
int fake_fan_max(int) { return g_board.fan_max; }
int fake_pwm_get() { return g_board.duty; }
int fake_pwm_set(int duty) {
    g_board.duty = duty;
    g_board.duties.push_back(duty);
    return 0;
}
void fake_red(bool on) {
    if (on != g_board.red) ++g_board.red_toggles;
    g_board.red = on;
}
void fake_green(bool on) { g_board.green = on; }
int fake_flash(const char* text) {
    g_board.flash.emplace_back(text);
    return 0;
}
int fake_command(const char* cmd) {
    g_board.commands.emplace_back(cmd);
    return 0;
}

const MonitorBoard kFake = {
    .now_ms = fake_now,
    .fan_init = fake_fan_init,
    .fan_count = fake_fan_count,
    .fan_speed = fake_fan_speed,
    .fan_max_speed = fake_fan_max,
    .pwm_get = fake_pwm_get,
    .pwm_set = fake_pwm_set,
    .red_led = fake_red,
    .green_led = fake_green,
    .flash_log = fake_flash,
    .run_command = fake_command,
};

int hal_scan() { return g_board.hal_chains; }
int hal_power_off(int device) {
    g_board.powered_off.push_back(device);
    return 0;
}
int hal_chain_id(int device) { return device + 10; }
int hal_heartbeat(int device) { return g_board.heartbeat_fails[device] ? -1 : 0; }

// Only the operations the monitor calls; the others stay empty.
HalOps make_fake_hal() {
    HalOps h{};
    h.scan_miner_device_hal = hal_scan;
    h.power_off_hal = hal_power_off;
    h.convert_offset_to_chain_id = hal_chain_id;
    h.heartbeat_to_hal = hal_heartbeat;
    return h;
}
const HalOps kFakeHal = make_fake_hal();

int chip_index_of(BackendRuntime* rt, uint8_t addr) {
    for (int i = 0; i < rt->chip_num; ++i)
        if (rt->chip_addr[i] == addr) return i;
    return -1;
}

int read_sensor(BackendRuntime* rt, int* temp, int* valid, uint8_t addr, int side) {
    if (g_board.silent[rt->device_id]) return 0;
    const int chip = chip_index_of(rt, addr);
    auto& chain = g_board.sensors[rt->device_id];
    auto it = chain.find(chip);
    *temp = it != chain.end() ? it->second[side]
            : side            ? g_board.default_chip
                              : g_board.default_pcb;
    *valid = 1;
    return 0;
}
int read_local(BackendRuntime* rt, int* t, int* v, uint8_t a) {
    return read_sensor(rt, t, v, a, 0);
}
int read_remote(BackendRuntime* rt, int* t, int* v, uint8_t a) {
    return read_sensor(rt, t, v, a, 1);
}
int extern_mode(BackendRuntime*) { return 0; }
int theory(BackendRuntime* rt, double* rate) {
    *rate = rt->rate_value;
    return 0;
}

}  // namespace

FakeBoard& board() { return g_board; }

void MonitorTest::SetUp() {
    g_board = FakeBoard{};
    set_monitor_board(kFake);
    fan_pwm_fixed = false;
    fan_pwm = 100;
    miner_monitor_init();
    reset_sampling_state();
    reset_protection_policy();
    for (int c = 0; c < kMonitorChains; ++c) get_flag_from_monitor(nullptr)[c] = ChainEventFlags{};
}

void MonitorTest::TearDown() {
    miner_monitor_deinit();
    fan_pwm_fixed = false;
    fan_pwm = 100;
}

BackendRuntime* MonitorTest::make_runtime(int chain, int chips, const char* algo) {
    auto rt = std::make_unique<BackendRuntime>();
    rt->device_id = chain;
    rt->algo_name = algo;
    if (const Coin* coin = coin_named(algo)) rt->algo_type = coin->algo;
    rt->chip_num = chips;
    rt->chip_addr.reset(new uint8_t[chips]());
    for (int i = 0; i < chips; ++i) rt->chip_addr[i] = static_cast<uint8_t>(i * 2);
    rt->chip_nonces.reset(new std::atomic<uint32_t>[chips]());
    rt->detected_chip_bitmask.reset(new std::atomic<uint32_t>[(chips + 31) / 32 + 1]());
    for (int i = 0; i < chips; ++i) rt->detected_chip_bitmask[i / 32] |= 1u << (i % 32);
    rt->chip_stats.reset(new ChipStats[chips]());
    rt->set_sensor_extern_mode = extern_mode;
    rt->read_sensor_temp_local = read_local;
    rt->read_sensor_temp_remote = read_remote;
    rt->get_theory_hashrate = theory;
    rt->hal = &kFakeHal;
    rt->chips_found = chips;
    ++g_board.hal_chains;
    owned_.push_back(std::move(rt));
    return owned_.back().get();
}

std::vector<BackendRuntime*> MonitorTest::runtimes() const {
    std::vector<BackendRuntime*> list;
    for (const auto& rt : owned_) list.push_back(rt.get());
    return list;
}

void MonitorTest::temperature_pass() {
    for (BackendRuntime* rt : runtimes()) {
        EventPair* pair = update_temperature(rt, &status(rt), &flags(rt));
        event_settle(pair);
    }
}

}  // namespace monitor_test
