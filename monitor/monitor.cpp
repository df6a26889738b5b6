// Placeholder records of the miner monitor, so that readers link before the sampling
// tasks exist.
#include "monitor/monitor.h"

#include <cstring>

#include "backend/runtime.h"
#include "monitor/protection.h"

namespace {
ChainStatus g_status[kMonitorChains];
ChainEventFlags g_flags[kMonitorChains];
int g_arrays[kMonitorChains][6][kSensorSlots];
char g_text[kMonitorChains][kChipStatusText];

int chain_of(BackendRuntime* rt) {
    const int id = rt ? rt->device_id : 0;
    return id >= 0 && id < kMonitorChains ? id : 0;
}
}  // namespace

ObservableSubject* new_observable_subject() { return new ObservableSubject{}; }
int subject_observe(ObservableSubject* s, Observer fn) {
    if (s->count >= kMaxObservers) return -1;
    s->observers[s->count++] = fn;
    return 0;
}
void subject_notify_all(ObservableSubject* s, BackendRuntime* rt) {
    for (int i = 0; i < s->count; ++i) s->observers[i](rt);
}
void destroy_observable_subject(ObservableSubject* s) { delete s; }

void miner_monitor_init() {
    for (int c = 0; c < kMonitorChains; ++c) {
        ChainStatus& s = g_status[c];
        s.temp_in_pcb = g_arrays[c][0];
        s.temp_in_chip = g_arrays[c][1];
        s.temp_out_pcb = g_arrays[c][2];
        s.temp_out_chip = g_arrays[c][3];
        s.fan_speed = g_arrays[c][4];
        s.fan_id = g_arrays[c][5];
        s.chain_acs = g_text[c];
        std::strcpy(s.chain_acs, "?");
        s.temp_in_num = 2;
        s.temp_out_num = 2;
    }
}
void schist_register_status_monitor() {}
void miner_monitor_start() {}
int do_miner_monitor_start() { return 0; }
void miner_monitor_stop() {}
void miner_monitor_deinit() {}
void add_temperature_observer(Observer) {}
void add_hashrate_observer(Observer) {}
void add_chip_status_observer(Observer) {}
void add_heartbeat_observer(Observer) {}
void add_fanspeed_observer(Observer) {}

ChainStatus* read_status_from_monitor(ChainStatus* dst, BackendRuntime* rt) {
    *dst = g_status[chain_of(rt)];
    return dst;
}
SystemStatus* read_system_status_from_monitor(SystemStatus* out) {
    *out = SystemStatus{};
    out->fan_num = g_status[0].fan_num;
    out->fan_speed = g_status[0].fan_speed;
    return out;
}
ChainEventFlags* get_flag_from_monitor(BackendRuntime* rt) { return &g_flags[chain_of(rt)]; }
int read_rate_samples(int, float*, int) { return 0; }

int task_check_miner_status(int) { return 0; }
void read_protection_state(ProtectionState* out) {
    *out = ProtectionState{};
    out->protection_active = true;
}
