#include "api/snapshot.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/stats.h"
#include "backend/runtime.h"
#include "base/helpers.h"
#include "frontend/coins.h"
#include "monitor/board.h"
#include "monitor/fan.h"
#include "monitor/monitor.h"
#include "monitor/protection.h"
#include "monitor/sampling.h"
#include "platform/hal.h"
#include "pool/pool.h"
#include "pool/session.h"
#include "pool/share.h"

namespace {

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
    // The pools count each accepted share for the chain whose chips found it.
    if (rt->device_id >= 0 && rt->device_id < kCountedChains) {
        c.accepted = 0;
        for (int i = 0; i < total_pools && pools; ++i)
            if (pools[i])
                c.accepted += static_cast<int64_t>(
                    pools[i]->chain_accepted[rt->device_id].load(std::memory_order_relaxed));
    }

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
        const int64_t now_ms = monitor_board().now_ms();
        if (st.chip_temp_read_ms > 0) c.chip_temp_age = (now_ms - st.chip_temp_read_ms) / 1000.0;
        if (st.board_temp_read_ms > 0) c.board_temp_age = (now_ms - st.board_temp_read_ms) / 1000.0;
        c.silent = st.silent != 0;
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

void read_fans(BoardSnapshot& b) {
    // The fans are the board's, sampled from the start-up fan check on (not only once the
    // board mines).
    const FanSample fans = last_fan_sample();
    for (int f = 0; f < fans.count && f < kFanSlots; ++f)
        b.fans.push_back({fans.id[f], fans.rpm[f]});
    int duty = 0;
    if (fan_pwm_read(&duty)) b.fan_duty_percent = duty;
}

void read_pools(BoardSnapshot& b) {
    // The pool list is fixed once the options are read, before the web listener starts.
    const struct pool* current = get_current_pool();
    const int64_t now = monotonic_seconds();
    for (int i = 0; i < total_pools && pools; ++i) {
        const struct pool* p = pools[i];
        if (!p) continue;
        PoolSnapshot ps;
        static_cast<PoolShares&>(ps) = pool_lifetime(i);
        ps.number = i;
        ps.url = p->rpc_url ? p->rpc_url : "";
        ps.user = p->rpc_user ? p->rpc_user : "";
        ps.alive = !p->idle.load();
        ps.current = p == current;
        ps.priority = p->prio;
        ps.difficulty = p->pool_diff.load();
        ps.connect_failures = p->connect_failures.load();
        ps.reconnects = p->reconnects.load();
        ps.switches = p->switches_to.load();
        ps.unanswered = p->unanswered_submits.load();
        ps.last_accepted = static_cast<int64_t>(p->last_accepted_time.load());
        const JudgedShares recent = p->recent.within(kRecentShareMinutes, now);
        ps.recent_accepted = recent.accepted;
        ps.recent_rejected = recent.rejected;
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
    b.process_uptime = process_uptime_seconds();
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
    if (all && count > 0) {
        b.test_ticket = all[0]->test_ticket;
        b.rate_not_measured = all[0]->rate_unmeasured;
    }
    read_fans(b);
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
    b.pools_usable_at = prot.pools_usable_at;
    b.limits = {.chip_power_off = kHighChipTemp,
                .chip_warning = kFanFullChipTemp,
                .board_power_off = kHighPcbTemp,
                .board_low_power_off = kLowPcbTemp};
    return b;
}
