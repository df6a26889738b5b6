#include "api/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <map>
#include <utility>

namespace {

using Labels = std::initializer_list<std::pair<const char*, std::string>>;

// Builds the text exposition: every family once, its HELP and TYPE lines first, then its
// samples, which the caller writes together.
class Exposition {
public:
    // Opens a family; the samples that follow carry its name until the next call. The name is kept
    // as a pointer, so it must outlive those samples, which the string literals passed here do.
    void family(const char* name, const char* type, const char* help) {
        name_ = name;
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        append_escaped(help, false);
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // Reals in their shortest form that reads back the same; a float (the monitor's rates)
    // as a float, so that 2.5e12 is not written with the noise of its double widening.
    void sample(Labels labels, double value) { real(labels, value); }
    // The overload keeps the value a float down to std::to_chars: 0.1f is written as 0.1, while
    // its widened double would be written as 0.10000000149011612.
    void sample(Labels labels, float value) { real(labels, value); }
    // Counters are written exactly, also beyond the 53 bits a double holds.
    void sample(Labels labels, uint64_t value) {
        begin_sample(labels);
        out_ += std::to_string(value);
        out_ += '\n';
    }
    void sample(Labels labels, int64_t value) {
        begin_sample(labels);
        out_ += std::to_string(value);
        out_ += '\n';
    }
    // Callers pass plain int values and the literal 1. Without this overload such an argument
    // would convert equally well to several of the other types and the call would be ambiguous.
    void sample(Labels labels, int value) { sample(labels, static_cast<int64_t>(value)); }
    void sample(Labels labels, bool value) { sample(labels, static_cast<int64_t>(value)); }

    // Moves the text out, so it has to be the last call on the object.
    std::string take() { return std::move(out_); }

private:
    // The format spells the special values NaN, +Inf and -Inf, unlike std::to_chars, so they are
    // handled first. The shortest form of a float or double is far below 64 characters, which is
    // why the error code is not looked at. The conversion does not depend on the locale.
    template <typename Real>
    void real(Labels labels, Real value) {
        begin_sample(labels);
        if (std::isnan(value)) {
            out_ += "NaN";
        } else if (std::isinf(value)) {
            out_ += value > 0 ? "+Inf" : "-Inf";
        } else {
            char buf[64];
            const auto r = std::to_chars(buf, buf + sizeof buf, value);
            out_.append(buf, r.ptr);
        }
        out_ += '\n';
    }

    // Writes the part before the value, for example name{chain="1",window="5s"} with a blank after
    // it. With no labels the braces are left out as well.
    void begin_sample(Labels labels) {
        out_ += name_;
        if (labels.size()) {
            out_ += '{';
            bool first = true;
            for (const auto& [key, value] : labels) {
                if (!first) out_ += ',';
                first = false;
                out_ += key;
                out_ += "=\"";
                append_escaped(value, true);
                out_ += '"';
            }
            out_ += '}';
        }
        out_ += ' ';
    }

    // Label values escape backslash, double quote and line feed; HELP texts the first and
    // the last. Label values are UTF-8 by the format: a byte that is not part of a well
    // formed sequence (a pool's text may hold anything) becomes U+FFFD.
    void append_escaped(std::string_view text, bool label) {
        // Repair comes before escaping. The escapes touch ASCII characters alone, so a multi-byte
        // sequence that is well formed here stays whole.
        const std::string valid = label ? valid_utf8(text) : std::string(text);
        for (const char c : valid) {
            if (c == '\\')
                out_ += "\\\\";
            else if (c == '\n')
                out_ += "\\n";
            else if (c == '"' && label)
                out_ += "\\\"";
            else
                out_ += c;
        }
    }

    std::string out_;
    const char* name_ = "";
};

std::string num(int64_t v) { return std::to_string(v); }

// The label is the one-based number from chain_number, not the device index.
std::string chain_label(const ChainSnapshot& c) { return num(chain_number(c)); }

void chain_families(Exposition& x, const BoardSnapshot& b) {
    x.family("basalt_chain_hashes_per_second", "gauge",
             "Hash rate of the chain per second in the coin's unit (graphs for grin29 and ae, "
             "solutions for beam): window 5s is the newest sample, 2m the mean of the last 24 "
             "samples, lifetime the mean of all.");
    // A rate that cannot be measured has no sample, so that no alert reads it.
    for (const ChainSnapshot& c : b.chains) {
        if (b.rate_not_measured) break;
        const std::string chain = chain_label(c);
        x.sample({{"chain", chain}, {"window", "5s"}}, c.rate_5s);
        x.sample({{"chain", chain}, {"window", "2m"}}, c.rate_2min);
        x.sample({{"chain", chain}, {"window", "lifetime"}}, c.rate_lifetime);
    }
    x.family("basalt_chain_theoretical_hashes_per_second", "gauge",
             "Hash rate the chain's chips should reach at their frequency, in the same unit.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", chain_label(c)}}, c.theory_rate);

    x.family("basalt_chain_frequency_hertz", "gauge", "Clock frequency of the chain's chips.");
    for (const ChainSnapshot& c : b.chains)
        x.sample({{"chain", chain_label(c)}}, static_cast<double>(c.frequency_mhz) * 1e6);

    x.family("basalt_chain_hardware_errors_total", "counter",
             "Results of the chain's chips that failed the check or arrived damaged.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", chain_label(c)}}, c.hw_errors);

    x.family("basalt_chain_works_sent_total", "counter", "Work packets sent to the chain.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", chain_label(c)}}, c.works_sent);

    x.family("basalt_chain_nonces_total", "counter",
             "Valid nonces of the chain (shares and results below the pool target).");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", chain_label(c)}}, c.nonces);

    x.family("basalt_chain_chips", "gauge", "Chips of the chain.");
    for (const ChainSnapshot& c : b.chains)
        x.sample({{"chain", chain_label(c)}}, static_cast<int64_t>(c.chips.size()));

    x.family("basalt_chain_chips_good", "gauge", "Chips the last chip test judged good.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", chain_label(c)}}, c.chips_good);

    x.family("basalt_chain_temperature_celsius", "gauge",
             "Temperature at each sensor of the chain: kind board is the board next to the "
             "sensor chip, kind chip the chip itself.");
    for (const ChainSnapshot& c : b.chains) {
        for (const SensorSnapshot& s : c.sensors) {
            x.sample({{"chain", chain_label(c)}, {"sensor", s.name}, {"kind", "board"}}, s.board);
            x.sample({{"chain", chain_label(c)}, {"sensor", s.name}, {"kind", "chip"}}, s.chip);
        }
    }
    x.family("basalt_chain_max_chip_temperature_celsius", "gauge",
             "Highest chip temperature of the chain's last temperature sample.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", chain_label(c)}}, c.max_chip_temp);
    x.family("basalt_chain_min_board_temperature_celsius", "gauge",
             "Lowest board temperature of the chain's last temperature sample.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", chain_label(c)}}, c.min_pcb_temp);

    x.family("basalt_chain_hardware_errors_by_kind_total", "counter",
             "Hardware errors of the chain's chips by kind: crc (a result packet arrived "
             "damaged), below_target (the result is not a valid proof), repeat (a result the "
             "chip had reported already), difficulty_mismatch (the chip's difficulty differs "
             "from the work's).");
    for (const ChainSnapshot& c : b.chains)
        for (int k = 0; k < kHwErrorKinds; ++k)
            x.sample({{"chain", chain_label(c)}, {"kind", hw_error_kind_name(HwErrorKind(k))}},
                     c.hw_by_kind[k]);

    x.family("basalt_chain_accepted_shares_total", "counter",
             "Shares found by the chain's chips that the pools accepted.");
    for (const ChainSnapshot& c : b.chains)
        if (c.accepted >= 0) x.sample({{"chain", chain_label(c)}}, c.accepted);

    x.family("basalt_chain_work_total", "counter",
             "Work the chain's chips have done, in the unit the label names: hashes (ckb, vbk), "
             "graphs (grin29, ae: the cycle coins' chips search graphs), solutions (beam); "
             "rate() of it is the chain's hash rate.");
    for (const ChainSnapshot& c : b.chains)
        if (!b.rate_not_measured)
            x.sample({{"chain", chain_label(c)}, {"unit", b.work_unit}}, c.work);

    x.family("basalt_chain_voltage_volts", "gauge",
             "Voltage set on the chain's regulators (0 before the chain was powered).");
    for (const ChainSnapshot& c : b.chains)
        x.sample({{"chain", chain_label(c)}}, c.voltage_mv / 1000.0);
    x.family("basalt_chain_dcdc_enabled", "gauge", "1 while the chain's DC-DC converters are on.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", chain_label(c)}}, c.dcdc_on);
    x.family("basalt_chain_temperature_age_seconds", "gauge",
             "Seconds since the chain's chip (kind chip) or board (kind board) sensors last "
             "answered: the temperatures are those of that reading. Absent before the first.");
    for (const ChainSnapshot& c : b.chains) {
        if (c.chip_temp_age >= 0)
            x.sample({{"chain", chain_label(c)}, {"kind", "chip"}}, c.chip_temp_age);
        if (c.board_temp_age >= 0)
            x.sample({{"chain", chain_label(c)}, {"kind", "board"}}, c.board_temp_age);
    }
    x.family("basalt_chain_silent", "gauge",
             "1 while the chain's chips answer no register read (dead, unplugged or without "
             "power).");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", chain_label(c)}}, c.silent);
}

// One character for each name chip_state_name can return, with '?' standing for its default. A new
// state has to be added in both places, or a chip in that state has no sample of 1.
constexpr char kChipStates[] = {'o', '#', 'X', 'x', '?'};

// Chips are labelled by their position in the chain, counted from 0, while chains are counted from
// 1.
void chip_families(Exposition& x, const BoardSnapshot& b) {
    x.family("basalt_chip_nonces_total", "counter", "Valid nonces of each chip.");
    for (const ChainSnapshot& c : b.chains)
        for (size_t i = 0; i < c.chips.size(); ++i)
            x.sample({{"chain", chain_label(c)}, {"chip", num(static_cast<int64_t>(i))}},
                     c.chips[i].nonces);
    x.family("basalt_chip_hardware_errors_total", "counter",
             "Results of each chip that failed the check, repeated or arrived damaged.");
    for (const ChainSnapshot& c : b.chains)
        for (size_t i = 0; i < c.chips.size(); ++i)
            x.sample({{"chain", chain_label(c)}, {"chip", num(static_cast<int64_t>(i))}},
                     c.chips[i].hw_errors);
    x.family("basalt_chip_state", "gauge",
             "Verdict of the last chip test, 1 for the chip's state: ok, dead (does not "
             "answer), no_nonce, slow, unknown (not tested yet).");
    // Each chip gets five samples, one per state, of which exactly one is 1; a chain of 100 chips
    // writes 500 lines here. Names are compared instead of characters, so a status character that
    // chip_state_name does not know matches the sample for unknown.
    for (const ChainSnapshot& c : b.chains) {
        for (size_t i = 0; i < c.chips.size(); ++i) {
            const char* current = chip_state_name(c.chips[i].status);
            for (const char s : kChipStates) {
                const char* state = chip_state_name(s);
                x.sample({{"chain", chain_label(c)},
                          {"chip", num(static_cast<int64_t>(i))},
                          {"state", state}},
                         std::strcmp(state, current) == 0);
            }
        }
    }
}

void fan_families(Exposition& x, const BoardSnapshot& b) {
    x.family("basalt_fan_duty_ratio", "gauge", "Duty of the fans' PWM output, 0 to 1.");
    x.sample({}, b.fan_duty_percent / 100.0);
    x.family("basalt_fans", "gauge", "Fans that answered the last fan sample.");
    x.sample({}, static_cast<int64_t>(b.fans.size()));
    x.family("basalt_fan_speed_rpm", "gauge", "Speed of each answering fan.");
    // The label is the id the monitor recorded for the fan, not its place in the list.
    for (const FanSnapshot& f : b.fans) x.sample({{"fan", num(f.id)}}, f.rpm);
}

void pool_families(Exposition& x, const BoardSnapshot& b) {
    x.family("basalt_pool_up", "gauge", "1 while the pool is alive (not idle).");
    for (const PoolSnapshot& p : b.pools)
        x.sample({{"pool", num(p.number)}, {"url", p.url}}, p.alive);
    x.family("basalt_pool_current", "gauge", "1 for the pool the board mines for.");
    for (const PoolSnapshot& p : b.pools)
        x.sample({{"pool", num(p.number)}, {"url", p.url}}, p.current);
    x.family("basalt_pool_shares_total", "counter",
             "Shares by result: accepted and rejected by the pool, stale (dropped before "
             "sending because the job had changed).");
    for (const PoolSnapshot& p : b.pools) {
        x.sample({{"pool", num(p.number)}, {"url", p.url}, {"result", "accepted"}}, p.accepted);
        x.sample({{"pool", num(p.number)}, {"url", p.url}, {"result", "rejected"}}, p.rejected);
        x.sample({{"pool", num(p.number)}, {"url", p.url}, {"result", "stale"}}, p.stale);
    }
    x.family("basalt_pool_share_difficulty_total", "counter",
             "Summed difficulty of the shares, by result.");
    for (const PoolSnapshot& p : b.pools) {
        x.sample({{"pool", num(p.number)}, {"url", p.url}, {"result", "accepted"}},
                 p.diff_accepted);
        x.sample({{"pool", num(p.number)}, {"url", p.url}, {"result", "rejected"}},
                 p.diff_rejected);
        x.sample({{"pool", num(p.number)}, {"url", p.url}, {"result", "stale"}}, p.diff_stale);
    }
    x.family("basalt_pool_difficulty", "gauge", "The pool's current share difficulty.");
    for (const PoolSnapshot& p : b.pools)
        x.sample({{"pool", num(p.number)}, {"url", p.url}}, p.difficulty);
    x.family("basalt_pools_active", "gauge", "1 once a pool has been usable for mining.");
    x.sample({}, b.pools_active);

    const struct {
        const char* name;
        const char* help;
        uint64_t PoolSnapshot::*field;
    } counters[] = {
        {"basalt_pool_connection_failures_total",
         "Connection or login attempts to the pool that failed.", &PoolSnapshot::connect_failures},
        {"basalt_pool_reconnects_total", "Sessions with the pool started after the first.",
         &PoolSnapshot::reconnects},
        {"basalt_pool_switches_total", "Times the board switched to the pool.",
         &PoolSnapshot::switches},
        {"basalt_pool_unanswered_submits_total",
         "Shares submitted to the pool that it did not answer in time.", &PoolSnapshot::unanswered},
    };
    for (const auto& f : counters) {
        x.family(f.name, "counter", f.help);
        for (const PoolSnapshot& p : b.pools) x.sample({{"pool", num(p.number)}}, p.*f.field);
    }
    x.family("basalt_pool_last_accepted_share_timestamp_seconds", "gauge",
             "Unix time of the last share the pool accepted (0: none yet).");
    for (const PoolSnapshot& p : b.pools) x.sample({{"pool", num(p.number)}}, p.last_accepted);

    x.family("basalt_rejected_shares_total", "counter",
             "Rejected shares by the reason the pool gave (the first reasons only: the "
             "history keeps a bounded number of distinct reasons, each cut to a bounded "
             "length).");
    // Two reasons may become one label once cut: their counts add up. The reasons known in
    // advance are there from the start, at 0, so that increase() sees their first reject.
    std::map<std::string, int64_t> reasons;
    for (const char* known : kKnownRejectReasons) reasons[known] = 0;
    for (const RejectSnapshot& r : b.rejects)
        reasons[valid_utf8(r.reason, kRejectReasonLabelBytes)] += r.count;
    for (const auto& [reason, count] : reasons) x.sample({{"reason", reason}}, count);
}

void protection_families(Exposition& x, const BoardSnapshot& b) {
    x.family("basalt_protection_active", "gauge",
             "1 while the chains are considered powered and the protection checks run.");
    x.sample({}, b.protection_active);
    x.family("basalt_powered_off", "gauge",
             "1 once the protection powered the chains off (final until a restart).");
    x.sample({}, b.powered_off);
    x.family("basalt_low_temperature_power_off", "gauge",
             "1 when the power-off was for low temperature alone.");
    x.sample({}, b.low_temp_off);
    x.family("basalt_pools_lost", "gauge", "1 while no pool has been usable for over 60 s.");
    x.sample({}, b.pools_lost);
    x.family("basalt_power_off_info", "gauge", "The last power-off, with its reason.");
    // The reason is carried by the label and the value is a constant 1. While there is no reason,
    // the family consists of its HELP and TYPE lines.
    if (!b.power_off_reason.empty()) x.sample({{"reason", b.power_off_reason}}, 1);

    x.family("basalt_chip_temperature_limit_celsius", "gauge",
             "Chip temperatures the protection acts on: power_off, above which (3 samples in "
             "a row) it powers the board off; warning, from which the fans run at full duty.");
    x.sample({{"kind", "power_off"}}, b.limits.chip_power_off);
    x.sample({{"kind", "warning"}}, b.limits.chip_warning);
    x.family("basalt_board_temperature_limit_celsius", "gauge",
             "Board temperatures the protection acts on: power_off, above which (3 samples in "
             "a row) it powers the board off; low_power_off, below which it does.");
    x.sample({{"kind", "power_off"}}, b.limits.board_power_off);
    x.sample({{"kind", "low_power_off"}}, b.limits.board_low_power_off);
}

void state_families(Exposition& x, const BoardSnapshot& b, const BoardState& state) {
    x.family("basalt_board_state", "gauge",
             "1 for the board's state: starting (every start-up stage), mining, no_pool (start-up "
             "found no pool, or none has been usable for 60 s), powered_off (by the protection).");
    for (const char* name : kBoardStateNames)
        x.sample({{"state", name}}, std::strcmp(name, state.name) == 0);
    x.family("basalt_board_stage_info", "gauge", "The start-up stage the board is in.");
    x.sample({{"stage", start_stage_name(b.stage)}}, 1);
    x.family("basalt_board_state_since_seconds", "gauge", "Unix time the board's state began.");
    x.sample({}, state.since);
    x.family("basalt_board_degraded", "gauge",
             "1 while the board works below its best: a mining chain without a nonce for 2 "
             "minutes, chips not good, a temperature near its power-off limit, or over 2 % of "
             "the shares rejected (the reasons are in /status.json).");
    x.sample({}, !state.degraded.empty());
}

void process_families(Exposition& x, const BoardSnapshot& b) {
    x.family("basalt_build_info", "gauge", "The daemon's version, mined algorithm and build time.");
    x.sample({{"version", b.program_version}, {"algorithm", b.algo}, {"build_time", b.build_time}},
             1);
    x.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch.");
    x.sample({}, b.process_start);
    x.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
    x.sample({}, b.process.cpu_seconds);
    x.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    x.sample({}, b.process.resident_bytes);
    x.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    x.sample({}, b.process.virtual_bytes);
    x.family("process_open_fds", "gauge", "Number of open file descriptors.");
    x.sample({}, b.process.open_fds);
    x.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    x.sample({}, b.process.max_fds);
    x.family("basalt_process_uptime_seconds", "gauge", "Seconds since the process started.");
    x.sample({}, b.process_uptime);
}

}  // namespace

std::string format_metrics(const BoardSnapshot& b, const BoardState& state) {
    Exposition x;
    x.family("basalt_info", "gauge", "The daemon's build, board type and mined algorithm.");
    x.sample({{"algo", b.algo},
              {"unit", b.rate_unit},
              {"version", b.version},
              {"type", b.miner_type},
              {"compile_time", b.compile_time}},
             1);
    x.family("basalt_simulated_test_ticket_bits", "gauge",
             "A simulated board's test ticket: the leading zero bits its chips search to and the "
             "nonce checks need in place of the chips' 32 (0: a real board).");
    x.sample({}, static_cast<int64_t>(b.test_ticket));
    x.family("basalt_simulated_rate_not_measured", "gauge",
             "1 on a simulated board whose chips send known answers only, at no chip's rate "
             "(simulated: not measured): the chain rate and work families then have no sample "
             "(0: the rate is measured, as on a real board).");
    x.sample({}, b.rate_not_measured);
    x.family("basalt_uptime_seconds", "gauge", "Time since the run's statistics started.");
    x.sample({}, b.uptime_seconds);
    x.family("basalt_chains", "gauge", "Chains the daemon drives.");
    x.sample({}, static_cast<int64_t>(b.chains.size()));
    chain_families(x, b);
    chip_families(x, b);
    fan_families(x, b);
    pool_families(x, b);
    protection_families(x, b);
    state_families(x, b, state);
    process_families(x, b);
    return x.take();
}
