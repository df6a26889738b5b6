// The miner monitor: the chain records, the five subjects with their observers, the two
// task timers with the sampling tasks, and the readers of the records.
#include "monitor/monitor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "backend/runtime.h"
#include "base/log.h"
#include "monitor/protection.h"
#include "monitor/sampling.h"
#include "monitor/task_timer.h"

namespace {

constexpr int kTemperaturePeriodMs = 1000;
constexpr int kChipStatusPeriodMs = 120000;
constexpr int kHeartbeatPeriodMs = 10000;
// 24 hours in milliseconds, which still fits a 32-bit int; 25 days would not.
constexpr int kCounterLogPeriodMs = 86400000;
constexpr int kHashratePeriodMs = 5000;
constexpr int kFanPeriodMs = 1000;
constexpr int kPolicyPeriodMs = 1000;
constexpr int kCounterLine = 1024;

// Both arrays are indexed by monitor_chain_of(rt), so a runtime's record and its event flags share
// one index.
ChainStatus g_status[kMonitorChains];
ChainEventFlags g_flags[kMonitorChains];
// The arrays and texts behind the records. They live as long as the process, so a report
// that copied a record's pointers never reads freed memory.
int g_arrays[kMonitorChains][6][kSensorSlots];
char g_text[kMonitorChains][kChipStatusText];

ObservableSubject* g_temperature_subject;
ObservableSubject* g_hashrate_subject;
ObservableSubject* g_chip_status_subject;
ObservableSubject* g_heartbeat_subject;
ObservableSubject* g_fanspeed_subject;

// Null before miner_monitor_init and again after miner_monitor_deinit; start, stop and deinit
// check for that.
TaskTimer* g_first_timer;
TaskTimer* g_second_timer;

// Set (release) once the records are built; from then on they are written field by field.
std::atomic<bool> g_records_ready{false};

// A null list or a negative count gives an empty span, so the loops over it simply do nothing.
std::span<BackendRuntime*> runtimes() {
    int count = 0;
    BackendRuntime** list = get_all_created_runtime(&count);
    return {list, static_cast<size_t>(list ? std::max(count, 0) : 0)};
}

using Sampler = EventPair* (*)(BackendRuntime*, ChainStatus*, ChainEventFlags*);

// One pass of a sampling task: sample each chain, tell the observers of a raised event,
// then drop what was acknowledged.
void notify_cycle(Sampler sample, ObservableSubject* subject) {
    for (BackendRuntime* rt : runtimes()) {
        const int c = monitor_chain_of(rt);
        EventPair* pair = sample(rt, &g_status[c], &g_flags[c]);
        if (!monitor_load(pair->event)) continue;
        // Observers acknowledge bits during this call and event_settle then clears just those. A
        // bit that no observer acknowledged stays raised and is reported again on the next pass.
        // Without a subject the pair is still settled.
        if (subject) subject_notify_all(subject, rt);
        event_settle(pair);
    }
}

// Fits heartbeat_on_device to the Sampler signature; the chain record is not passed on.
EventPair* heartbeat_step(BackendRuntime* rt, ChainStatus*, ChainEventFlags* flags) {
    return heartbeat_on_device(rt, nullptr, flags);
}

// With no subject the observer is dropped without a message, so registration has an effect only
// between miner_monitor_init and miner_monitor_deinit.
void add_observer(ObservableSubject* subject, Observer fn) {
    if (subject) subject_observe(subject, fn);
}

// Tests a bit of the pair, prints its message, and acknowledges it either way.
bool ack_bit(EventPair& pair, uint64_t bit) {
    if (!event_has(pair.event, bit)) return false;
    event_raise(pair.ack, bit);
    return true;
}

}  // namespace

// Copies at most size - 1 characters and always terminates: "abcdef" into a size of 4 gives "abc",
// and a null text gives an empty string. Each character is loaded on its own, so a text rewritten
// meanwhile can come out mixed.
void monitor_read_text(const char* text, char* dst, int size) {
    if (!dst || size <= 0) return;
    int i = 0;
    for (; text && i < size - 1; ++i) {
        const char c = monitor_load(text[i]);
        if (!c) break;
        dst[i] = c;
    }
    dst[i] = '\0';
}

void event_settle(EventPair* pair) {
    if (!monitor_load(pair->event)) return;
    // Taking and zeroing the acknowledgements in one step means that one arriving later is kept
    // for the next settle. The fetch_and then clears only the bits taken, so an event raised in
    // between survives: event 0b11 with ack 0b01 leaves event 0b10 and ack 0.
    const uint64_t acked =
        std::atomic_ref<uint64_t>(pair->ack).exchange(0, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(pair->event).fetch_and(~acked, std::memory_order_relaxed);
}

ObservableSubject* new_observable_subject() { return new ObservableSubject{}; }

// Returns -1 and leaves the list unchanged once kMaxObservers are registered. No lock is taken
// here or in subject_notify_all, so register observers before the timers run.
int subject_observe(ObservableSubject* s, Observer fn) {
    if (s->count >= kMaxObservers) return -1;
    s->observers[s->count++] = fn;
    return 0;
}

// Runs the observers in registration order on the calling thread, so a slow one delays the rest of
// the sampling pass.
void subject_notify_all(ObservableSubject* s, BackendRuntime* rt) {
    for (int i = 0; i < s->count; ++i) s->observers[i](rt);
}

void destroy_observable_subject(ObservableSubject* s) { delete s; }

// Hands out the live record, not a copy; use read_status_from_monitor for a snapshot.
ChainStatus* monitor_status_of(BackendRuntime* rt) { return &g_status[monitor_chain_of(rt)]; }

// Must run before observers are added and before miner_monitor_start, since both need the subjects
// or timers made here. It only adds the tasks; the timers are started later by
// do_miner_monitor_start.
void miner_monitor_init() {
    for (int c = 0; c < kMonitorChains; ++c) {
        std::memset(g_arrays[c], 0, sizeof g_arrays[c]);
        ChainStatus& s = g_status[c];
        // The reset also wipes the pointers, so the arrays and the text have to be attached after
        // it, and before init_temp_senor_info receives the record.
        s = ChainStatus{};
        s.temp_in_pcb = g_arrays[c][0];
        s.temp_in_chip = g_arrays[c][1];
        s.temp_out_pcb = g_arrays[c][2];
        s.temp_out_chip = g_arrays[c][3];
        s.fan_speed = g_arrays[c][4];
        s.fan_id = g_arrays[c][5];
        s.chain_acs = g_text[c];
        std::strcpy(s.chain_acs, "?");
        init_temp_senor_info(&s);
    }
    // Pairs with the acquire load in monitor_records_ready: a thread that reads true there also
    // sees the finished records and their pointers.
    g_records_ready.store(true, std::memory_order_release);
    g_temperature_subject = new_observable_subject();
    g_hashrate_subject = new_observable_subject();
    g_chip_status_subject = new_observable_subject();
    g_heartbeat_subject = new_observable_subject();
    g_fanspeed_subject = new_observable_subject();

    g_first_timer = new_task_timer();
    add_new_task(g_first_timer, task_temperature, kTemperaturePeriodMs);
    add_new_task(g_first_timer, task_chip_status, kChipStatusPeriodMs);
    add_new_task(g_first_timer, task_heartbeat, kHeartbeatPeriodMs);
    add_new_task(g_first_timer, task_counter_log, kCounterLogPeriodMs);
    g_second_timer = new_task_timer();
    add_new_task(g_second_timer, task_hashrate, kHashratePeriodMs);
    add_new_task(g_second_timer, task_fanspeed, kFanPeriodMs);
    add_new_task(g_second_timer, task_check_miner_status, kPolicyPeriodMs);
}

bool monitor_records_ready() { return g_records_ready.load(std::memory_order_acquire); }

// Call after miner_monitor_init. Temperature and hashrate get no observer here.
void schist_register_status_monitor() {
    add_chip_status_observer(schist_chip_status_monitor);
    add_heartbeat_observer(schist_heartbeat_monitor);
    add_fanspeed_observer(schist_fan_monitor);
}

void add_temperature_observer(Observer fn) { add_observer(g_temperature_subject, fn); }
void add_hashrate_observer(Observer fn) { add_observer(g_hashrate_subject, fn); }
void add_chip_status_observer(Observer fn) { add_observer(g_chip_status_subject, fn); }
void add_heartbeat_observer(Observer fn) { add_observer(g_heartbeat_subject, fn); }
void add_fanspeed_observer(Observer fn) { add_observer(g_fanspeed_subject, fn); }

// do_miner_monitor_start can wait a long time for the chains, so it gets a detached thread and the
// caller goes on at once. Its return value is lost.
void miner_monitor_start() { std::thread(do_miner_monitor_start).detach(); }

int do_miner_monitor_start() {
    if (!g_first_timer || !g_second_timer) return -1;
    // Waits for the chains one after another, polling once a second with no time limit, so a
    // single chain that never mines keeps both timers from starting.
    for (BackendRuntime* rt : runtimes())
        while (!rt->mining.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
    // Forced ahead of the timers so that the tasks need not wait out their first period, which is
    // two minutes for the chip status and a day for the counter log.
    force_exec_all_task(g_first_timer);
    force_exec_all_task(g_second_timer);
    start_task_timer(g_first_timer);
    start_task_timer(g_second_timer);
    return 0;
}

void miner_monitor_stop() {
    if (g_second_timer) stop_task_timer(g_second_timer);
    if (g_first_timer) stop_task_timer(g_first_timer);
}

// Timers go before subjects because their tasks notify through the subjects. The pointers are
// nulled, so a second call does nothing. The records stay in place and g_records_ready stays set,
// so reports can still read them.
void miner_monitor_deinit() {
    for (TaskTimer** t : {&g_second_timer, &g_first_timer}) {
        if (*t) destroy_task_timer(*t);
        *t = nullptr;
    }
    for (ObservableSubject** s :
         {&g_temperature_subject, &g_hashrate_subject, &g_chip_status_subject, &g_heartbeat_subject,
          &g_fanspeed_subject}) {
        if (*s) destroy_observable_subject(*s);
        *s = nullptr;
    }
}

int task_temperature(int) {
    notify_cycle(update_temperature, g_temperature_subject);
    return 0;
}

int task_chip_status(int) {
    notify_cycle(update_chip_status, g_chip_status_subject);
    return 0;
}

int task_heartbeat(int) {
    notify_cycle(heartbeat_step, g_heartbeat_subject);
    return 0;
}

int task_hashrate(int) {
    notify_cycle(update_hashrate, g_hashrate_subject);
    return 0;
}

int task_fanspeed(int) {
    // Fans belong to the board: only chain 0 samples them; the other chains' fan pairs
    // are never raised.
    notify_cycle(update_fanspeed, g_fanspeed_subject);
    return 0;
}

// Writes the header, then each chip's counters closed by " /"; without chip_stats only the header
// appears.
void format_counter_line(BackendRuntime* rt, char* buf, int size) {
    if (!buf || size <= 0) return;
    int at = std::snprintf(buf, size, "device %d wc %llu nc %llu detail: ", rt->device_id,
                           static_cast<unsigned long long>(rt->works_sent.load()),
                           static_cast<unsigned long long>(rt->nonces.load()));
    // snprintf returns the length it wanted, not what it wrote, so at can pass size. With size 40
    // and a 45-character header, at is 45, buf holds the first 39 characters and the loops never
    // start. Without the checks, size - at would turn negative and reach snprintf as a huge size.
    for (int c = 0; c < rt->chip_num && rt->chip_stats && at < size - 1; ++c) {
        for (int k = 0; k < kChipStatCount && at < size - 1; ++k)
            at += std::snprintf(buf + at, size - at, " %llu",
                                static_cast<unsigned long long>(
                                    rt->chip_stats[c].counts[k].load(std::memory_order_relaxed)));
        if (at < size - 1) at += std::snprintf(buf + at, size - at, " /");
    }
}

int task_counter_log(int) {
    for (BackendRuntime* rt : runtimes()) {
        // A chain with many chips can exceed kCounterLine; the line is then cut, still terminated.
        char line[kCounterLine];
        format_counter_line(rt, line, sizeof line);
        applog(LOG_NOTICE, "%s", line);
    }
    return 0;
}

// Runs inside notify_cycle. Acknowledging a bit lets event_settle clear it, so the message returns
// only when the bit is raised again. Only the first word of the chip bitmask is logged.
void schist_chip_status_monitor(BackendRuntime* rt) {
    EventPair& pair = get_flag_from_monitor(rt)->chip_status;
    applog(LOG_DEBUG, "chain %d hashrate chip status event happen\n", monitor_chain_id(rt));
    if (ack_bit(pair, event_bit::kChipDead))
        applog(LOG_DEBUG, "some chip died %x\n",
               rt->detected_chip_bitmask ? rt->detected_chip_bitmask[0].load() : 0u);
    if (ack_bit(pair, event_bit::kChipSlow)) applog(LOG_DEBUG, "some chip working slow\n");
}

void schist_fan_monitor(BackendRuntime* rt) {
    EventPair& pair = get_flag_from_monitor(rt)->fan;
    applog(LOG_DEBUG, "chain %d fan event happen\n", monitor_chain_id(rt));
    if (ack_bit(pair, event_bit::kFanTooFew)) applog(LOG_ERR, "fan num err\n");
    if (ack_bit(pair, event_bit::kFanSlow)) applog(LOG_DEBUG, "fan speed slow\n");
}

void schist_heartbeat_monitor(BackendRuntime* rt) {
    EventPair& pair = get_flag_from_monitor(rt)->heartbeat;
    applog(LOG_ERR, "chain %d hashrate heartbeat event happen\n", monitor_chain_id(rt));
    if (ack_bit(pair, event_bit::kHeartbeatFailed)) applog(LOG_ERR, "heartbeat failed\n");
}

ChainStatus* read_status_from_monitor(ChainStatus* dst, BackendRuntime* rt) {
    const ChainStatus& s = g_status[monitor_chain_of(rt)];
    dst->temp_in_pcb = monitor_load(s.temp_in_pcb);
    dst->temp_in_chip = monitor_load(s.temp_in_chip);
    dst->temp_out_pcb = monitor_load(s.temp_out_pcb);
    dst->temp_out_chip = monitor_load(s.temp_out_chip);
    dst->max_chip_temp = monitor_load(s.max_chip_temp);
    dst->min_pcb_temp = monitor_load(s.min_pcb_temp);
    dst->temp_in_num = monitor_load(s.temp_in_num);
    dst->temp_out_num = monitor_load(s.temp_out_num);
    dst->rate_last_2min = monitor_load(s.rate_last_2min);
    dst->rate_lifetime = monitor_load(s.rate_lifetime);
    dst->theory_rate = monitor_load(s.theory_rate);
    dst->chain_acn = monitor_load(s.chain_acn);
    dst->chain_acs = monitor_load(s.chain_acs);
    dst->frequency = monitor_load(s.frequency);
    dst->chain_hw = monitor_load(s.chain_hw);
    dst->fan_num = monitor_load(s.fan_num);
    dst->fan_speed = monitor_load(s.fan_speed);
    dst->fan_id = monitor_load(s.fan_id);
    dst->chip_temp_read_ms = monitor_load(s.chip_temp_read_ms);
    dst->board_temp_read_ms = monitor_load(s.board_temp_read_ms);
    dst->silent = monitor_load(s.silent);
    return dst;
}

// Adds up the rates and chain_hw over the created runtimes: two chains with a theory_rate of 5 and
// 6 give chain_num 2 and theory_rate 11. With no runtimes the sums stay at zero.
SystemStatus* read_system_status_from_monitor(SystemStatus* out) {
    *out = SystemStatus{};
    for (BackendRuntime* rt : runtimes()) {
        ChainStatus s;
        read_status_from_monitor(&s, rt);
        ++out->chain_num;
        out->rate_last_2min += s.rate_last_2min;
        out->rate_lifetime += s.rate_lifetime;
        out->theory_rate += s.theory_rate;
        out->chain_hw += s.chain_hw;
    }
    // Taken from record 0 rather than summed, because only chain 0 samples the board's fans.
    // fan_speed points into the live array.
    out->fan_num = monitor_load(g_status[0].fan_num);
    out->fan_speed = monitor_load(g_status[0].fan_speed);
    return out;
}

// Returns the live flags, which samplers raise and observers acknowledge, so changes through this
// pointer take effect directly.
ChainEventFlags* get_flag_from_monitor(BackendRuntime* rt) {
    return &g_flags[monitor_chain_of(rt)];
}
