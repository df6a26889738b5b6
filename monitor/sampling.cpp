/*
 * Samples each chain's temperatures, hashrate, chips and heartbeat, and the board's fans, storing
 * the readings in ChainStatus and raising event bits in ChainEventFlags. Each updater returns the
 * event pair it works on, and the bits are what the protection policy later acts on. State kept
 * between calls lives in g_sampling, indexed by monitor_chain_of, and mostly holds run counters,
 * so that a temperature or fan fault must persist over several samples before its serious bit is
 * raised. Rates also go into a ring that the reports can read while the timer writes it.
 */
#include "monitor/sampling.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "backend/runtime.h"
#include "base/log.h"
#include "common/thread_annotations.h"
#include "frontend/coins.h"
#include "monitor/board.h"

namespace {

// Start value for the extremes, negated for the maxima, so that the first reading inside -150 to
// 150 replaces it.
constexpr int kExtremeInit = 150;
constexpr float kRateWindowSeconds = 5.0f;
constexpr double kCheckWindowSeconds = 120.0;
constexpr double kLowRateShare = 0.8;
// 24 samples of at least 5 seconds each cover the two minutes of rate_last_2min. The ring must
// hold at least this many, or the mean would count slots twice.
constexpr int kRateMeanSamples = 24;
// At full duty a fan with a maximum of 6000 must reach 6000 * 100 / 130 = 4615, about 77 percent
// of it.
constexpr int kFanShareDivisor = 130;

// Per-chain sampling state; each chain's entries are touched by one timer thread only
// (temperature and chips on the first, rate on the second), the rate ring also read by
// the reports.
struct ChainSampling {
    // Holds the last good maximum, so a sample without board readings is judged on the previous
    // one.
    int board_max = 0;
    int chip_min = 0;
    int invalid_run = 0;
    int high_run = 0;
    int low_run = 0;
    int64_t rate_window_start = 0;
    int64_t check_window_start = 0;
    bool rate_started = false;
    std::array<std::atomic<float>, kRateRing> ring{};
    // Slot of the newest sample; meaningful only once sample_count is above 0.
    std::atomic<int> ring_index{0};
    // Counts all samples since the last reset, not just those still in the ring.
    std::atomic<uint64_t> sample_count{0};
    // Nonce counter at the end of the last rate window, from which the next difference is taken.
    uint64_t last_nonces = 0;
    // The chip test (first timer thread).
    bool chip_pass_done = false;
    int verdicts[kMaxVerdicts] = {};
    // Temperature samples in a row in which no sensor answered (first timer thread).
    int silent_run = 0;
};

ChainSampling g_sampling[kMonitorChains];
// Board-wide fan state (second timer thread).
int g_fan_error_run = 0;
// The last fan sample, which the reports read from any thread.
basalt::Mutex g_fan_sample_lock;
FanSample g_fan_sample GUARDED_BY(g_fan_sample_lock);

int64_t now_ms() { return monitor_board().now_ms(); }

// One mark is matched exactly, while everything from the floating mark upwards is rejected.
bool is_invalid_temp(int value) { return value == kInvalidTempMark || value >= kFloatingTempMark; }

// The chip whose sensor a table entry names, on this chain; -1 when the chain has none.
int sensor_chip(const BackendRuntime* rt, int location) {
    if (rt->chip_num < 1 || !rt->chip_addr) return -1;
    // Locations past the end of a short chain fall back to its last chip: location 40 on a 12-chip
    // chain reads chip 11. Several locations can therefore name the same chip.
    return std::min(location, rt->chip_num - 1);
}

// Points at the caller's totals for one kind of sensor, so readings from the inlet and outlet
// sides add up in the same place.
struct Extremes {
    int* max_v;
    int* min_v;
    int* valid_count;
};

using SensorRead = int (*)(BackendRuntime*, int*, int*, uint8_t);

// A read has three outcomes: no answer counts nowhere, a marked value counts as invalid, and a
// good one is stored and widens the extremes. In the first two the slot keeps its older value. The
// caller must have checked that chip is a valid index.
void read_one(BackendRuntime* rt, SensorRead read, int chip, int* slot, Extremes e, int* invalid,
              const char* what) {
    if (!read) return;
    int value = 0, valid = 0;
    read(rt, &value, &valid, rt->chip_addr[chip]);
    if (!valid) return;
    if (is_invalid_temp(value)) {
        ++*invalid;
        return;
    }
    ++*e.valid_count;
    monitor_store(*slot, value);
    *e.max_v = std::max(*e.max_v, value);
    *e.min_v = std::min(*e.min_v, value);
    applog(LOG_DEBUG, what, monitor_chain_of(rt), chip, value);
}

}  // namespace

// Always gives a valid index into g_sampling; a null runtime or an id out of range maps to entry
// 0.
int monitor_chain_of(const BackendRuntime* rt) {
    const int id = rt ? rt->device_id : 0;
    return id >= 0 && id < kMonitorChains ? id : 0;
}

// The physical number, used for messages; arrays are indexed with monitor_chain_of instead.
int monitor_chain_id(const BackendRuntime* rt) {
    return rt && rt->hal ? rt->hal->convert_offset_to_chain_id(rt->device_id)
                         : monitor_chain_of(rt);
}

bool is_cycle_algo(const BackendRuntime* rt) {
    const Coin* coin = coin_for(rt->algo_type);
    return coin && coin->reports_cycles;
}

// Turns nonces per second into the reported rate. The weight is a plain factor for a cycle coin
// and a power of two otherwise: w = 32 gives 4294967296, but 32 for a cycle coin.
float rate_multiplier(const BackendRuntime* rt) {
    const int w = rt->nonce_weight.load(std::memory_order_relaxed);
    return is_cycle_algo(rt) ? static_cast<float>(w) : std::ldexp(1.0f, w);
}

// Two sensors on each side mean that read_temperature expects four board and four chip readings.
void init_temp_senor_info(ChainStatus* status) {
    status->temp_in_num = 2;
    status->temp_out_num = 2;
}

// Most of these fields have no lock, so the sampling timers must not be running.
void reset_sampling_state() {
    for (ChainSampling& s : g_sampling) {
        s.board_max = s.chip_min = s.invalid_run = s.high_run = s.low_run = 0;
        s.rate_window_start = s.check_window_start = 0;
        s.rate_started = false;
        for (auto& r : s.ring) r.store(0, std::memory_order_relaxed);
        s.ring_index.store(0);
        s.sample_count.store(0);
        s.last_nonces = 0;
        s.chip_pass_done = false;
        std::fill(std::begin(s.verdicts), std::end(s.verdicts), 0);
        s.silent_run = 0;
    }
    g_fan_error_run = 0;
    basalt::LockGuard lock(g_fan_sample_lock);
    g_fan_sample = FanSample{};
}

// Sets the extremes itself but only adds to the three counters, so the caller must zero those
// first. With no good reading the extremes keep their start values and must not be used. Returns
// -1 unless every expected sensor gave both a board and a chip reading.
int read_temperature(BackendRuntime* rt, ChainStatus* status, int* max_pcb, int* min_pcb,
                     int* max_chip, int* min_chip, int* pcb_valid, int* chip_valid, int* invalid) {
    if (rt->set_sensor_extern_mode) rt->set_sensor_extern_mode(rt);
    *max_pcb = *max_chip = -kExtremeInit;
    *min_pcb = *min_chip = kExtremeInit;
    const Extremes pcb{max_pcb, min_pcb, pcb_valid};
    const Extremes chip{max_chip, min_chip, chip_valid};
    struct Side {
        const int* locations;
        int count;
        int* pcb;
        int* chip;
    };
    // The clamp keeps the loops within two entries per side, whatever the status holds.
    const Side sides[] = {
        {temp_in_sensor_location, std::clamp(status->temp_in_num, 0, 2), status->temp_in_pcb,
         status->temp_in_chip},
        {temp_out_sensor_location, std::clamp(status->temp_out_num, 0, 2), status->temp_out_pcb,
         status->temp_out_chip},
    };
    for (const Side& side : sides) {
        for (int i = 0; i < side.count; ++i) {
            const int c = sensor_chip(rt, side.locations[i]);
            if (c < 0) continue;
            read_one(rt, rt->read_sensor_temp_local, c, &side.pcb[i], pcb, invalid,
                     "chain%d, in sensor %d, pcb temp %d");
            read_one(rt, rt->read_sensor_temp_remote, c, &side.chip[i], chip, invalid,
                     "chain%d in sensor %d, chip temp %d");
        }
    }
    const int sensors = status->temp_in_num + status->temp_out_num;
    return (*pcb_valid != sensors || *pcb_valid != *chip_valid) ? -1 : 0;
}

EventPair* update_temperature(BackendRuntime* rt, ChainStatus* status, ChainEventFlags* flags) {
    ChainSampling& s = g_sampling[monitor_chain_of(rt)];
    uint64_t& event = flags->temperature.event;
    int max_pcb, min_pcb, max_chip, min_chip;
    int pcb_valid = 0, chip_valid = 0, invalid = 0;
    // A mismatch only raises its bit; the readings that did arrive are still used below.
    if (read_temperature(rt, status, &max_pcb, &min_pcb, &max_chip, &min_chip, &pcb_valid,
                         &chip_valid, &invalid) == -1)
        event_raise(event, event_bit::kTempCountMismatch);
    const int64_t now = now_ms();
    // Only fresh readings replace the stored values. Otherwise the old value and its old read time
    // stay, so a reader can tell its age.
    if (pcb_valid > 0) {
        s.board_max = max_pcb;
        monitor_store(status->min_pcb_temp, min_pcb);
        monitor_store(status->board_temp_read_ms, now);
    } else {
        event_raise(event, event_bit::kNoTemp);
    }
    if (chip_valid > 0) {
        monitor_store(status->max_chip_temp, max_chip);
        s.chip_min = min_chip;
        monitor_store(status->chip_temp_read_ms, now);
    } else {
        // Either kind missing is enough for this bit, even when the other was read well.
        event_raise(event, event_bit::kNoTemp);
    }
    const int chain = monitor_chain_id(rt);
    // A chain whose sensors all stay silent has chips that answer no register read: said
    // once when it falls silent and once when it answers again.
    const bool asked =
        rt->chip_num > 0 && (rt->read_sensor_temp_local || rt->read_sensor_temp_remote);
    if (asked && pcb_valid + chip_valid + invalid == 0) {
        // Testing for equality makes the message appear once, while the run keeps counting. An
        // invalid reading counts as an answer and ends the run.
        if (++s.silent_run == kSilentSamples) {
            applog(LOG_ERR, "chain %d: its chips answer no register read", chain);
            monitor_store(status->silent, 1);
        }
    } else {
        if (s.silent_run >= kSilentSamples)
            applog(LOG_NOTICE, "chain %d: its chips answer register reads again", chain);
        s.silent_run = 0;
        monitor_store(status->silent, 0);
    }
    // The run must exceed kRunLimit, so the bit comes at sample kRunLimit + 1 in a row and again
    // at each one after it. One sample with fewer invalid readings starts the count over.
    if (invalid < kInvalidPerSample) {
        s.invalid_run = 0;
    } else if (++s.invalid_run > kRunLimit) {
        applog(LOG_DEBUG,
               "%s, chain %d uneffective temp exceed limit, uneffective_value_count = %d!",
               "update_temperature", chain, invalid);
        event_raise(event, event_bit::kUneffectiveTemp);
    }
    const int max_chip_temp = status->max_chip_temp;
    // Either temperature above its limit continues the same run, so a hot board followed by a hot
    // chip still counts as consecutive.
    if (max_chip_temp > kHighChipTemp || s.board_max > kHighPcbTemp) {
        if (++s.high_run > kRunLimit) {
            applog(LOG_DEBUG,
                   "%s, chain %d high temp exceed limit, max_chip_temp = %d, max_pcb_temp = %d!",
                   "update_temperature", chain, max_chip_temp, s.board_max);
            event_raise(event, event_bit::kHighTemp);
        }
    } else {
        s.high_run = 0;
    }
    // Judged on the stored minimum, which may come from an earlier sample when this one read no
    // board sensor.
    if (status->min_pcb_temp < kLowPcbTemp) {
        if (++s.low_run > kRunLimit) {
            applog(LOG_DEBUG, "%s, chain %d low temp exceed limit, min_chip_temp = %d!",
                   "update_temperature", chain, status->min_pcb_temp);
            event_raise(event, event_bit::kLowTemp);
        }
    } else {
        s.low_run = 0;
    }
    return &flags->temperature;
}

EventPair* update_hashrate(BackendRuntime* rt, ChainStatus* status, ChainEventFlags* flags) {
    ChainSampling& s = g_sampling[monitor_chain_of(rt)];
    double theory = 0;
    // Without this hook the theory rate stays 0, and a positive mean then never counts as low.
    if (rt->get_theory_hashrate) rt->get_theory_hashrate(rt, &theory);
    monitor_store(status->theory_rate, theory);
    const int64_t now = now_ms();
    if (!s.rate_started) {
        s.rate_started = true;
        s.rate_window_start = s.check_window_start = now;
    }
    const uint64_t nonces = rt->nonces.load(std::memory_order_relaxed);
    // Until the first nonce both windows keep moving forward, so start-up time does not dilute the
    // first rate and no low-rate check is made.
    if (nonces == 0) {
        s.rate_window_start = s.check_window_start = now;
        return &flags->hashrate;
    }
    const float seconds = static_cast<float>(now - s.rate_window_start) * 0.001f;
    // The minimum length also keeps the division below away from zero.
    if (seconds >= kRateWindowSeconds) {
        // A counter that went backwards (a reset runtime) counts from zero again.
        const uint64_t diff = nonces >= s.last_nonces ? nonces - s.last_nonces : nonces;
        // For example, 50 nonces in 5 seconds with a weight of 32 on a coin without cycles give 10
        // * 4294967296, about 4.3e10.
        const float rate = static_cast<float>(diff) / seconds * rate_multiplier(rt);
        s.rate_window_start = now;
        // The index advances before the store, so the first sample after a reset lands in slot 1.
        const int index = (s.ring_index.load(std::memory_order_relaxed) + 1) % kRateRing;
        s.ring[index].store(rate, std::memory_order_relaxed);
        s.ring_index.store(index, std::memory_order_relaxed);
        s.last_nonces = nonces;
        const uint64_t n = s.sample_count.load(std::memory_order_relaxed);
        const float lifetime = monitor_load(status->rate_lifetime);
        // A running mean that gives every sample equal weight: with n = 3, a lifetime of 10 and a
        // new rate of 14 it becomes (14 + 30) / 4 = 11.
        monitor_store(status->rate_lifetime,
                      (rate + static_cast<float>(n) * lifetime) / static_cast<float>(n + 1));
        s.sample_count.store(n + 1, std::memory_order_relaxed);
    }
    // Mean of the newest 24 samples; before the first sample there is none and the rate
    // reads 0.
    const uint64_t count = s.sample_count.load(std::memory_order_relaxed);
    const int taken = static_cast<int>(std::min<uint64_t>(count, kRateMeanSamples));
    float sum = 0;
    // Walks back from the newest slot; adding kRateRing before subtracting keeps the index from
    // going negative at slot 0.
    for (int k = 0, i = s.ring_index.load(std::memory_order_relaxed); k < taken;
         ++k, i = (i + kRateRing - 1) % kRateRing)
        sum += s.ring[i].load(std::memory_order_relaxed);
    const float mean = taken ? sum / static_cast<float>(taken) : 0.0f;
    monitor_store(status->rate_last_2min, mean);

    // Summed afresh from the chip counters at each call, so nothing is counted twice between
    // calls.
    uint64_t hw = 0;
    for (int c = 0; c < rt->chip_num && rt->chip_stats; ++c)
        for (ChipStat k :
             {ChipStat::HwError, ChipStat::DiffMismatch, ChipStat::Repeat, ChipStat::CrcError})
            hw += rt->chip_stats[c][k].load(std::memory_order_relaxed);
    monitor_store(status->chain_hw, hw);

    // Checked once per 120 seconds, and the window restarts whatever the result. With a theory
    // rate of 100, a mean of 80 raises the bit and 81 does not.
    if (static_cast<double>(now - s.check_window_start) * 0.001 >= kCheckWindowSeconds) {
        if (!rt->rate_unmeasured && static_cast<double>(mean) <= theory * kLowRateShare)
            event_raise(flags->hashrate.event, event_bit::kLowHashrate);
        s.check_window_start = now;
    }
    return &flags->hashrate;
}

// Copies the newest samples, oldest first, and returns how many. It takes no lock, so a sample
// added meanwhile may show up in the result.
int read_rate_samples(int chain_index, float* out, int max) {
    if (chain_index < 0 || chain_index >= kMonitorChains || !out || max <= 0) return 0;
    const ChainSampling& s = g_sampling[chain_index];
    const int newest = s.ring_index.load(std::memory_order_relaxed);
    const int n = static_cast<int>(std::min<uint64_t>(
        {s.sample_count.load(std::memory_order_relaxed), uint64_t(kRateRing), uint64_t(max)}));
    // With newest = 2 and n = 4 the first slot read is kRateRing - 1 and the last is 2. As n is at
    // most kRateRing, the sum never goes negative.
    for (int k = 0; k < n; ++k)
        out[k] =
            s.ring[(newest - (n - 1 - k) + kRateRing) % kRateRing].load(std::memory_order_relaxed);
    return n;
}

EventPair* update_fanspeed(BackendRuntime* rt, ChainStatus* status, ChainEventFlags* flags) {
    // The fans belong to the whole board, so one chain samples them; doing it for each chain would
    // advance the shared run several times per period.
    if (monitor_chain_of(rt) != 0) return &flags->fan;
    const MonitorBoard& board = monitor_board();
    uint64_t& event = flags->fan.event;
    const FanSample sample = sample_fans();
    const int found = sample.count;
    for (int k = 0; k < found; ++k) {
        monitor_store(status->fan_id[k], sample.id[k]);
        monitor_store(status->fan_speed[k], sample.rpm[k]);
    }
    monitor_store(status->fan_num, found);
    if (found < 2) event_raise(event, event_bit::kFanTooFew);
    if (found > 0) {
        const int duty = board.pwm_get();
        for (int k = 0; k < found; ++k) {
            // Widened before multiplying so the product cannot overflow an int. A maximum of 6000
            // at duty 60 gives 360000 / 130 = 2769, and a fan at 2700 is slow.
            const int64_t share =
                int64_t(board.fan_max_speed(status->fan_id[k])) * duty / kFanShareDivisor;
            if (status->fan_speed[k] < share) event_raise(event, event_bit::kFanSlow);
        }
    }
    // Reads the event word rather than this call's findings, so a bit still standing from an
    // earlier call counts too.
    if (event_has(event, event_bit::kFanSlow | event_bit::kFanTooFew)) {
        if (++g_fan_error_run > kFanRunLimit) {
            applog(LOG_ERR, "%s, fan_error_num: %d fan_num %d", "update_fanspeed", g_fan_error_run,
                   found);
            event_raise(event, event_bit::kFanError);
        }
    } else {
        g_fan_error_run = 0;
    }
    return &flags->fan;
}

FanSample sample_fans() {
    const MonitorBoard& board = monitor_board();
    board.fan_init();
    FanSample sample;
    const int fans = board.fan_count();
    for (int id = 0; id < fans && sample.count < kFanSlots; ++id) {
        const int speed = board.fan_speed(id);
        // A fan reading -1 takes no slot, so slots and ids can differ: if only fans 0 and 2
        // answer, fan 2 sits in slot 1.
        if (speed == -1) continue;
        applog(LOG_DEBUG, "fan id %d, speed %d", id, speed);
        sample.id[sample.count] = id;
        sample.rpm[sample.count] = speed;
        ++sample.count;
    }
    // Locked only for the copy, so a report never waits for the board reads above.
    basalt::LockGuard lock(g_fan_sample_lock);
    g_fan_sample = sample;
    return sample;
}

FanSample last_fan_sample() {
    basalt::LockGuard lock(g_fan_sample_lock);
    return g_fan_sample;
}

// Judges each chip against an eighth of the average nonce count and returns 3 if one is not good,
// else 0. With nothing to judge it returns 0 and leaves the verdicts as they were.
int chip_speed_test(BackendRuntime* rt, int* verdicts) {
    const int n = std::min(rt->chip_num, kMaxVerdicts);
    if (n < 1 || !rt->chip_nonces || !rt->detected_chip_bitmask) return 0;
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += rt->chip_nonces[i].load(std::memory_order_relaxed);
    const bool cycle = is_cycle_algo(rt);
    // A single-chip cycle chain counts its one chip.
    const uint64_t counted = std::max(cycle ? n / 2 : n, 1);
    // Counts of 100, 100, 100 and 20 sum to 320, an average of 80 and a threshold of 10: a chip
    // with 10 nonces is slow, one with 11 is good.
    const uint64_t threshold = sum / counted / 8;
    int result = 0;
    for (int i = 0; i < n; ++i) {
        // One bit per chip, 32 to a word: chip 37 is bit 5 of word 1.
        const uint32_t word = rt->detected_chip_bitmask[i / 32].load(std::memory_order_relaxed);
        if (!(word >> (i % 32) & 1u)) {
            verdicts[i] = kVerdictNoAnswer;
        } else if (cycle && i % 2 == 1) {
            verdicts[i] = kVerdictGood;
        } else if (rt->rate_unmeasured) {
            // A simulated board's known answers come once per work, not at a chip's rate:
            // a chip that answers is not judged by its count.
            verdicts[i] = kVerdictGood;
            rt->chip_nonces[i].store(0, std::memory_order_relaxed);
        } else {
            const uint32_t count = rt->chip_nonces[i].load(std::memory_order_relaxed);
            verdicts[i] = count > threshold ? kVerdictGood
                          : count > 0       ? kVerdictSlow
                                            : kVerdictNoNonce;
            // Zeroed so that the next test counts only nonces found after this one.
            rt->chip_nonces[i].store(0, std::memory_order_relaxed);
        }
        if (verdicts[i] != kVerdictGood) result = 3;
    }
    return result;
}

void update_str_and_flag(BackendRuntime* rt, ChainStatus* status, int* verdicts,
                         uint64_t* chip_event) {
    const int n = std::min(rt->chip_num, kMaxVerdicts);
    char* text = status->chain_acs;
    int at = 0, good = 0;
    auto put = [&](char c) {
        // Leaves room for the terminator. On a long chain the extra characters are dropped, but
        // its chips are still counted and their events raised.
        if (at < kChipStatusText - 1) monitor_store(text[at++], c);
    };
    for (int i = 0; i < n; ++i) {
        switch (verdicts[i]) {
            case kVerdictGood:
                put('o');
                ++good;
                break;
            case kVerdictNoAnswer:
                put('#');
                event_raise(*chip_event, event_bit::kChipDead);
                break;
            case kVerdictNoNonce:
                put('X');
                event_raise(*chip_event, event_bit::kChipNoNonce);
                break;
            case kVerdictSlow:
                put('x');
                event_raise(*chip_event, event_bit::kChipSlow);
                break;
            // A value that is none of the four verdicts is shown but raises no event.
            default:
                put('*');
        }
        if (i != 0 && i % 8 == 0) put(' ');
    }
    monitor_store(text[at], '\0');
    monitor_store(status->chain_acn, good);
}

EventPair* update_chip_status(BackendRuntime* rt, ChainStatus* status, ChainEventFlags* flags) {
    ChainSampling& s = g_sampling[monitor_chain_of(rt)];
    monitor_store(status->frequency, rt->freq_in_use.load(std::memory_order_relaxed));
    if (!s.chip_pass_done) {
        // The first pass only shows the chips found at set-up; the first real test comes
        // one period later, once the chips have had time to find nonces.
        std::fill(std::begin(s.verdicts), std::end(s.verdicts), 0);
        update_str_and_flag(rt, status, s.verdicts, &flags->chip_status.event);
        // Must follow update_str_and_flag, which writes its own count of good verdicts to the same
        // field.
        monitor_store(status->chain_acn, rt->chips_found.load(std::memory_order_relaxed));
        s.chip_pass_done = true;
    } else {
        // The return value is not needed, as the verdicts carry the outcome into the text and the
        // events.
        chip_speed_test(rt, s.verdicts);
        if (rt->get_chip_status && rt->get_chip_status(rt) != 0)
            event_raise(flags->chip_status.event, event_bit::kChipStatusFault);
        update_str_and_flag(rt, status, s.verdicts, &flags->chip_status.event);
    }
    return &flags->chip_status;
}

EventPair* heartbeat_on_device(BackendRuntime* rt, void*, ChainEventFlags* flags) {
    // A runtime without a HAL has no heartbeat to send and raises nothing.
    if (rt->hal && rt->hal->heartbeat_to_hal(rt->device_id) != 0)
        event_raise(flags->heartbeat.event, event_bit::kHeartbeatFailed);
    return &flags->heartbeat;
}
