// The API's vocabulary: the command table, the status codes, and the reply sections each
// command builds from the pools, the share counters and the monitor's records.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/stats.h"
#include "backend/runtime.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/option_values.h"
#include "frontend/coins.h"
#include "frontend/runtime.h"
#include "monitor/monitor.h"
#include "platform/hal.h"
#include "pool/pool.h"
#include "pool/session.h"
#include "pool/share.h"

namespace {

// BASALT_VERSION is the version of project() in the top CMakeLists.txt.
constexpr const char* kProgramVersion = BASALT_VERSION;
constexpr const char* kBuildId = "basalt";  // six characters
constexpr const char* kBuildState = "clean";
// Sent as the "API" field of the version reply. The protocol version is separate from the program
// version, which has its own field.
constexpr const char* kApiVersion = "3.1";
constexpr const char* kStatsVersion = "2.6";
// add_stats_head appends the record number to this, so the ID field reads "fpga0".
constexpr const char* kStatsId = "fpga";
// This value and the next four are only reported, by minerconfig and add_stats_head. Changing one
// changes the reply and not how the program runs.
constexpr int kLogInterval = 5;
constexpr bool kFailOnly = false;
constexpr int kQueue = 1;
constexpr int kExpiry = 120;
constexpr int kWorkMode = 2;
constexpr int kNoncenumText = 1024;
constexpr int kHashrateText = 512;
// Seed of the maximum searches over temperatures. A reading has to be above -100 to replace it,
// and a board without sensors shows -100 in its temp fields.
constexpr int kTempStart = -100;
constexpr double kGiga = 1e-9;

// The LCD record's rolling rate: nothing keeps one, so it reads 0.
constexpr double kDisplayedRolling = 0;

// Values of the coin command, fixed after load.
constexpr double kCurrentDiff = 18446744073709551616.0;  // 2^64

// The coin's row scales the reported rates; a value outside the table reports giga units.
double rate_scale() {
    const Coin* coin = coin_for(opt_algo);
    return coin ? coin->api_rate_scale : kGiga;
}

// Falls back to empty text when there is no frontend or it has no unit, so callers can pass the
// result on without a null check. The text is not copied: it stays the frontend's.
const char* rate_unit() {
    const FrontendRuntime* fe = frontend_runtime_instance();
    return fe && fe->hashrate_unit ? fe->hashrate_unit : "";
}

// format_hashrate is passed no size, so kHashrateText has to cover the longest text it can write.
// Returning a std::string lets callers use the result after the local buffer is gone.
std::string hashrate_text(double rate, const char* unit) {
    char buf[kHashrateText];
    format_hashrate(buf, unit, rate);
    return buf;
}

// Reads the run's clock for a report: the end of the time base and the seconds since its
// start.
double elapsed_seconds() {
    // This stores into the shared clock before subtracting, so asking for the elapsed time has a
    // side effect: lcddata works from the stored end and does not refresh it. With a start of 1800
    // and an end of 5400 the result is 3600.
    total_tv_end_sys = get_uptime_seconds();
    return static_cast<double>(total_tv_end_sys - total_tv_start_sys);
}

// Copies the pointers, not the runtimes, so the counters read through them are live. The order is
// kept because callers derive field names from the position. A null array or a negative count
// gives an empty list, and the board loops then add nothing.
std::vector<BackendRuntime*> runtimes() {
    int count = 0;
    BackendRuntime** all = get_all_created_runtime(&count);
    if (!all || count < 0) return {};
    return std::vector<BackendRuntime*>(all, all + count);
}

// Bounds a count taken from a status record before it is used as a loop limit over a fixed number
// of slots. With max 8, -1 gives 0, 5 stays 5 and 9 gives 8.
int clamp_count(int n, int max) { return n < 0 ? 0 : (n > max ? max : n); }

// The rate fields shared by summary, stats and estats.
void add_rates(ApiData* root, const SystemStatus& ss, const char* unit) {
    const double scale = rate_scale();
    const double rt = static_cast<double>(ss.rate_last_2min);
    const double av = static_cast<double>(ss.rate_lifetime);
    const double theory = ss.theory_rate;
    // v is reused for three fields and the record outlives this function, so each value must be
    // copied. Without the copy all three fields would point at one dead local. With the giga
    // scale, a rate of 5e12 is reported as 5000.
    double v = rt * scale;
    api_add_mhs(root, "GHS 5s", &v, true);
    v = av * scale;
    api_add_mhs(root, "GHS av", &v, true);
    v = theory * scale;
    api_add_mhs(root, "GHS theory", &v, true);
    // The text fields take the unscaled rates, since format_hashrate gets the unit itself. The
    // temporary string dies at the end of the statement, which is why the copy flag is set.
    api_add_string(root, "RT HASHRATE", hashrate_text(rt, unit).c_str(), true);
    api_add_string(root, "AV HASHRATE", hashrate_text(av, unit).c_str(), true);
    api_add_string(root, "THEORY HASHRATE", hashrate_text(theory, unit).c_str(), true);
}

// ---- commands -------------------------------------------------------------------------

void add_version_fields(ApiData* root) {
    api_add_string(root, "Miner", g_miner_version, false);
    api_add_string(root, "CompileTime", g_miner_compiletime, false);
    api_add_string(root, "Type", g_miner_type, false);
}

// The handlers here share one pattern: status first, then the section opening, then the records,
// since each step appends to the same reply. Parameters left unnamed are those a handler does not
// use; they remain because the command table needs one signature.
void apiversion(IoData* io, int, const char*, bool isjson, char) {
    api_message(io, MSG_VERSION, 0, nullptr, isjson);
    api_open_section(io, "VERSION", isjson, true);
    char version[64];
    // Joins the three parts with a dot and an underscore: a project version of 1.2.0 would read
    // "1.2.0.basalt_clean". The buffer holds 63 characters, and anything longer is cut.
    std::snprintf(version, sizeof version, "%s.%s_%s", kProgramVersion, kBuildId, kBuildState);
    ApiData root;
    api_add_string(&root, "Gneiss", version, true);
    api_add_const(&root, "API", kApiVersion, false);
    add_version_fields(&root);
    print_data(io, &root, isjson, false);
}

void minerconfig(IoData* io, int, const char*, bool isjson, char) {
    api_message(io, MSG_MINECONFIG, 0, nullptr, isjson);
    api_open_section(io, "CONFIG", isjson, true);
    const int zero = 0;
    // Keeps the index inside the five entries used from the strategies table. A value such as -1
    // or 7 is reported as strategy 0. A strategy added to that table needs this bound raised as
    // well.
    const int strategy = pool_strategy >= 0 && pool_strategy < 5 ? pool_strategy : 0;
    ApiData root;
    api_add_int(&root, "ASC Count", &zero, true);
    api_add_int(&root, "PGA Count", &zero, true);
    api_add_int(&root, "Pool Count", &total_pools, true);
    api_add_const(&root, "Strategy", strategies[strategy], false);
    api_add_int(&root, "Log Interval", &kLogInterval, true);
    api_add_const(&root, "Device Code", "", false);
    api_add_const(&root, "OS", "Linux", false);
    api_add_bool(&root, "Failover-Only", &kFailOnly, true);
    api_add_int(&root, "ScanTime", &opt_scantime, true);
    api_add_int(&root, "Queue", &kQueue, true);
    api_add_int(&root, "Expiry", &kExpiry, true);
    api_add_const(&root, "Hotplug", "None", false);
    print_data(io, &root, isjson, false);
}

// Serves both "devs" and "edevs". The status is an error row of the code table and no data section
// follows, in JSON or in plain text.
void devstatus(IoData* io, int, const char*, bool isjson, char) {
    api_message(io, MSG_NODEVS, 0, nullptr, isjson);
}

// Writes the time since the last share, not a clock time. A span of 3725 seconds gives "1:02:05",
// and 90000 gives "25:00:00" because hours are not folded into days. A pool with no share yet
// gives "0".
void last_share_text(const struct pool* p, char* buf, std::size_t size) {
    const time_t last = p->last_share_time.load();
    if (!last) {
        std::snprintf(buf, size, "0");
        return;
    }
    long span = static_cast<long>(time(nullptr) - last);
    // The wall clock can be set back after a share was stamped. The clamp then shows "0:00:00"
    // instead of negative parts.
    if (span < 0) span = 0;
    std::snprintf(buf, size, "%d:%02d:%02d", static_cast<int>(span / 3600),
                  static_cast<int>(span % 3600 / 60), static_cast<int>(span % 60));
}

void poolstatus(IoData* io, int, const char*, bool isjson, char) {
    // Without pools the reply is the error status alone. Returning here keeps an empty section
    // from being opened.
    if (total_pools == 0) {
        api_message(io, MSG_NOPOOL, 0, nullptr, isjson);
        return;
    }
    api_message(io, MSG_POOL, 0, nullptr, isjson);
    // No plain prefix is asked for, because each record already starts with its own "POOL" field.
    api_open_section(io, "POOLS", isjson, false);
    for (int i = 0; i < total_pools; ++i) {
        const struct pool* p = pools[i];
        // An empty slot is passed over without renumbering: "POOL" is the slot index, so the pools
        // after a gap keep their numbers.
        if (!p) continue;
        char last_share[64];
        last_share_text(p, last_share, sizeof last_share);
        char diff[kHashrateText];
        // Sent as text with four decimals, padded on the left to eight characters: 1.5 becomes "
        // 1.5000". The buffer has room for the largest double, which needs 309 digits before the
        // point.
        std::snprintf(diff, sizeof diff, "%8.4f", p->pool_diff.load());
        // The counters are atomics that other threads may change, so each is loaded once into a
        // plain local of the type its adder expects. The loads are separate, so the figures are
        // not one consistent snapshot.
        const unsigned getworks = static_cast<unsigned>(p->getwork_requested.load());
        const int64_t accepted = p->accepted.load();
        const int64_t rejected = p->rejected.load();
        const unsigned discarded = static_cast<unsigned>(p->discarded.load());
        const unsigned stale = static_cast<unsigned>(p->stale_shares.load());
        const unsigned getfail = static_cast<unsigned>(p->getfail_occasions.load());
        const unsigned remotefail = static_cast<unsigned>(p->remotefail_occasions.load());
        const int64_t diff1 = p->diff1.load();
        const double diff_accepted = p->diff_accepted.load();
        const double diff_rejected = p->diff_rejected.load();
        const double diff_stale = p->diff_stale.load();
        const double last_diff = p->last_share_diff.load();
        ApiData root;
        api_add_int(&root, "POOL", &i, true);
        api_add_escape(&root, "URL", p->rpc_url, true);
        api_add_string(&root, "Status", p->idle.load() ? "Dead" : "Alive", false);
        api_add_int(&root, "Priority", &p->prio, true);
        api_add_int(&root, "Quota", &p->quota, true);
        // A null value is turned into the constant text "(null)" by the adder, so the field is
        // still present for clients that look for it.
        api_add_const(&root, "Long Poll", nullptr, false);
        api_add_uint(&root, "Getworks", &getworks, true);
        api_add_int64(&root, "Accepted", &accepted, true);
        api_add_int64(&root, "Rejected", &rejected, true);
        api_add_uint(&root, "Discarded", &discarded, true);
        api_add_uint(&root, "Stale", &stale, true);
        api_add_uint(&root, "Get Failures", &getfail, true);
        api_add_uint(&root, "Remote Failures", &remotefail, true);
        api_add_escape(&root, "User", p->rpc_user, true);
        api_add_string(&root, "Last Share Time", last_share, true);
        api_add_string(&root, "Diff", diff, true);
        api_add_int64(&root, "Diff1 Shares", &diff1, true);
        api_add_const(&root, "Proxy Type", "", false);
        api_add_const(&root, "Proxy", "", false);
        api_add_diff(&root, "Difficulty Accepted", &diff_accepted, true);
        api_add_diff(&root, "Difficulty Rejected", &diff_rejected, true);
        api_add_diff(&root, "Difficulty Stale", &diff_stale, true);
        api_add_diff(&root, "Last Share Difficulty", &last_diff, true);
        // In JSON the records after the first need a comma between array elements. Plain text
        // never asks for one here.
        print_data(io, &root, isjson, isjson && i > 0);
    }
}

// Returns a fraction and not a figure out of 100: 2 of 200 gives 0.01. An empty total gives 0,
// which keeps NaN out of the reply before any share has been counted.
double ratio(double part, double whole) { return whole != 0 ? part / whole : 0; }

void summary(IoData* io, int, const char*, bool isjson, char) {
    SystemStatus ss = {};
    read_system_status_from_monitor(&ss);
    const char* unit = rate_unit();
    // Taken once and used for "Elapsed" and for both utility figures, so they agree with each
    // other within one reply.
    const double secs = elapsed_seconds();

    api_message(io, MSG_SUMM, 0, nullptr, isjson);
    api_open_section(io, "SUMMARY", isjson, true);

    const int64_t accepted = total_accepted.load();
    const int64_t rejected = total_rejected.load();
    const int64_t getworks = total_getworks.load();
    const int64_t stale = total_stale.load();
    const unsigned go = static_cast<unsigned>(total_go.load());
    const unsigned ro = static_cast<unsigned>(total_ro.load());
    const unsigned localw = static_cast<unsigned>(local_work.load());
    const double diff_accepted = total_diff_accepted.load();
    const double diff_rejected = total_diff_rejected.load();
    const double diff_stale = total_diff_stale.load();
    const double diff1 = static_cast<double>(total_diff1.load());
    const uint64_t hw = ss.chain_hw;
    const unsigned found = static_cast<unsigned>(found_blocks.load());
    const unsigned network_blocks = static_cast<unsigned>(new_blocks.load());
    const int64_t discarded = total_discarded.load();
    const double mhashes = total_mhashes_done.load();
    const uint64_t best = best_diff.load();
    // Accepted shares per minute: 30 shares in 600 seconds give 3. When no time has passed the run
    // counts as one second long, which avoids a division by zero.
    const double utility = secs != 0 ? accepted / secs * 60 : accepted * 60.0;
    // The same per-minute rate, but weighted by difficulty and counting rejected and stale work
    // too. A difficulty sum of 5000 over 100 seconds gives 3000.
    const double work_utility =
        (diff_accepted + diff_rejected + diff_stale) / (secs != 0 ? secs : 1) * 60;
    const double all_diff = diff_accepted + diff_rejected + diff_stale;
    // The share of hardware errors in all results counted: 2 errors beside a diff1 total of 198
    // give 2 / 200 = 0.01. Both are converted to double first, so the division keeps its fraction.
    const double hw_percent = ratio(static_cast<double>(hw), static_cast<double>(hw) + diff1);
    const double rejected_percent = ratio(diff_rejected, all_diff);
    const double stale_percent = ratio(diff_stale, all_diff);
    const time_t last = last_getwork.load();

    ApiData root;
    api_add_elapsed(&root, "Elapsed", &secs, true);
    add_rates(&root, ss, unit);
    api_add_uint(&root, "Found Blocks", &found, true);
    api_add_int64(&root, "Getworks", &getworks, true);
    api_add_int64(&root, "Accepted", &accepted, true);
    api_add_int64(&root, "Rejected", &rejected, true);
    api_add_uint64(&root, "Hardware Errors", &hw, true);
    api_add_utility(&root, "Utility", &utility, true);
    api_add_int64(&root, "Discarded", &discarded, true);
    api_add_int64(&root, "Stale", &stale, true);
    api_add_uint(&root, "Get Failures", &go, true);
    api_add_uint(&root, "Local Work", &localw, true);
    api_add_uint(&root, "Remote Failures", &ro, true);
    api_add_uint(&root, "Network Blocks", &network_blocks, true);
    api_add_mhtotal(&root, "Total MH", &mhashes, true);
    api_add_utility(&root, "Work Utility", &work_utility, true);
    api_add_diff(&root, "Difficulty Accepted", &diff_accepted, true);
    api_add_diff(&root, "Difficulty Rejected", &diff_rejected, true);
    api_add_diff(&root, "Difficulty Stale", &diff_stale, true);
    api_add_uint64(&root, "Best Share", &best, true);
    api_add_percent(&root, "Device Hardware%", &hw_percent, true);
    // The device and pool figures are the same number, sent under two names. Both rest on
    // difficulty and not on the count of shares.
    api_add_percent(&root, "Device Rejected%", &rejected_percent, true);
    api_add_percent(&root, "Pool Rejected%", &rejected_percent, true);
    api_add_percent(&root, "Pool Stale%", &stale_percent, true);
    api_add_time(&root, "Last getwork", &last, true);
    print_data(io, &root, isjson, false);
}

// In JSON every reply opens with a status section, which client libraries read; the
// plain reply of the commands that append nothing stays empty.
void json_status_only(IoData* io, int code, bool isjson) {
    // The code must have a row in the codes table. No section is opened, so there is nothing to
    // close afterwards.
    if (isjson) api_message(io, code, 0, nullptr, isjson);
}

void printsummary(IoData* io, int, const char*, bool isjson, char) {
    // The summary itself is produced by this call and is not put into the reply. The peer learns
    // only, in JSON, that the command ran.
    print_summary();
    json_status_only(io, MSG_SUMM, isjson);
}

void rejectsummary(IoData* io, int, const char*, bool isjson, char) {
    api_message(io, MSG_SUMM, 0, nullptr, isjson);
    api_open_section(io, "SUMMARY", isjson, true);
    const auto reasons = reject_reason_history();
    ApiData root;
    // The reason text becomes the field's name, which the record stores as its own string. The
    // count is copied as well, so neither depends on the history once it has been added.
    for (const auto& [reason, count] : reasons) api_add_int(&root, reason.c_str(), &count, true);
    // Counts the different reasons and not the rejected shares: a history of two reasons with
    // counts 3 and 2 gives 2, not 5.
    const int total = static_cast<int>(reasons.size());
    api_add_int(&root, "total_reason", &total, true);
    print_data(io, &root, isjson, false);
}

void timeoutsummary(IoData* io, int, const char*, bool isjson, char) {
    api_message(io, MSG_SUMM, 0, nullptr, isjson);
    api_open_section(io, "SUMMARY", isjson, true);
    ApiData root;
    // Numbering starts at 0, so the first slot is "timeout0". Name and value live for one turn of
    // the loop only, which is why the value is copied into the record.
    for (int i = 0; i < kTimeoutSlots; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "timeout%d", i);
        const uint64_t v = static_cast<uint64_t>(max_timeout_value[i].load());
        api_add_uint64(&root, name, &v, true);
    }
    print_data(io, &root, isjson, false);
}

void noncenum(IoData* io, int, const char*, bool isjson, char) {
    api_message(io, MSG_NONCENUM, 0, nullptr, isjson);
    api_open_section(io, "NONCENUM", isjson, true);
    ApiData root;
    const struct pool* current = get_current_pool();
    if (current) {
        api_add_int(&root, "current_pool", &current->pool_no, true);
    } else {
        // With no current pool the field is still sent, as "(null)", so the reply keeps its shape.
        api_add_int(&root, "current_pool", nullptr, false);
    }
    const std::vector<BackendRuntime*> all = runtimes();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const BackendRuntime* rt = all[i];
        // Each board formats into a buffer of its own, which goes out of use at the end of the
        // turn. The text therefore has to be copied out before then.
        StrBuf text(io);
        text.addf("device %d wc %llu nc %llu detail:", rt->device_id,
                  static_cast<unsigned long long>(rt->works_sent.load()),
                  static_cast<unsigned long long>(rt->nonces.load()));
        // Each chip contributes its counters, each after a space, and then " /". With two counters
        // per chip, chips of 1, 0 and 4, 2 would read " 1 0 / 4 2 /". A runtime without chip
        // statistics keeps just the part up to "detail:".
        for (int c = 0; rt->chip_stats && c < rt->chip_num; ++c) {
            for (int k = 0; k < kChipStatCount; ++k)
                text.addf(" %llu",
                          static_cast<unsigned long long>(rt->chip_stats[c].counts[k].load()));
            text.add(" /");
        }
        char value[kNoncenumText];
        // Cuts the detail to 1023 characters. On a board with many chips the tail is dropped, so a
        // reader cannot rely on a closing " /".
        std::snprintf(value, sizeof value, "%s", text.c_str());
        // The name carries the chain id and not the position in the list, unlike the board fields
        // of stats, which count from 1.
        char name[32];
        std::snprintf(name, sizeof name, "chain%d",
                      convert_offset_to_chain_id(static_cast<int>(i)));
        api_add_string(&root, name, value, true);
    }
    print_data(io, &root, isjson, false);
}

// Gives pgacount and asccount their common form. The count is fixed at 0, so only the status code
// and the section name differ between the two.
void count_section(IoData* io, int code, const char* name, bool isjson) {
    api_message(io, code, 0, nullptr, isjson);
    api_open_section(io, name, isjson, true);
    const int zero = 0;
    ApiData root;
    api_add_int(&root, "Count", &zero, true);
    print_data(io, &root, isjson, false);
}

void pgacount(IoData* io, int, const char*, bool isjson, char) {
    count_section(io, MSG_NUMPGA, "PGAS", isjson);
}

void asccount(IoData* io, int, const char*, bool isjson, char) {
    count_section(io, MSG_NUMASC, "ASCS", isjson);
}

// Has no records to give. In JSON the peer gets a success status, and in plain text this handler
// adds nothing.
void notify(IoData* io, int, const char*, bool isjson, char) {
    json_status_only(io, MSG_NOTIFY, isjson);
}

void devdetails(IoData* io, int, const char*, bool isjson, char) {
    json_status_only(io, MSG_DEVDETAILS, isjson);
}

// Never reached: every peer is read-only, so privileged commands are refused before.
void refused(IoData* io, int, const char*, bool isjson, char) {
    api_message(io, MSG_ACCDENY, 0, "privileged", isjson);
}

// The record of estats and the second record of stats, up to "Mode".
void add_stats_head(ApiData* root, const SystemStatus& ss, const char* unit) {
    const int zero = 0;
    char id[16];
    // The name and the seconds are locals while the caller prints the record later, so both are
    // added as copies.
    std::snprintf(id, sizeof id, "%s%d", kStatsId, 0);
    const double secs = elapsed_seconds();
    api_add_int(root, "STATS", &zero, true);
    api_add_string(root, "ID", id, true);
    api_add_elapsed(root, "Elapsed", &secs, true);
    add_rates(root, ss, unit);
    api_add_int(root, "Mode", &kWorkMode, true);
}

// Joins readings as in "55-60-58". The dash is only a separator, so a negative reading shows as
// "55--5". A null array or a count of 0 gives empty text.
std::string join_temps(IoData* io, const int* temps, int n) {
    StrBuf text(io);
    for (int i = 0; temps && i < n; ++i) {
        if (i) text.add("-");
        text.addf("%d", monitor_load(temps[i]));
    }
    // The returned string is built from the buffer before text is destroyed, so the caller holds
    // its own copy. Returning the pointer itself would leave it dangling.
    return text.c_str();
}

// The start value takes part in the comparison, so calls can be chained: the result over one array
// seeds the search in the next. A null array returns the start unchanged.
int max_of(const int* a, int n, int start) {
    int m = start;
    for (int i = 0; a && i < n; ++i) m = std::max(m, monitor_load(a[i]));
    return m;
}

void add_board_fields(IoData* io, ApiData* root, const SystemStatus& ss, const char* unit,
                      const std::vector<BackendRuntime*>& all) {
    // Every board's status is read once, up front, and the loops below use these records. Pointers
    // inside a record still lead to the monitor's arrays, hence the calls to monitor_load when
    // elements are read.
    std::vector<ChainStatus> chains(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        chains[i] = ChainStatus{};
        read_status_from_monitor(&chains[i], all[i]);
    }
    const int count = static_cast<int>(all.size());
    // Starts at the largest int so that the first lower value replaces it. The field reports the
    // slowest board: 650 and 600 give 600.
    int frequency = INT_MAX;
    uint8_t temp_num = 0;
    int temp_max = kTempStart;
    for (const ChainStatus& c : chains) {
        if (c.frequency < frequency) frequency = c.frequency;
        // Adds the raw sensor counts of all boards, before the clamping that the per-board loops
        // apply.
        temp_num = static_cast<uint8_t>(temp_num + c.temp_in_num + c.temp_out_num);
        if (c.max_chip_temp > temp_max) temp_max = c.max_chip_temp;
    }
    const int fan_num = clamp_count(ss.fan_num, kFanSlots);
    api_add_int(root, "miner_count", &count, true);
    api_add_int(root, "frequency", &frequency, true);
    api_add_int(root, "fan_num", &fan_num, true);
    // Slot 0 is reported as "fan1". When the speed array is null, "fan_num" is still sent, but
    // without the single fans.
    for (int f = 0; ss.fan_speed && f < fan_num; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "fan%d", f + 1);
        const int speed = monitor_load(ss.fan_speed[f]);
        api_add_int(root, name, &speed, true);
    }
    api_add_uint8(root, "temp_num", &temp_num, true);
    const uint32_t temp_max_u = static_cast<uint32_t>(temp_max);
    api_add_uint32(root, "temp_max", &temp_max_u, true);

    // One buffer serves all the names below. That works because a field stores its name as a
    // string of its own, so overwriting the buffer does not touch fields already added.
    char name[48];
    for (int i = 0; i < count; ++i) {
        const ChainStatus& c = chains[i];
        const int in = clamp_count(c.temp_in_num, kSensorSlots);
        const int out = clamp_count(c.temp_out_num, kSensorSlots);
        // The inner call covers the inlet sensors and its result seeds the search over the outlet
        // ones. Inlet readings 55 and 60 give 60, and outlet readings 62 and 58 then give 62.
        const int16_t board = static_cast<int16_t>(
            max_of(c.temp_out_pcb, out, max_of(c.temp_in_pcb, in, kTempStart)));
        const int16_t chip = static_cast<int16_t>(
            max_of(c.temp_out_chip, out, max_of(c.temp_in_chip, in, kTempStart)));
        std::snprintf(name, sizeof name, "temp%d", i + 1);
        api_add_int16(root, name, &board, true);
        std::snprintf(name, sizeof name, "temp2_%d", i + 1);
        api_add_int16(root, name, &chip, true);
    }
    // Describes one family of fields through member pointers, so a single loop can serve four
    // arrays. The name is a format that must hold exactly one %d, for the board number.
    struct TempGroup {
        const char* name;
        int* ChainStatus::*temps;
        int ChainStatus::*num;
    };
    // The board and chip arrays of one side share a sensor count, so temp_in_num bounds both inlet
    // arrays and temp_out_num both outlet arrays.
    static constexpr TempGroup kGroups[] = {
        {.name = "temp_in_pcb_%d",
         .temps = &ChainStatus::temp_in_pcb,
         .num = &ChainStatus::temp_in_num},
        {.name = "temp_out_pcb_%d",
         .temps = &ChainStatus::temp_out_pcb,
         .num = &ChainStatus::temp_out_num},
        {.name = "temp_in_chip_%d",
         .temps = &ChainStatus::temp_in_chip,
         .num = &ChainStatus::temp_in_num},
        {.name = "temp_out_chip_%d",
         .temps = &ChainStatus::temp_out_chip,
         .num = &ChainStatus::temp_out_num},
    };
    // Groups form the outer loop, so a family is listed for all boards before the next one starts:
    // temp_in_pcb_1, temp_in_pcb_2, then temp_out_pcb_1.
    for (const TempGroup& g : kGroups)
        for (int i = 0; i < count; ++i) {
            std::snprintf(name, sizeof name, g.name, i + 1);
            const std::string text =
                join_temps(io, chains[i].*g.temps, clamp_count(chains[i].*g.num, kSensorSlots));
            api_add_string(root, name, text.c_str(), true);
        }
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "chain_acn%d", i + 1);
        // The records in chains end with this function while the caller prints root afterwards, so
        // the value must be copied and not pointed at.
        api_add_int(root, name, &chains[i].chain_acn, true);
    }
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "chain_acs%d", i + 1);
        // Zero-filled, so a board without a status text still gets its field, with empty text. The
        // monitor's text is read into this local first and not handed to the record directly.
        char acs[kChipStatusText] = {};
        if (chains[i].chain_acs) monitor_read_text(chains[i].chain_acs, acs, sizeof acs);
        api_add_string(root, name, acs, true);
    }
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "chain_hw%d", i + 1);
        api_add_uint64(root, name, &chains[i].chain_hw, true);
    }
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "chain_rate%d", i + 1);
        // The same lifetime rate goes out twice: scaled as a number here, and unscaled with its
        // unit as text in the loop below.
        const double rate = static_cast<double>(chains[i].rate_lifetime) * rate_scale();
        api_add_double(root, name, &rate, true);
    }
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "CHAIN AVG HASHRATE%d", i + 1);
        api_add_string(root, name,
                       hashrate_text(static_cast<double>(chains[i].rate_lifetime), unit).c_str(),
                       true);
    }
}

void minerstats(IoData* io, int, const char*, bool isjson, char) {
    // One reading of the system status feeds both the common head and the board fields, so they
    // describe the same moment.
    SystemStatus ss = {};
    read_system_status_from_monitor(&ss);
    const char* unit = rate_unit();
    api_message(io, MSG_MINESTATS, 0, nullptr, isjson);
    api_open_section(io, "STATS", isjson, false);
    ApiData first;
    api_add_string(&first, "Gneiss", kStatsVersion, false);
    add_version_fields(&first);
    // The section holds two records. The first names the program and takes no comma; the second,
    // with the figures, is printed with one to separate it.
    print_data(io, &first, isjson, false);
    ApiData second;
    add_stats_head(&second, ss, unit);
    add_board_fields(io, &second, ss, unit, runtimes());
    print_data(io, &second, isjson, true);
}

void minerestats(IoData* io, int, const char*, bool isjson, char) {
    SystemStatus ss = {};
    read_system_status_from_monitor(&ss);
    const char* unit = rate_unit();
    api_message(io, MSG_MINESTATS, 0, nullptr, isjson);
    api_open_section(io, "STATS", isjson, false);
    ApiData root;
    add_stats_head(&root, ss, unit);
    // In JSON this is the only element of the array, so a leading comma would break it. Plain text
    // has no section prefix here, and the comma sets the record off from the status.
    print_data(io, &root, isjson, !isjson);
}

void checkcommand(IoData* io, int, const char* param, bool isjson, char group) {
    // A missing and an empty parameter are treated alike: the error status goes out and no section
    // is opened.
    if (!param || !*param) {
        api_message(io, MSG_MISCHK, 0, nullptr, isjson);
        return;
    }
    api_message(io, MSG_CHECK, 0, nullptr, isjson);
    api_open_section(io, "CHECK", isjson, true);
    // "check|quit" answers Exists=Y and Access=N, since the name is in the table but privileged.
    // An unknown name gives N for both, and "check|version" gives Y for both in group R.
    const bool exists = api_find_command(param) != nullptr;
    // The exact table lookup has to come first. The group check is a text search, and a parameter
    // such as "version|config" would match a stretch of the group's list without being a command.
    const bool access = exists && api_group_allows(group, param);
    ApiData root;
    api_add_const(&root, "Exists", exists ? "Y" : "N", false);
    api_add_const(&root, "Access", access ? "Y" : "N", false);
    print_data(io, &root, isjson, false);
}

void minecoin(IoData* io, int, const char*, bool isjson, char) {
    api_message(io, MSG_MINECOIN, 0, nullptr, isjson);
    api_open_section(io, "COIN", isjson, true);
    // Block time, block hash and long poll are fixed values, so the reply does not depend on any
    // pool's state.
    const struct timeval block_time = {0, 0};
    const bool longpoll = false;
    ApiData root;
    api_add_const(&root, "Hash Method", "sha256", false);
    api_add_timeval(&root, "Current Block Time", &block_time, true);
    api_add_string(&root, "Current Block Hash", "", true);
    api_add_bool(&root, "LP", &longpoll, true);
    api_add_diff(&root, "Network Difficulty", &kCurrentDiff, true);
    print_data(io, &root, isjson, false);
}

void usbstats(IoData* io, int, const char*, bool isjson, char) {
    api_message(io, MSG_NOUSBSTA, 0, nullptr, isjson);
}

void lcddata(IoData* io, int, const char*, bool isjson, char) {
    api_message(io, MSG_POOL, 0, nullptr, isjson);
    api_open_section(io, "POOLS", isjson, false);
    // Uses the end time as it was last stored and does not read the clock again, so the average
    // moves on only when something else has updated it.
    const double secs = static_cast<double>(total_tv_end_sys - total_tv_start_sys);
    // No growth of the hash total can be measured before the time has grown.
    const double span = secs - new_total_secs.load();
    // Measures growth since the stored baseline and not since the start of the run. A total that
    // rose from 1000 to 6000 over 50 seconds gives 5000 * 0.001 / 50 = 0.1, where 0.001 turns mega
    // into giga.
    const double ghs_avg =
        span > 0 ? (total_mhashes_done.load() - new_total_mhashes_done.load()) * 0.001 / span : 0;
    char fan[16];
    char temp[16];
    std::snprintf(fan, sizeof fan, "%d", g_max_fan.load());
    std::snprintf(temp, sizeof temp, "%d", g_max_temp.load());
    // "no" stands for no current pool, while a pool that lacks the text gives an empty string. The
    // null test is needed because a std::string must not be built from a null pointer.
    std::string url = "no";
    std::string user = "no";
    if (const struct pool* p = get_current_pool()) {
        url = p->rpc_url ? p->rpc_url : "";
        user = p->rpc_user ? p->rpc_user : "";
    }
    ApiData root;
    api_add_string(&root, "LCD", "0", false);
    api_add_mhs(&root, "GHS5s", &kDisplayedRolling, true);
    api_add_mhs(&root, "GHSavg", &ghs_avg, true);
    api_add_string(&root, "fan", fan, true);
    api_add_string(&root, "temp", temp, true);
    api_add_string(&root, "pool", url.c_str(), true);
    api_add_string(&root, "user", user.c_str(), true);
    // As in estats, the single record takes a leading comma in plain text only.
    print_data(io, &root, isjson, !isjson);
}

}  // namespace

// The row with a null name ends the table, and the loops over it rely on that, so new rows go
// before it. The privileged flag also feeds the group list that api_group_allows searches: a row
// with false there becomes open to every admitted peer.
const ApiCommand cmds[] = {
    {.name = "version", .handler = apiversion, .privileged = false, .joinable = true},
    {.name = "config", .handler = minerconfig, .privileged = false, .joinable = true},
    {.name = "devs", .handler = devstatus, .privileged = false, .joinable = true},
    {.name = "edevs", .handler = devstatus, .privileged = false, .joinable = true},
    {.name = "pools", .handler = poolstatus, .privileged = false, .joinable = true},
    {.name = "summary", .handler = summary, .privileged = false, .joinable = true},
    {.name = "print", .handler = printsummary, .privileged = false, .joinable = false},
    {.name = "reject", .handler = rejectsummary, .privileged = false, .joinable = false},
    {.name = "timeout", .handler = timeoutsummary, .privileged = false, .joinable = false},
    {.name = "noncenum", .handler = noncenum, .privileged = false, .joinable = true},
    {.name = "pgacount", .handler = pgacount, .privileged = false, .joinable = true},
    {.name = "switchpool", .handler = refused, .privileged = true, .joinable = false},
    {.name = "addpool", .handler = refused, .privileged = true, .joinable = false},
    {.name = "poolpriority", .handler = refused, .privileged = true, .joinable = false},
    {.name = "poolquota", .handler = refused, .privileged = true, .joinable = false},
    {.name = "enablepool", .handler = refused, .privileged = true, .joinable = false},
    {.name = "disablepool", .handler = refused, .privileged = true, .joinable = false},
    {.name = "removepool", .handler = refused, .privileged = true, .joinable = false},
    {.name = "save", .handler = refused, .privileged = true, .joinable = false},
    {.name = "quit", .handler = refused, .privileged = true, .joinable = false},
    {.name = "privileged", .handler = refused, .privileged = true, .joinable = false},
    {.name = "notify", .handler = notify, .privileged = false, .joinable = true},
    {.name = "devdetails", .handler = devdetails, .privileged = false, .joinable = true},
    {.name = "restart", .handler = refused, .privileged = true, .joinable = false},
    {.name = "stats", .handler = minerstats, .privileged = false, .joinable = true},
    {.name = "estats", .handler = minerestats, .privileged = false, .joinable = true},
    {.name = "check", .handler = checkcommand, .privileged = false, .joinable = false},
    {.name = "failover-only", .handler = refused, .privileged = true, .joinable = false},
    {.name = "coin", .handler = minecoin, .privileged = false, .joinable = true},
    {.name = "debug", .handler = refused, .privileged = true, .joinable = false},
    {.name = "setconfig", .handler = refused, .privileged = true, .joinable = false},
    {.name = "usbstats", .handler = usbstats, .privileged = false, .joinable = true},
    {.name = "zero", .handler = refused, .privileged = true, .joinable = false},
    {.name = "hotplug", .handler = refused, .privileged = true, .joinable = false},
    {.name = "asccount", .handler = asccount, .privileged = false, .joinable = true},
    {.name = "lcd", .handler = lcddata, .privileged = false, .joinable = true},
    {.name = "lockstats", .handler = refused, .privileged = true, .joinable = true},
    {.name = nullptr, .handler = nullptr, .privileged = false, .joinable = false},
};

// Compares exactly, with case, so "Version" is not found. The name must not be null. A null result
// means the command is unknown.
const ApiCommand* api_find_command(const char* name) {
    for (const ApiCommand* c = cmds; c->name; ++c)
        if (std::strcmp(c->name, name) == 0) return c;
    return nullptr;
}

// The macro's parameters are named differently from the fields on purpose: one called code or text
// would also be replaced inside ".code" or ".text" and break the initializer.
#define CODE(sev, num, kind, msg) \
    { .severity = ApiSeverity::sev, .code = num, .param = kind, .text = msg }
// Rows are not in numeric order (16 stands before 14), so a row must be found by its code and not
// by index. The texts are printf formats whose placeholders go with the param kind: PARAM_STR rows
// take one %s, PARAM_BOTH rows a number and then a string, PARAM_SET rows a string and then a
// number. Change text and kind together. The End row, with its null text, closes the table.
const ApiCode codes[] = {
    CODE(Success, 7, PARAM_PMAX, "%d Pool(s)"),
    CODE(Error, 8, PARAM_NONE, "No pools"),
    CODE(Success, 9, PARAM_DMAX, ""),
    CODE(Error, 10, PARAM_NONE, "No "),
    CODE(Success, 11, PARAM_NONE, "Summary"),
    CODE(Success, 16, PARAM_NONE, "Nonce num"),
    CODE(Error, 14, PARAM_NONE, "Invalid command"),
    CODE(Error, 15, PARAM_NONE, "Missing device id parameter"),
    CODE(Success, 59, PARAM_NONE, "PGA count"),
    CODE(Success, 104, PARAM_NONE, "ASC count"),
    CODE(Success, 22, PARAM_NONE, "Gneiss versions"),
    CODE(Error, 23, PARAM_NONE, "Invalid JSON"),
    CODE(Error, 24, PARAM_CMD, "Missing JSON '%s'"),
    CODE(Error, 25, PARAM_NONE, "Missing pool id parameter"),
    CODE(Error, 26, PARAM_POOLMAX, "Invalid pool id %d - range is 0 - %d"),
    CODE(Success, 27, PARAM_POOL, "Switching to pool %d:'%s'"),
    CODE(Success, 33, PARAM_NONE, "Gneiss config"),
    CODE(Error, 42, PARAM_NONE, "Missing save filename parameter"),
    CODE(Error, 43, PARAM_STR, "Can't open or create save file '%s'"),
    CODE(Success, 44, PARAM_STR, "Configuration saved to file '%s'"),
    CODE(Error, 45, PARAM_STR, "Access denied to '%s' command"),
    CODE(Success, 46, PARAM_NONE, "Privileged access OK"),
    CODE(Success, 47, PARAM_POOL, "Enabling pool %d:'%s'"),
    CODE(Success, 73, PARAM_NONE, "Changed pool priorities"),
    CODE(Error, 74, PARAM_PID, "Duplicate pool specified %d"),
    CODE(Success, 48, PARAM_POOL, "Disabling pool %d:'%s'"),
    CODE(Info, 49, PARAM_POOL, "Pool %d:'%s' already enabled"),
    CODE(Info, 50, PARAM_POOL, "Pool %d:'%s' already disabled"),
    CODE(Error, 51, PARAM_POOL, "Cannot disable last active pool %d:'%s'"),
    CODE(Error, 52, PARAM_NONE, "Missing addpool details"),
    CODE(Error, 53, PARAM_STR, "Invalid addpool details '%s'"),
    CODE(Error, 54, PARAM_NONE, "Reached maximum number of pools (%d)"),
    CODE(Success, 55, PARAM_POOL, "Added pool %d: '%s'"),
    CODE(Error, 66, PARAM_POOL, "Cannot remove last pool %d:'%s'"),
    CODE(Error, 67, PARAM_POOL, "Cannot remove active pool %d:'%s'"),
    CODE(Success, 68, PARAM_BOTH, "Removed pool %d:'%s'"),
    CODE(Success, 60, PARAM_NONE, "Notify"),
    CODE(Success, 69, PARAM_NONE, "Device Details"),
    CODE(Success, 70, PARAM_NONE, "Gneiss stats"),
    CODE(Error, 71, PARAM_NONE, "Missing check cmd"),
    CODE(Success, 72, PARAM_NONE, "Check command"),
    CODE(Error, 75, PARAM_NONE, "Missing parameter: true/false"),
    CODE(Error, 76, PARAM_NONE, "Invalid parameter should be true or false"),
    CODE(Success, 77, PARAM_BOOL, "Failover-Only set to %s"),
    CODE(Success, 78, PARAM_NONE, "Gneiss coin"),
    CODE(Success, 79, PARAM_NONE, "Debug settings"),
    CODE(Success, 82, PARAM_SET, "Set config '%s' to %d"),
    CODE(Error, 83, PARAM_STR, "Unknown config '%s'"),
    CODE(Error, 84, PARAM_BOTH, "Invalid number (%d) for '%s' range is 0-9999"),
    CODE(Error, 121, PARAM_BOTH, "Invalid negative number (%d) for '%s'"),
    CODE(Success, 122, PARAM_SET, "Set pool '%s' to quota %d'"),
    CODE(Error, 85, PARAM_NONE, "Missing config parameters 'name,N'"),
    CODE(Error, 86, PARAM_STR, "Missing config value N for '%s,N'"),
    CODE(Success, 87, PARAM_NONE, "USB Statistics"),
    CODE(Info, 88, PARAM_NONE, "No USB Statistics"),
    CODE(Error, 94, PARAM_NONE, "Missing zero parameters"),
    CODE(Error, 95, PARAM_STR, "Invalid zero parameter '%s'"),
    CODE(Success, 96, PARAM_STR, "Zeroed %s stats with summary"),
    CODE(Success, 97, PARAM_STR, "Zeroed %s stats without summary"),
    CODE(Error, 99, PARAM_STR, "Invalid value for hotplug (%s) must be 0..9999"),
    CODE(Success, 100, PARAM_INT, "Hotplug check set to %ds"),
    CODE(Success, 101, PARAM_NONE, "Hotplug disabled"),
    CODE(Warning, 102, PARAM_NONE, "Hotplug is not available"),
    CODE(Error, 103, PARAM_NONE, "Missing hotplug parameter"),
    CODE(Success, 125, PARAM_NONE, "LCD"),
    CODE(Success, 123, PARAM_NONE, "Lock stats created"),
    CODE(Warning, 124, PARAM_NONE, "Lock stats not enabled"),
    CODE(End, 0, PARAM_NONE, nullptr),
};
#undef CODE
