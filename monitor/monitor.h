// The miner monitor: per-chain status records and event flags, filled by the sampling
// tasks of two task timers, handed to observers, and read by the protection policy, the
// API and the run summary.
#pragma once

#include <atomic>
#include <cstdint>

struct BackendRuntime;

constexpr int kMonitorChains = 4;     // chain indices 0 to 3
constexpr int kSensorSlots = 16;      // entries of each temperature array
constexpr int kFanSlots = 16;         // entries of the fan arrays
constexpr int kChipStatusText = 256;  // bytes of a chain's chip status text
constexpr int kMaxObservers = 256;    // observer slots of a subject
constexpr int kRateRing = 360;        // 5-second rate samples kept per chain (30 minutes)

// The latest sampled values of one chain. The arrays and the text are heap blocks of the
// monitor; readers get copies of the pointers, not of the arrays.
struct ChainStatus {
    int* temp_in_pcb;
    int* temp_in_chip;
    int* temp_out_pcb;
    int* temp_out_chip;
    int max_chip_temp;
    int min_pcb_temp;
    int temp_in_num;
    int temp_out_num;
    float rate_last_2min;  // mean of the newest 24 rate samples
    float rate_lifetime;   // mean of every sample since the first
    double theory_rate;
    int chain_acn;    // chips judged good by the last chip test
    char* chain_acs;  // chip status text, one character per chip
    int frequency;
    uint64_t chain_hw;  // hardware errors summed over the chain's chips
    int fan_num;        // fans are the board's: only chain 0 carries them
    int* fan_speed;
    int* fan_id;
    // The temperatures above keep what the last sample that read them found. These are the
    // monotonic milliseconds of that sample, for the chips' and the board's sensors (0
    // before the first), so that a report can tell a current reading from a stale one.
    int64_t chip_temp_read_ms;
    int64_t board_temp_read_ms;
    // 1 while no sensor of the chain has answered for kSilentSamples samples in a row: its
    // chips answer no register read (a chain that is dead, unplugged or without power).
    int silent;
};

constexpr int kSilentSamples = 5;

// A pending-event pair: sampling ORs bits into event, consumers OR what they handled into
// ack, and the owning task clears acknowledged bits after each notification.
struct EventPair {
    uint64_t event;
    uint64_t ack;
};

struct ChainEventFlags {
    EventPair hashrate;
    EventPair temperature;
    EventPair fan;
    EventPair chip_status;
    EventPair heartbeat;
};

// Event bits, by pair.
namespace event_bit {
constexpr uint64_t kLowHashrate = 0x1;        // hashrate
constexpr uint64_t kTempCountMismatch = 0x2;  // temperature
constexpr uint64_t kHighTemp = 0x8;
constexpr uint64_t kLowTemp = 0x10;
constexpr uint64_t kNoTemp = 0x20;
constexpr uint64_t kUneffectiveTemp = 0x40;
constexpr uint64_t kFanSlow = 0x2;  // fan
constexpr uint64_t kFanTooFew = 0x4;
constexpr uint64_t kFanError = 0x8;
constexpr uint64_t kChipDead = 0x1;  // chip_status
constexpr uint64_t kChipNoNonce = 0x2;
constexpr uint64_t kChipSlow = 0x4;
constexpr uint64_t kChipStatusFault = 0x8;
constexpr uint64_t kHeartbeatFailed = 0x1;  // heartbeat
}  // namespace event_bit

// The records are written by the monitor's timer threads and read by other threads without
// a lock; a copy may mix two samples. Every field is written and read whole, relaxed.
template <class T>
T monitor_load(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <class T>
void monitor_store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
// Copies a chain's chip status text (at most size - 1 characters, NUL-terminated).
void monitor_read_text(const char* text, char* dst, int size);

// Event pairs are shared by two threads (the temperature pair): bits are raised and
// acknowledged with atomic OR, and settled so that no acknowledgement is lost.
inline void event_raise(uint64_t& word, uint64_t bits) {
    std::atomic_ref<uint64_t>(word).fetch_or(bits, std::memory_order_relaxed);
}
inline bool event_has(const uint64_t& word, uint64_t bits) { return monitor_load(word) & bits; }
// After a notification: the acknowledged bits leave event, ack starts empty. A pair whose
// event is 0 is left alone.
void event_settle(EventPair* pair);

// The board-wide summary.
struct SystemStatus {
    int chain_num;
    int fan_num;
    int* fan_speed;
    float rate_last_2min;
    float rate_lifetime;
    double theory_rate;
    uint64_t chain_hw;
};

using Observer = void (*)(BackendRuntime* runtime);

struct ObservableSubject {
    Observer observers[kMaxObservers];
    int count;
};

ObservableSubject* new_observable_subject();
// Appends fn; -1 when every slot is taken.
int subject_observe(ObservableSubject* subject, Observer fn);
void subject_notify_all(ObservableSubject* subject, BackendRuntime* runtime);
void destroy_observable_subject(ObservableSubject* subject);

void miner_monitor_init();
// True once miner_monitor_init has set the records up; before that the records hold nothing
// a report may read (the operator's web view asks from the first second of start-up).
bool monitor_records_ready();
void schist_register_status_monitor();
void miner_monitor_start();
int do_miner_monitor_start();
void miner_monitor_stop();
void miner_monitor_deinit();

void add_temperature_observer(Observer fn);
void add_hashrate_observer(Observer fn);
void add_chip_status_observer(Observer fn);
void add_heartbeat_observer(Observer fn);
void add_fanspeed_observer(Observer fn);

ChainStatus* read_status_from_monitor(ChainStatus* dst, BackendRuntime* runtime);
SystemStatus* read_system_status_from_monitor(SystemStatus* out);
ChainEventFlags* get_flag_from_monitor(BackendRuntime* runtime);

// The chain's rate samples, oldest first, at most max of them (the newest max); returns
// the number written. Each sample is the rate over about 5 seconds.
int read_rate_samples(int chain_index, float* out, int max);

// The monitor's tasks, one per row of its two timers.
int task_temperature(int elapsed_ms);
int task_chip_status(int elapsed_ms);
int task_heartbeat(int elapsed_ms);
int task_counter_log(int elapsed_ms);
int task_hashrate(int elapsed_ms);
int task_fanspeed(int elapsed_ms);

// The registered observers.
void schist_chip_status_monitor(BackendRuntime* runtime);
void schist_fan_monitor(BackendRuntime* runtime);
void schist_heartbeat_monitor(BackendRuntime* runtime);

// The chain record of a runtime (chain index = device_id; out-of-range ids use chain 0).
ChainStatus* monitor_status_of(BackendRuntime* runtime);
// The counter log line of one runtime, cut to fit the buffer.
void format_counter_line(BackendRuntime* runtime, char* buf, int size);
