#include "api/snapshot.h"

#include <dirent.h>
#include <jansson.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <utility>

#include "api/stats.h"
#include "backend/runtime.h"
#include "frontend/coins.h"
#include "monitor/fan.h"
#include "monitor/monitor.h"
#include "monitor/protection.h"
#include "monitor/sampling.h"
#include "platform/hal.h"
#include "pool/pool.h"
#include "pool/session.h"
#include "pool/share.h"

namespace {

using Labels = std::initializer_list<std::pair<const char*, std::string>>;

// Builds the text exposition: every family once, its HELP and TYPE lines first, then its
// samples, which the caller writes together.
class Exposition {
public:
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
    void sample(Labels labels, int value) { sample(labels, static_cast<int64_t>(value)); }
    void sample(Labels labels, bool value) { sample(labels, static_cast<int64_t>(value)); }

    std::string take() { return std::move(out_); }

private:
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

std::string chain_label(const ChainSnapshot& c) { return num(chain_number(c)); }

// The length of the well formed UTF-8 sequence at the start of text, or 0.
size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t len;
    unsigned min;
    unsigned cp;
    if ((lead & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(i) & 0x3F);
    }
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    return cp < min || cp > 0x10FFFF || surrogate ? 0 : len;
}

}  // namespace

std::string valid_utf8(std::string_view text, size_t max_bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    while (!text.empty()) {
        const size_t n = utf8_sequence(text);
        const std::string_view piece = n ? text.substr(0, n) : std::string_view(kReplacement, 3);
        if (out.size() + piece.size() > max_bytes) break;
        out += piece;
        text.remove_prefix(n ? n : 1);
    }
    return out;
}

namespace {

void chain_families(Exposition& x, const BoardSnapshot& b) {
    x.family("basalt_chain_hashes_per_second", "gauge",
             "Hash rate of the chain per second in the coin's unit (graphs for grin29 and ae, "
             "solutions for beam): window 5s is the newest sample, 2m the mean of the last 24 "
             "samples, lifetime the mean of all.");
    for (const ChainSnapshot& c : b.chains) {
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
        x.sample({{"chain", chain_label(c)}, {"unit", b.work_unit}}, c.work);

    x.family("basalt_chain_voltage_volts", "gauge",
             "Voltage set on the chain's regulators (0 before the chain was powered).");
    for (const ChainSnapshot& c : b.chains)
        x.sample({{"chain", chain_label(c)}}, c.voltage_mv / 1000.0);
    x.family("basalt_chain_dcdc_enabled", "gauge", "1 while the chain's DC-DC converters are on.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", chain_label(c)}}, c.dcdc_on);
}

constexpr char kChipStates[] = {'o', '#', 'X', 'x', '?'};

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
    // Two reasons may become one label once cut: their counts add up.
    std::map<std::string, int64_t> reasons;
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

void state_families(Exposition& x, const BoardSnapshot& b) {
    const BoardState state = board_state(b);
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
             "1 while the board works below its best: a chain without hash rate, chips not "
             "good, a temperature near its power-off limit, or over 2 % of the shares rejected "
             "(the reasons are in /status.json).");
    x.sample({}, !degraded_reasons(b).empty());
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
    x.sample({}, std::max<int64_t>(b.now - b.process_start, 0));
}

// JSON numbers cannot be NaN or infinite (a chain's mean before its first sample is 0/0).
json_t* real(double v) { return std::isfinite(v) ? json_real(v) : json_null(); }
json_t* integer(int64_t v) { return json_integer(v); }
json_t* counter(uint64_t v) { return json_integer(static_cast<json_int_t>(v)); }

void set(json_t* obj, const char* key, json_t* value) { json_object_set_new(obj, key, value); }

// A JSON string of any text: jansson takes only well formed UTF-8, and a pool's text or a
// host name may be anything.
json_t* text(std::string_view v) {
    const std::string valid = valid_utf8(v);
    return json_stringn(valid.data(), valid.size());
}

json_t* chain_json(const ChainSnapshot& c) {
    json_t* o = json_object();
    set(o, "chain", integer(chain_number(c)));
    set(o, "chain_id", integer(c.chain_id));
    set(o, "index", integer(c.index));
    set(o, "rate_5s", real(c.rate_5s));
    set(o, "rate_2m", real(c.rate_2min));
    set(o, "rate_lifetime", real(c.rate_lifetime));
    set(o, "rate_theory", real(c.theory_rate));
    set(o, "frequency_mhz", integer(c.frequency_mhz));
    set(o, "hw_errors", counter(c.hw_errors));
    set(o, "works_sent", counter(c.works_sent));
    set(o, "nonces", counter(c.nonces));
    set(o, "chips_good", integer(c.chips_good));
    set(o, "chip_status", text(c.chip_status));
    set(o, "max_chip_temp", integer(c.max_chip_temp));
    set(o, "min_pcb_temp", integer(c.min_pcb_temp));
    json_t* sensors = json_array();
    for (const SensorSnapshot& s : c.sensors) {
        json_t* so = json_object();
        set(so, "name", json_string(s.name.c_str()));
        set(so, "board", integer(s.board));
        set(so, "chip", integer(s.chip));
        json_array_append_new(sensors, so);
    }
    set(o, "sensors", sensors);
    json_t* chips = json_array();
    for (const ChipSnapshot& chip : c.chips) {
        json_t* co = json_object();
        const char status[2] = {chip.status, '\0'};
        set(co, "status", json_string(status));
        set(co, "nonces", counter(chip.nonces));
        set(co, "hw_errors", counter(chip.hw_errors));
        json_array_append_new(chips, co);
    }
    set(o, "chips", chips);
    json_t* samples = json_array();
    for (const float s : c.rate_samples) json_array_append_new(samples, real(s));
    set(o, "samples", samples);
    set(o, "voltage_mv", integer(c.voltage_mv));
    set(o, "dcdc_on", json_boolean(c.dcdc_on));
    set(o, "accepted", c.accepted >= 0 ? integer(c.accepted) : json_null());
    set(o, "work", real(c.work));
    json_t* kinds = json_object();
    for (int k = 0; k < kHwErrorKinds; ++k)
        set(kinds, hw_error_kind_name(HwErrorKind(k)), counter(c.hw_by_kind[k]));
    set(o, "hw_errors_by_kind", kinds);
    return o;
}

json_t* pool_json(const PoolSnapshot& p) {
    json_t* o = json_object();
    set(o, "pool", integer(p.number));
    set(o, "url", text(p.url));
    set(o, "user", text(p.user));
    set(o, "alive", json_boolean(p.alive));
    set(o, "current", json_boolean(p.current));
    set(o, "priority", integer(p.priority));
    set(o, "accepted", integer(p.accepted));
    set(o, "rejected", integer(p.rejected));
    set(o, "stale", integer(p.stale));
    set(o, "diff_accepted", real(p.diff_accepted));
    set(o, "diff_rejected", real(p.diff_rejected));
    set(o, "diff_stale", real(p.diff_stale));
    set(o, "difficulty", real(p.difficulty));
    set(o, "last_share", integer(p.last_accepted));
    set(o, "connect_failures", counter(p.connect_failures));
    set(o, "reconnects", counter(p.reconnects));
    set(o, "switches", counter(p.switches));
    set(o, "unanswered", counter(p.unanswered));
    return o;
}

}  // namespace

int chain_number(const ChainSnapshot& chain) { return chain.index + 1; }

const char* hw_error_kind_name(HwErrorKind kind) {
    switch (kind) {
        case HwErrorKind::crc:
            return "crc";
        case HwErrorKind::below_target:
            return "below_target";
        case HwErrorKind::repeat:
            return "repeat";
        case HwErrorKind::difficulty_mismatch:
            return "difficulty_mismatch";
    }
    return "unknown";
}

BoardState board_state(const BoardSnapshot& b) {
    BoardState s;
    const bool pool_usable =
        b.pools_active &&
        std::any_of(b.pools.begin(), b.pools.end(), [](const PoolSnapshot& p) { return p.alive; });
    if (b.powered_off) {
        s.name = "powered_off";
        s.since = b.powered_off_at ? b.powered_off_at : b.stage_since;
        s.reason = b.power_off_reason;
    } else if (b.stage == StartStage::no_pool) {
        s.name = "no_pool";
        s.since = b.stage_since;
    } else if (b.pools_lost) {
        s.name = "no_pool";
        s.since = b.pools_lost_since ? b.pools_lost_since : b.stage_since;
    } else if (b.stage == StartStage::mining && pool_usable) {
        s.name = "mining";
        s.since = b.stage_since;
    } else {
        s.name = "starting";
        s.since = b.stage_since;
    }
    return s;
}

namespace {

// A temperature this close to its power-off limit makes the board degraded.
constexpr int kNearLimitDegrees = 5;
// More rejected shares than this share of all makes the board degraded.
constexpr double kRejectRatioLimit = 0.02;

// A chain is without hash rate when its samples of the last two minutes are all empty: a
// chain with few chips, or a simulated one, often has an empty five-second sample.
constexpr size_t kNoRateSamples = 24;

bool no_rate_for_a_while(const std::vector<float>& samples) {
    return samples.size() >= kNoRateSamples &&
           std::all_of(samples.end() - kNoRateSamples, samples.end(),
                       [](float s) { return s <= 0; });
}

template <typename... Args>
std::string text_of(const char* format, Args... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

}  // namespace

std::vector<std::string> degraded_reasons(const BoardSnapshot& b) {
    std::vector<std::string> why;
    const bool mining = std::strcmp(board_state(b).name, "mining") == 0;
    for (const ChainSnapshot& c : b.chains) {
        if (mining && no_rate_for_a_while(c.rate_samples))
            why.push_back(text_of("chain %d: no hash rate for 2 minutes", chain_number(c)));
        const std::string chips = chip_status_chars(c.chip_status);
        const auto bad = std::count_if(chips.begin(), chips.end(), [](char s) { return s != 'o'; });
        if (bad > 0)
            why.push_back(text_of("chain %d: %d of %d chips not good", chain_number(c),
                                  static_cast<int>(bad), static_cast<int>(chips.size())));
        const int chip_limit = b.limits.chip_power_off;
        if (chip_limit > 0 && c.max_chip_temp >= chip_limit - kNearLimitDegrees)
            why.push_back(text_of("chain %d: chip temperature %d °C, power-off above %d °C",
                                  chain_number(c), c.max_chip_temp, chip_limit));
        int board_max = 0;
        for (const SensorSnapshot& sensor : c.sensors)
            board_max = std::max(board_max, sensor.board);
        const int board_limit = b.limits.board_power_off;
        if (board_limit > 0 && board_max >= board_limit - kNearLimitDegrees)
            why.push_back(text_of("chain %d: board temperature %d °C, power-off above %d °C",
                                  chain_number(c), board_max, board_limit));
    }
    int64_t accepted = 0, rejected = 0;
    for (const PoolSnapshot& p : b.pools) {
        accepted += p.accepted;
        rejected += p.rejected;
    }
    const int64_t shares = accepted + rejected;
    if (shares > 0 &&
        static_cast<double>(rejected) > kRejectRatioLimit * static_cast<double>(shares))
        why.push_back(text_of("%.1f %% of the shares rejected (%lld of %lld)",
                              100.0 * static_cast<double>(rejected) / static_cast<double>(shares),
                              static_cast<long long>(rejected), static_cast<long long>(shares)));
    return why;
}

std::string chip_status_chars(const std::string& text) {
    std::string chips;
    for (const char c : text)
        if (c != ' ') chips += c;
    return chips == "?" ? std::string() : chips;
}

const char* chip_state_name(char status) {
    switch (status) {
        case 'o':
            return "ok";
        case '#':
            return "dead";
        case 'X':
            return "no_nonce";
        case 'x':
            return "slow";
        default:
            return "unknown";
    }
}

std::string format_metrics(const BoardSnapshot& b) {
    Exposition x;
    x.family("basalt_info", "gauge", "The daemon's build, board type and mined algorithm.");
    x.sample({{"algo", b.algo},
              {"unit", b.rate_unit},
              {"version", b.version},
              {"type", b.miner_type},
              {"compile_time", b.compile_time}},
             1);
    x.family("basalt_uptime_seconds", "gauge", "Time since the run's statistics started.");
    x.sample({}, b.uptime_seconds);
    x.family("basalt_chains", "gauge", "Chains the daemon drives.");
    x.sample({}, static_cast<int64_t>(b.chains.size()));
    chain_families(x, b);
    chip_families(x, b);
    fan_families(x, b);
    pool_families(x, b);
    protection_families(x, b);
    state_families(x, b);
    process_families(x, b);
    return x.take();
}

std::string format_status_json(const BoardSnapshot& b) {
    json_t* root = json_object();
    set(root, "time", integer(b.now));
    set(root, "algo", json_string(b.algo.c_str()));
    set(root, "unit", json_string(b.rate_unit.c_str()));
    set(root, "version", text(b.version));
    set(root, "type", text(b.miner_type));
    set(root, "compile_time", text(b.compile_time));
    set(root, "uptime", real(b.uptime_seconds));
    set(root, "sample_seconds", integer(5));
    json_t* chains = json_array();
    for (const ChainSnapshot& c : b.chains) json_array_append_new(chains, chain_json(c));
    set(root, "chains", chains);
    json_t* fans = json_object();
    set(fans, "duty", integer(b.fan_duty_percent));
    json_t* speeds = json_array();
    for (const FanSnapshot& f : b.fans) {
        json_t* fo = json_object();
        set(fo, "id", integer(f.id));
        set(fo, "rpm", integer(f.rpm));
        json_array_append_new(speeds, fo);
    }
    set(fans, "speeds", speeds);
    set(root, "fans", fans);
    json_t* pools = json_array();
    for (const PoolSnapshot& p : b.pools) json_array_append_new(pools, pool_json(p));
    set(root, "pools", pools);
    set(root, "pools_active", json_boolean(b.pools_active));
    json_t* prot = json_object();
    set(prot, "active", json_boolean(b.protection_active));
    set(prot, "powered_off", json_boolean(b.powered_off));
    set(prot, "low_temp_off", json_boolean(b.low_temp_off));
    set(prot, "pools_lost", json_boolean(b.pools_lost));
    set(prot, "reason", text(b.power_off_reason));
    set(root, "protection", prot);

    set(root, "host", text(b.host));
    set(root, "process_start", integer(b.process_start));
    set(root, "process_uptime", integer(std::max<int64_t>(b.now - b.process_start, 0)));
    set(root, "work_unit", json_string(b.work_unit.c_str()));
    set(root, "program_version", text(b.program_version));
    set(root, "build_time", text(b.build_time));
    const BoardState state = board_state(b);
    json_t* st = json_object();
    set(st, "name", json_string(state.name));
    set(st, "stage", json_string(start_stage_name(b.stage)));
    set(st, "since", integer(state.since));
    set(st, "reason", text(state.reason));
    json_t* degraded = json_array();
    for (const std::string& why : degraded_reasons(b)) json_array_append_new(degraded, text(why));
    set(st, "degraded", degraded);
    set(root, "state", st);
    json_t* limits = json_object();
    set(limits, "chip_temp_power_off", integer(b.limits.chip_power_off));
    set(limits, "chip_temp_warning", integer(b.limits.chip_warning));
    set(limits, "board_temp_power_off", integer(b.limits.board_power_off));
    set(limits, "board_temp_low_power_off", integer(b.limits.board_low_power_off));
    // A fan fault is a speed below the fan's share of the duty, not one fixed speed.
    set(limits, "fan_min_rpm", json_null());
    set(root, "limits", limits);
    double theory = 0;
    for (const ChainSnapshot& c : b.chains) theory += c.theory_rate;
    set(root, "rate_theory", real(theory));
    json_t* rejects = json_array();
    for (const RejectSnapshot& r : b.rejects) {
        json_t* ro = json_object();
        set(ro, "reason", text(r.reason));
        set(ro, "count", integer(r.count));
        json_array_append_new(rejects, ro);
    }
    set(root, "rejects", rejects);

    char* text = json_dumps(root, JSON_COMPACT);
    json_decref(root);
    std::string out = text ? text : "{}";
    std::free(text);
    return out;
}

namespace {

// A text the daemon keeps in a fixed buffer, copied up to its NUL or its size.
std::string bounded(const char* text, size_t size) {
    return text ? std::string(text, strnlen(text, size)) : std::string();
}

// A chip status text of the monitor, copied up to its NUL or its size while the monitor
// may be writing it.
std::string chip_status_text(const char* text) {
    char copy[kChipStatusText] = {};
    if (text) monitor_read_text(text, copy, sizeof copy);
    return copy;
}

void read_sensors(const ChainStatus& st, ChainSnapshot& c) {
    const auto add = [&](const char* side, const int* pcb, const int* chip, int count) {
        if (!pcb || !chip) return;
        if (count > kSensorSlots) count = kSensorSlots;
        for (int i = 0; i < count; ++i)
            c.sensors.push_back({std::string(side) + std::to_string(i), monitor_load(pcb[i]),
                                 monitor_load(chip[i])});
    };
    add("in", st.temp_in_pcb, st.temp_in_chip, st.temp_in_num);
    add("out", st.temp_out_pcb, st.temp_out_chip, st.temp_out_num);
}

// The unit of the chains' rates: graphs ("g") for the coins whose chips report cycles
// (the monitor weighs their nonces as graphs), the row's unit for the others.
const char* rate_unit_of(const Coin* coin) {
    if (!coin) return "";
    return coin->reports_cycles ? "g" : coin->rate_unit;
}

const char* work_unit_of(const Coin* coin) {
    if (!coin) return "";
    if (coin->reports_cycles) return "graphs";
    return std::strcmp(coin->rate_unit, "Sol") == 0 ? "solutions" : "hashes";
}

// What one verified nonce stands for, as the monitor weighs it for the rate.
double nonce_work(const BackendRuntime* rt, const Coin* coin) {
    const int weight = rt->nonce_weight.load();
    return coin && coin->reports_cycles ? weight : std::ldexp(1.0, weight);
}

// What start-up has built of a chain so far, and so what may be read of it.
struct Readable {
    bool records;  // the monitor's records and rate samples
    bool tables;   // the chip tables (made by the chain's set-up; freed only when start-up
                   // finds no pool, which never follows the mining stage)
};

ChainSnapshot read_chain(BackendRuntime* rt, const Coin* coin, Readable can) {
    ChainSnapshot c;
    c.index = rt->device_id;
    c.chain_id = convert_offset_to_chain_id(rt->device_id);
    c.frequency_mhz = rt->freq_in_use.load();
    c.works_sent = rt->works_sent.load(std::memory_order_relaxed);
    c.nonces = rt->nonces.load(std::memory_order_relaxed);
    c.work = static_cast<double>(c.nonces) * nonce_work(rt, coin);
    const ChainPower power = chain_power_hal(rt->device_id);
    c.voltage_mv = power.millivolts;
    c.dcdc_on = power.dcdc_on;
    c.chip_status = "?";

    if (can.records) {
        ChainStatus st{};
        read_status_from_monitor(&st, rt);
        c.rate_2min = st.rate_last_2min;
        c.rate_lifetime = st.rate_lifetime;
        c.theory_rate = st.theory_rate;
        if (st.frequency) c.frequency_mhz = st.frequency;
        c.hw_errors = st.chain_hw;
        c.chips_good = st.chain_acn;
        c.chip_status = chip_status_text(st.chain_acs);
        c.max_chip_temp = st.max_chip_temp;
        c.min_pcb_temp = st.min_pcb_temp;
        read_sensors(st, c);
        c.rate_samples.resize(kRateRing);
        const int n = read_rate_samples(rt->device_id, c.rate_samples.data(), kRateRing);
        c.rate_samples.resize(n > 0 ? n : 0);
        if (!c.rate_samples.empty()) c.rate_5s = c.rate_samples.back();
    }

    const std::string status = chip_status_chars(c.chip_status);
    const bool tables = can.tables && rt->inited.load() && rt->chip_stats;
    for (int i = 0; i < rt->chip_num; ++i) {
        ChipSnapshot chip;
        chip.status = static_cast<size_t>(i) < status.size() ? status[i] : '?';
        if (tables) {
            const ChipStats& s = rt->chip_stats[i];
            const uint64_t kinds[kHwErrorKinds] = {
                s[ChipStat::CrcError].load(), s[ChipStat::HwError].load(),
                s[ChipStat::Repeat].load(), s[ChipStat::DiffMismatch].load()};
            chip.nonces = s[ChipStat::Share].load() + s[ChipStat::BelowPool].load();
            for (int k = 0; k < kHwErrorKinds; ++k) {
                chip.hw_errors += kinds[k];
                c.hw_by_kind[k] += kinds[k];
            }
        }
        c.chips.push_back(chip);
    }
    return c;
}

void read_fans(BackendRuntime** all, int count, bool records, BoardSnapshot& b) {
    // Fans belong to the board: chain 0's record carries them.
    for (int i = 0; records && i < count; ++i) {
        if (all[i]->device_id != 0) continue;
        ChainStatus st{};
        read_status_from_monitor(&st, all[i]);
        const int n = st.fan_num < kFanSlots ? st.fan_num : kFanSlots;
        for (int f = 0; n > 0 && st.fan_speed && st.fan_id && f < n; ++f)
            b.fans.push_back({monitor_load(st.fan_id[f]), monitor_load(st.fan_speed[f])});
    }
    int duty = 0;
    if (fan_pwm_read(&duty)) b.fan_duty_percent = duty;
}

void read_pools(BoardSnapshot& b) {
    // The pool list is fixed once the options are read, before the web listener starts.
    const struct pool* current = get_current_pool();
    for (int i = 0; i < total_pools && pools; ++i) {
        const struct pool* p = pools[i];
        if (!p) continue;
        const PoolLifetime life = pool_lifetime(i);
        PoolSnapshot ps;
        ps.number = i;
        ps.url = p->rpc_url ? p->rpc_url : "";
        ps.user = p->rpc_user ? p->rpc_user : "";
        ps.alive = !p->idle.load();
        ps.current = p == current;
        ps.priority = p->prio;
        ps.accepted = life.accepted;
        ps.rejected = life.rejected;
        ps.stale = life.stale;
        ps.diff_accepted = life.diff_accepted;
        ps.diff_rejected = life.diff_rejected;
        ps.diff_stale = life.diff_stale;
        ps.difficulty = p->pool_diff.load();
        ps.connect_failures = p->connect_failures.load();
        ps.reconnects = p->reconnects.load();
        ps.switches = p->switches_to.load();
        ps.unanswered = p->unanswered_submits.load();
        ps.last_accepted = static_cast<int64_t>(p->last_accepted_time.load());
        b.pools.push_back(std::move(ps));
    }
    b.pools_active = pools_active.load();
}

// "Dec 16 2026" and "06:30:00", as the compiler writes them, in ISO 8601.
std::string build_time_iso() {
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;
    const char* month = std::strstr(kMonths, std::string(date, 3).c_str());
    const int m = month ? static_cast<int>(month - kMonths) / 3 + 1 : 0;
    char out[32];
    std::snprintf(out, sizeof out, "%.4s-%02d-%02dT%s", date + 7, m, std::atoi(date + 4), __TIME__);
    return out;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

ProcessSnapshot read_process() {
    ProcessSnapshot ps;
    if (FILE* f = std::fopen("/proc/self/stat", "r")) {
        char buf[1024] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // The command name (field 2) may hold blanks and parentheses: the fields after it
        // start past the last ')'. Field 3 is the state; 14 and 15 utime and stime.
        if (const char* rest = std::strrchr(buf, ')')) {
            unsigned long long utime = 0, stime = 0;
            if (std::sscanf(rest + 1, " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu",
                            &utime, &stime) == 2) {
                const long ticks = sysconf(_SC_CLK_TCK);
                if (ticks > 0) ps.cpu_seconds = static_cast<double>(utime + stime) / ticks;
            }
        }
    }
    // The memory sizes in pages: the whole address space, then the resident part.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long long size = 0, resident = 0;
        const long page = sysconf(_SC_PAGESIZE);
        if (std::fscanf(f, "%llu %llu", &size, &resident) == 2 && page > 0) {
            ps.virtual_bytes = size * static_cast<uint64_t>(page);
            ps.resident_bytes = resident * static_cast<uint64_t>(page);
        }
        std::fclose(f);
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        int64_t entries = 0;
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++entries;
        closedir(d);
        ps.open_fds = entries > 0 ? entries - 1 : 0;  // less the one reading the list
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        ps.max_fds = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(limit.rlim_cur);
    return ps;
}

}  // namespace

BoardSnapshot take_board_snapshot() {
    BoardSnapshot b;
    const Coin* coin = coin_for(opt_algo);
    b.algo = coin_name(opt_algo);
    b.rate_unit = rate_unit_of(coin);
    b.work_unit = work_unit_of(coin);
    b.program_version = program_version();
    b.build_time = build_time_iso();
    b.host = host_name();
    b.process = read_process();
    b.process_start = process_start_time();
    b.stage = start_stage();
    b.stage_since = start_stage_since();
    b.now = static_cast<int64_t>(std::time(nullptr));
    // Start-up writes the version texts once it has found the chains, before their set-up.
    if (b.stage >= StartStage::chips) {
        b.version = bounded(g_miner_version, sizeof g_miner_version);
        b.miner_type = bounded(g_miner_type, sizeof g_miner_type);
        b.compile_time = bounded(g_miner_compiletime, sizeof g_miner_compiletime);
    }

    const Readable can = {.records = monitor_records_ready(),
                          .tables = b.stage == StartStage::mining};
    // The run's time base starts with the monitor.
    if (can.records)
        b.uptime_seconds = static_cast<double>(get_uptime_seconds() - total_tv_start_sys);
    int count = 0;
    BackendRuntime** all = get_all_created_runtime(&count);
    for (int i = 0; all && i < count; ++i) b.chains.push_back(read_chain(all[i], coin, can));
    read_fans(all, count, can.records, b);
    read_pools(b);
    for (const auto& [reason, times] : reject_reason_history())
        b.rejects.push_back({reason, times});

    ProtectionState prot{};
    read_protection_state(&prot);
    b.protection_active = prot.protection_active;
    b.powered_off = prot.powered_off;
    b.low_temp_off = prot.low_temp_off;
    b.pools_lost = prot.pools_lost;
    b.power_off_reason = bounded(prot.power_off_reason, sizeof prot.power_off_reason);
    b.powered_off_at = prot.powered_off_at;
    b.pools_lost_since = prot.pools_lost_since;
    b.limits = {.chip_power_off = kHighChipTemp,
                .chip_warning = kFanFullChipTemp,
                .board_power_off = kHighPcbTemp,
                .board_low_power_off = kLowPcbTemp};
    return b;
}
