// The protection and fan policy.
#include "monitor/protection.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "backend/runtime.h"
#include "base/log.h"
#include "base/option_values.h"
#include "common/thread_annotations.h"
#include "monitor/board.h"
#include "monitor/monitor.h"
#include "monitor/sampling.h"
#include "pool/pool.h"
#include "pool/session.h"

namespace {

constexpr int64_t kPoolLostMs = 60000;
constexpr int64_t kPoolRebootMs = 1800000;
// Counted in calls, not milliseconds: at one call a second the lost message repeats about once a
// minute.
constexpr int kLostMessageEvery = 60;
constexpr int64_t kFanLawPeriodMs = 9999;  // the law runs when more than this has passed
constexpr int kFullDuty = 100;
constexpr int kOffDuty = 0;

// The policy's own state: only the second timer's thread touches it.
struct Policy {
    // While false, chain events are neither taken nor acknowledged, and the pool watch reports no
    // loss.
    bool protection_active = true;
    bool led_phase = true;
    // Set by the power-off and cleared only by reset_protection_policy, so every later call ends
    // in the fault display.
    bool powered_off = false;
    // Keeps the fans at zero duty after a power-off for cold; the other faults ask for full duty.
    bool low_temp_off = false;
    bool net_watch_started = false;
    // Board-clock milliseconds, 0 until the pool watch has run once.
    int64_t last_pool_ok = 0;
    int lost_count = 0;
    bool fan_ctl_started = false;
    int64_t last_fan_ctl = 0;
};

Policy g_policy;

ProtectionState initial_state() {
    ProtectionState s{};
    s.protection_active = true;
    return s;
}

// What the reports read, published at the end of every call.
basalt::Mutex g_published_lock;
ProtectionState g_published GUARDED_BY(g_published_lock) = initial_state();

int64_t now_ms() { return monitor_board().now_ms(); }

// A fixed duty wins over every caller, including the full duty of a fault and the zero duty after
// a cold power-off.
void set_duty(int duty) { monitor_board().pwm_set(fan_pwm_fixed ? fan_pwm : duty); }

// Collects the chains whose pair holds the bit, acknowledging it on each; logs the message
// (with the physical chain number) when one is given.
int take_bit(std::span<BackendRuntime* const> rts, EventPair ChainEventFlags::*pair, uint64_t bit,
             const char* message, int level) {
    // Chains are counted rather than flagged because the no-temperature case compares the count
    // with a number of chains. The acknowledgement is raised even when the log level hides the
    // message.
    int n = 0;
    for (BackendRuntime* rt : rts) {
        EventPair& p = get_flag_from_monitor(rt)->*pair;
        if (!event_has(p.event, bit)) continue;
        ++n;
        event_raise(p.ack, bit);
        if (message && opt_log_level >= level) {
            char text[kLogBufferSize];
            // The message is itself the format, so it must take exactly one int, the chain number.
            std::snprintf(text, sizeof text, message, monitor_chain_id(rt));
            _applog(level, text);
        }
    }
    return n;
}

bool pools_usable_now() {
    bool usable = false;
    for (int i = 0; i < total_pools && pools; ++i) {
        pool* p = pools[i];
        if (!p) continue;
        bool idle;
        {
            basalt::LockGuard lock(p->pool_lock);
            idle = p->idle.load();
        }
        if (!idle && pools_active.load()) usable = true;
    }
    return usable;
}

// The pool watch: true when no pool has been usable for more than 60 seconds. Past 30
// minutes it asks for a reboot, at every call until the system goes down.
bool check_lost_connection_to_pool(Policy& st) {
    const int64_t now = now_ms();
    if (!st.net_watch_started) {
        // The first call counts as a usable moment, so the pools get a full 60 seconds to connect
        // before they are called lost.
        st.last_pool_ok = now;
        st.net_watch_started = true;
    }
    if (pools_usable_now()) st.last_pool_ok = now;
    // The time is refreshed before this exit, so it stays current after a power-off, while the
    // loss result and the reboot request both stop.
    if (!st.protection_active) return false;
    const int64_t gap = now - st.last_pool_ok;
    // A gap of 60000 ms is still accepted; 60001 ms counts as lost and is logged as 60 seconds.
    // Clearing the count makes the next loss log at its first call.
    if (gap <= kPoolLostMs) {
        st.lost_count = 0;
        return false;
    }
    // Clamped before the cast, so a very long gap cannot overflow the int.
    const int seconds = static_cast<int>(std::min<int64_t>(gap / 1000, INT_MAX));
    if (st.lost_count % kLostMessageEvery == 0)
        applog(LOG_ERR, "%s: lost internet for %d seconds", "check_lost_connection_to_pool",
               seconds);
    if (st.lost_count < INT_MAX) ++st.lost_count;
    if (gap > kPoolRebootMs) {
        applog(LOG_ERR, "%s: lost internet %d seconds > 30 minutes, reboot zynq.",
               "check_lost_connection_to_pool", seconds);
        char text[128];
        std::snprintf(text, sizeof text, "lost internet %d seconds > 30 minutes, reboot zynq.",
                      seconds);
        // The reason goes to the flash log before the command runs, since the system may go down
        // right after it.
        monitor_board().flash_log(text);
        monitor_board().run_command(reboot_command());
    }
    return true;
}

void fault_display(Policy& st, bool chains_off) {
    // With the chains off this stops later calls from taking events; a fault that leaves the
    // chains powered keeps the checks running.
    st.protection_active = !chains_off;
    st.led_phase = !st.led_phase;
    monitor_board().green_led(false);
    monitor_board().red_led(st.led_phase);
    set_duty(st.low_temp_off ? kOffDuty : kFullDuty);
}

// Feeds the law with the coldest board and the hottest chip over all chains. The first chain seeds
// both values, because a start at 0 would hold the minimum at 0. With no runtimes both stay 0 and
// the law gives 20.
void run_fan_law(std::span<BackendRuntime* const> rts) {
    int v = 0, w = 0;
    for (size_t i = 0; i < rts.size(); ++i) {
        const ChainStatus* s = monitor_status_of(rts[i]);
        const int pcb = monitor_load(s->min_pcb_temp);
        const int chip = monitor_load(s->max_chip_temp);
        v = i == 0 ? pcb : std::min(v, pcb);
        w = i == 0 ? chip : std::max(w, chip);
    }
    applog(LOG_DEBUG, "current pwm_percent %d, current_min_pcb_temp %d, current_max_chip_temp %d\n",
           monitor_board().pwm_get(), v, w);
    const int duty = fan_law_duty(v, w);
    applog(LOG_DEBUG, "set pwm to %d\n", duty);
    set_duty(duty);
}

void normal_display(Policy& st, std::span<BackendRuntime* const> rts) {
    st.protection_active = true;
    st.led_phase = !st.led_phase;
    monitor_board().red_led(false);
    monitor_board().green_led(st.led_phase);
    const int64_t now = now_ms();
    // The first normal call runs the law at once. After that a gap of 9999 ms still returns here
    // and 10000 ms runs it, while the LEDs change at every call.
    if (st.fan_ctl_started && now - st.last_fan_ctl <= kFanLawPeriodMs) return;
    st.fan_ctl_started = true;
    st.last_fan_ctl = now;
    run_fan_law(rts);
}

int hal_chain_count(std::span<BackendRuntime* const> rts) {
    const HalOps* hal = !rts.empty() && rts[0]->hal ? rts[0]->hal : dev_ctrl();
    return hal->scan_miner_device_hal();
}

}  // namespace

// The duty is 20 up to v = 13, climbs to 60 at v = 32, then reaches 100 at v = 60. So v = 20 gives
// 20 + 7 * 40 / 19 = 34.7, cut to 34, and v = 40 gives 60 + 8 * 10 / 7 = 71.4, cut to 71.
int fan_law_duty(int v, int w) {
    int duty;
    if (v <= 13)
        duty = 20;
    else if (v <= 32)
        duty = static_cast<int>(20 + (v - 13) * 40.0 / 19);
    else
        duty = static_cast<int>(std::min(60 + (v - 32) * 10.0 / 7, double(INT_MAX)));
    // A hot chip overrides the board curve: v = 20 with w = 85 gives 100, not 34.
    if (w >= kFanFullChipTemp) return 100;
    return std::clamp(duty, 20, 100);
}

void check_miner_status(std::span<BackendRuntime* const> rts) {
    Policy& st = g_policy;
    // These end as 0 or 1, except no_temp, which stays a count of chains.
    int high = 0, low = 0, fan_err = 0, low_rate = 0, no_temp = 0, uneffective = 0;
    if (st.protection_active) {
        high = take_bit(rts, &ChainEventFlags::temperature, event_bit::kHighTemp,
                        "chain %d high temp happened!", LOG_ERR) > 0;
        low = take_bit(rts, &ChainEventFlags::temperature, event_bit::kLowTemp,
                       "chain %d low temp happened!", LOG_ERR) > 0;
        if (!rts.empty()) {
            // Fan events are raised through chain index 0 alone, so only the first runtime is
            // asked; first(1) needs a non-empty span.
            fan_err = take_bit(rts.first(1), &ChainEventFlags::fan, event_bit::kFanError, nullptr,
                               LOG_ERR) > 0;
            if (fan_err) applog(LOG_ERR, "fan error happened!");
        }
        low_rate = take_bit(rts, &ChainEventFlags::hashrate, event_bit::kLowHashrate,
                            "chain %d low hashrate happened!", LOG_DEBUG) > 0;
    }
    const bool lost = check_lost_connection_to_pool(st);
    if (st.protection_active) {
        no_temp =
            take_bit(rts, &ChainEventFlags::temperature, event_bit::kNoTemp, nullptr, LOG_ERR);
        if (no_temp > 0 && no_temp == static_cast<int>(rts.size()))
            applog(LOG_ERR, "all chains read no temp happened!");
        uneffective = take_bit(rts, &ChainEventFlags::temperature, event_bit::kUneffectiveTemp,
                               "chain %d uneffective temp exceed limit happened!", LOG_ERR) > 0;
    }

    bool power_off = false, chains_off = false, normal = false;
    // The order is the priority, and a chain already powered off is never powered off again.
    // Missing readings cut the power only when every chain the HAL finds lacks one: 3 of 3 powers
    // off, 2 of 3 only shows the fault.
    if ((high || low) && st.powered_off)
        chains_off = true;
    else if (high || low)
        power_off = true;
    else if (st.powered_off)
        chains_off = true;
    else if (fan_err)
        power_off = true;
    // A board whose HAL finds no chain has nothing to power off for want of a reading.
    else if (no_temp > 0 && no_temp == hal_chain_count(rts))
        power_off = true;
    else if (uneffective)
        power_off = true;
    else if (!(low_rate || lost || no_temp > 0))
        normal = true;

    char reason[kPowerOffReasonText] = {};
    if (power_off) {
        st.powered_off = true;
        // When hot and cold chains occur together this stays false, so the fans run at full duty.
        if (low && !high) st.low_temp_off = true;
        for (BackendRuntime* rt : rts)
            if (rt->hal) rt->hal->power_off_hal(rt->device_id);
        std::snprintf(reason, sizeof reason,
                      "power off, high temp %d low temp %d fan err %d read no temp %d, "
                      "uneffective temp %d",
                      high, low, fan_err, no_temp, uneffective);
        applog(LOG_ERR, "%s", reason);
        monitor_board().flash_log(reason);
        chains_off = true;
    }
    if (normal)
        normal_display(st, rts);
    else
        fault_display(st, chains_off);

    const int64_t wall_now = static_cast<int64_t>(std::time(nullptr));
    basalt::LockGuard lock(g_published_lock);
    g_published.protection_active = st.protection_active;
    g_published.powered_off = st.powered_off;
    g_published.low_temp_off = st.low_temp_off;
    g_published.pools_lost = lost;
    // The age is measured on the board clock and taken from the wall clock: pools last usable
    // 75500 ms ago give wall_now - 75.
    g_published.pools_lost_since = lost ? wall_now - (now_ms() - st.last_pool_ok) / 1000 : 0;
    g_published.pools_usable_at =
        st.last_pool_ok ? wall_now - (now_ms() - st.last_pool_ok) / 1000 : 0;
    // Written only in the call that powers off, so later calls keep the original reason and time.
    // Both buffers have the same size, which the whole-array copy relies on.
    if (power_off) {
        std::memcpy(g_published.power_off_reason, reason, sizeof reason);
        g_published.powered_off_at = wall_now;
    }
}

int task_check_miner_status(int) {
    int count = 0;
    BackendRuntime** list = get_all_created_runtime(&count);
    // A null list or a negative count becomes an empty span.
    check_miner_status({list, static_cast<size_t>(list ? std::max(count, 0) : 0)});
    return 0;
}

void read_protection_state(ProtectionState* out) {
    basalt::LockGuard lock(g_published_lock);
    *out = g_published;
}

void reset_protection_policy() {
    // The policy has no lock, so this must not run while the timer is calling the policy.
    g_policy = Policy{};
    basalt::LockGuard lock(g_published_lock);
    g_published = initial_state();
}
