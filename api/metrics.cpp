#include "api/metrics.h"

#include <jansson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "api/stats.h"
#include "backend/runtime.h"
#include "frontend/coins.h"
#include "monitor/fan.h"
#include "monitor/monitor.h"
#include "monitor/protection.h"
#include "platform/hal.h"
#include "pool/pool.h"
#include "pool/protocol.h"
#include "pool/session.h"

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
    // the last. Anything else, including bytes of a pool URL, stays as it is.
    void append_escaped(std::string_view text, bool label) {
        for (const char c : text) {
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

void chain_families(Exposition& x, const BoardSnapshot& b) {
    x.family("basalt_chain_hashes_per_second", "gauge",
             "Hash rate of the chain per second in the coin's unit (graphs for grin29 and ae, "
             "solutions for beam): window 5s is the newest sample, 2m the mean of the last 24 "
             "samples, lifetime the mean of all.");
    for (const ChainSnapshot& c : b.chains) {
        const std::string chain = num(c.chain_id);
        x.sample({{"chain", chain}, {"window", "5s"}}, c.rate_5s);
        x.sample({{"chain", chain}, {"window", "2m"}}, c.rate_2min);
        x.sample({{"chain", chain}, {"window", "lifetime"}}, c.rate_lifetime);
    }
    x.family("basalt_chain_theoretical_hashes_per_second", "gauge",
             "Hash rate the chain's chips should reach at their frequency, in the same unit.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", num(c.chain_id)}}, c.theory_rate);

    x.family("basalt_chain_frequency_hertz", "gauge", "Clock frequency of the chain's chips.");
    for (const ChainSnapshot& c : b.chains)
        x.sample({{"chain", num(c.chain_id)}}, static_cast<double>(c.frequency_mhz) * 1e6);

    x.family("basalt_chain_hardware_errors_total", "counter",
             "Results of the chain's chips that failed the check or arrived damaged.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", num(c.chain_id)}}, c.hw_errors);

    x.family("basalt_chain_works_sent_total", "counter", "Work packets sent to the chain.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", num(c.chain_id)}}, c.works_sent);

    x.family("basalt_chain_nonces_total", "counter",
             "Valid nonces of the chain (shares and results below the pool target).");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", num(c.chain_id)}}, c.nonces);

    x.family("basalt_chain_chips", "gauge", "Chips of the chain.");
    for (const ChainSnapshot& c : b.chains)
        x.sample({{"chain", num(c.chain_id)}}, static_cast<int64_t>(c.chips.size()));

    x.family("basalt_chain_chips_good", "gauge", "Chips the last chip test judged good.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", num(c.chain_id)}}, c.chips_good);

    x.family("basalt_chain_temperature_celsius", "gauge",
             "Temperature at each sensor of the chain: kind board is the board next to the "
             "sensor chip, kind chip the chip itself.");
    for (const ChainSnapshot& c : b.chains) {
        for (const SensorSnapshot& s : c.sensors) {
            x.sample({{"chain", num(c.chain_id)}, {"sensor", s.name}, {"kind", "board"}}, s.board);
            x.sample({{"chain", num(c.chain_id)}, {"sensor", s.name}, {"kind", "chip"}}, s.chip);
        }
    }
    x.family("basalt_chain_max_chip_temperature_celsius", "gauge",
             "Highest chip temperature of the chain's last temperature sample.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", num(c.chain_id)}}, c.max_chip_temp);
    x.family("basalt_chain_min_board_temperature_celsius", "gauge",
             "Lowest board temperature of the chain's last temperature sample.");
    for (const ChainSnapshot& c : b.chains) x.sample({{"chain", num(c.chain_id)}}, c.min_pcb_temp);
}

constexpr char kChipStates[] = {'o', '#', 'X', 'x', '?'};

void chip_families(Exposition& x, const BoardSnapshot& b) {
    x.family("basalt_chip_nonces_total", "counter", "Valid nonces of each chip.");
    for (const ChainSnapshot& c : b.chains)
        for (size_t i = 0; i < c.chips.size(); ++i)
            x.sample({{"chain", num(c.chain_id)}, {"chip", num(static_cast<int64_t>(i))}},
                     c.chips[i].nonces);
    x.family("basalt_chip_hardware_errors_total", "counter",
             "Results of each chip that failed the check, repeated or arrived damaged.");
    for (const ChainSnapshot& c : b.chains)
        for (size_t i = 0; i < c.chips.size(); ++i)
            x.sample({{"chain", num(c.chain_id)}, {"chip", num(static_cast<int64_t>(i))}},
                     c.chips[i].hw_errors);
    x.family("basalt_chip_state", "gauge",
             "Verdict of the last chip test, 1 for the chip's state: ok, dead (does not "
             "answer), no_nonce, slow, unknown (not tested yet).");
    for (const ChainSnapshot& c : b.chains) {
        for (size_t i = 0; i < c.chips.size(); ++i) {
            const char* current = chip_state_name(c.chips[i].status);
            for (const char s : kChipStates) {
                const char* state = chip_state_name(s);
                x.sample({{"chain", num(c.chain_id)},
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
}

// JSON numbers cannot be NaN or infinite (a chain's mean before its first sample is 0/0).
json_t* real(double v) { return std::isfinite(v) ? json_real(v) : json_null(); }
json_t* integer(int64_t v) { return json_integer(v); }
json_t* counter(uint64_t v) { return json_integer(static_cast<json_int_t>(v)); }

void set(json_t* obj, const char* key, json_t* value) { json_object_set_new(obj, key, value); }

json_t* chain_json(const ChainSnapshot& c) {
    json_t* o = json_object();
    set(o, "chain", integer(c.chain_id));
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
    set(o, "chip_status", json_stringn(c.chip_status.data(), c.chip_status.size()));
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
    return o;
}

json_t* pool_json(const PoolSnapshot& p) {
    json_t* o = json_object();
    set(o, "pool", integer(p.number));
    set(o, "url", json_stringn(p.url.data(), p.url.size()));
    set(o, "user", json_stringn(p.user.data(), p.user.size()));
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
    return o;
}

}  // namespace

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
    return x.take();
}

std::string format_status_json(const BoardSnapshot& b) {
    json_t* root = json_object();
    set(root, "time", integer(b.now));
    set(root, "algo", json_string(b.algo.c_str()));
    set(root, "unit", json_string(b.rate_unit.c_str()));
    set(root, "version", json_string(b.version.c_str()));
    set(root, "type", json_string(b.miner_type.c_str()));
    set(root, "compile_time", json_string(b.compile_time.c_str()));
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
    set(prot, "reason", json_string(b.power_off_reason.c_str()));
    set(root, "protection", prot);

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

ChainSnapshot read_chain(BackendRuntime* rt) {
    ChainStatus st{};
    read_status_from_monitor(&st, rt);
    ChainSnapshot c;
    c.index = rt->device_id;
    c.chain_id = convert_offset_to_chain_id(rt->device_id);
    c.rate_2min = st.rate_last_2min;
    c.rate_lifetime = st.rate_lifetime;
    c.theory_rate = st.theory_rate;
    c.frequency_mhz = st.frequency ? st.frequency : rt->freq_in_use.load();
    c.hw_errors = st.chain_hw;
    c.works_sent = rt->works_sent.load(std::memory_order_relaxed);
    c.nonces = rt->nonces.load(std::memory_order_relaxed);
    c.chips_good = st.chain_acn;
    c.chip_status = chip_status_text(st.chain_acs);
    c.max_chip_temp = st.max_chip_temp;
    c.min_pcb_temp = st.min_pcb_temp;
    read_sensors(st, c);

    const std::string status = chip_status_chars(c.chip_status);
    const int chips = rt->chip_stats ? rt->chip_num : 0;
    for (int i = 0; i < chips; ++i) {
        const ChipStats& s = rt->chip_stats[i];
        ChipSnapshot chip;
        chip.nonces = s[ChipStat::Share].load() + s[ChipStat::BelowPool].load();
        chip.hw_errors = s[ChipStat::HwError].load() + s[ChipStat::DiffMismatch].load() +
                         s[ChipStat::Repeat].load() + s[ChipStat::CrcError].load();
        chip.status = static_cast<size_t>(i) < status.size() ? status[i] : '?';
        c.chips.push_back(chip);
    }

    c.rate_samples.resize(kRateRing);
    const int n = read_rate_samples(rt->device_id, c.rate_samples.data(), kRateRing);
    c.rate_samples.resize(n > 0 ? n : 0);
    if (!c.rate_samples.empty()) c.rate_5s = c.rate_samples.back();
    return c;
}

void read_fans(BackendRuntime** all, int count, BoardSnapshot& b) {
    // Fans belong to the board: chain 0's record carries them.
    for (int i = 0; i < count; ++i) {
        if (all[i]->device_id != 0) continue;
        ChainStatus st{};
        read_status_from_monitor(&st, all[i]);
        const int n = st.fan_num < kFanSlots ? st.fan_num : kFanSlots;
        for (int f = 0; n > 0 && st.fan_speed && st.fan_id && f < n; ++f)
            b.fans.push_back({monitor_load(st.fan_id[f]), monitor_load(st.fan_speed[f])});
    }
    b.fan_duty_percent = fan_pwm_get();
}

void read_pools(BoardSnapshot& b) {
    const struct pool* current = get_current_pool();
    for (int i = 0; i < total_pools; ++i) {
        const struct pool* p = pools[i];
        PoolSnapshot ps;
        ps.number = i;
        ps.url = p->rpc_url ? p->rpc_url : "";
        ps.user = p->rpc_user ? p->rpc_user : "";
        ps.alive = !p->idle.load();
        ps.current = p == current;
        ps.priority = p->prio;
        ps.accepted = p->accepted.load();
        ps.rejected = p->rejected.load();
        ps.stale = p->stale_shares.load();
        ps.diff_accepted = p->diff_accepted.load();
        ps.diff_rejected = p->diff_rejected.load();
        ps.diff_stale = p->diff_stale.load();
        ps.difficulty = p->pool_diff.load();
        b.pools.push_back(std::move(ps));
    }
    b.pools_active = pools_active.load();
}

}  // namespace

BoardSnapshot take_board_snapshot() {
    BoardSnapshot b;
    b.algo = coin_name(opt_algo);
    const FrontendRuntime* fe = pool_protocol();
    b.rate_unit = fe && fe->hashrate_unit ? fe->hashrate_unit : "";
    b.version = bounded(g_miner_version, sizeof g_miner_version);
    b.miner_type = bounded(g_miner_type, sizeof g_miner_type);
    b.compile_time = bounded(g_miner_compiletime, sizeof g_miner_compiletime);
    b.uptime_seconds = static_cast<double>(get_uptime_seconds() - total_tv_start_sys);
    b.now = static_cast<int64_t>(std::time(nullptr));

    int count = 0;
    BackendRuntime** all = get_all_created_runtime(&count);
    for (int i = 0; i < count; ++i) b.chains.push_back(read_chain(all[i]));
    read_fans(all, count, b);
    read_pools(b);

    ProtectionState prot{};
    read_protection_state(&prot);
    b.protection_active = prot.protection_active;
    b.powered_off = prot.powered_off;
    b.low_temp_off = prot.low_temp_off;
    b.pools_lost = prot.pools_lost;
    b.power_off_reason = bounded(prot.power_off_reason, sizeof prot.power_off_reason);
    return b;
}
