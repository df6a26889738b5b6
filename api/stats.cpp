#include "api/stats.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "backend/runtime.h"
#include "base/log.h"
#include "base/option_values.h"
#include "frontend/coins.h"
#include "frontend/runtime.h"
#include "monitor/monitor.h"
#include "pool/pool.h"
#include "pool/session.h"
#include "pool/share.h"

long total_tv_start_sys;
long total_tv_end_sys;
std::atomic<double> total_secs{1};
std::atomic<double> new_total_secs{1};
std::atomic<double> new_total_mhashes_done{0};
std::atomic<double> total_mhashes_done{0};
std::atomic<uint64_t> best_diff{0};
std::atomic<int> found_blocks{0};
std::atomic<int> new_blocks{0};
std::atomic<int64_t> total_discarded{0};
std::atomic<int> g_max_fan{0};
std::atomic<int> g_max_temp{0};
char g_miner_compiletime[256];
char g_miner_type[256];
char g_miner_version[256];

// The two sources count from different moments, boot and the epoch, so the difference of two
// results means something only when both came from the same source. from_uptime tells the caller
// which one it got, and may be null.
long get_uptime_seconds(bool* from_uptime) {
    struct sysinfo info;
    if (sysinfo(&info) == 0) {
        if (from_uptime) *from_uptime = true;
        return info.uptime;
    }
    applog(LOG_INFO, "Failed to get sysinfo, errno:%u, reason:%s\n", errno, std::strerror(errno));
    if (from_uptime) *from_uptime = false;
    return static_cast<long>(std::time(nullptr));
}

void setStartTimePoint() {
    bool from_uptime = false;
    total_tv_start_sys = get_uptime_seconds(&from_uptime);
    // One second ahead of the start, so the run length is 1 and not 0 until a later end time is
    // stored.
    total_tv_end_sys = total_tv_start_sys + 1;
    if (from_uptime)
        applog(LOG_NOTICE, "set_start_time_point total_tv_start_sys=%ld total_tv_end_sys=%ld\n",
               total_tv_start_sys, total_tv_end_sys);
}

// Copies the bytes from begin up to, but not including, end and terminates them. One carriage
// return before the end is dropped. dst must have room for 256 bytes, since up to 255 are copied
// before the terminator.
static void copy_line(char* dst, const char* begin, const char* end) {
    size_t len = static_cast<size_t>(end - begin);
    if (len && begin[len - 1] == '\r') --len;
    if (len > 255) len = 255;
    std::memcpy(dst, begin, len);
    dst[len] = '\0';
}

// Takes the first line as the compile time and the second as the type, from one read of at most
// 256 bytes. If the file cannot be opened or read, or is empty, both texts stay as they were;
// without a newline only the compile time changes.
void read_version_file() {
    char buf[257] = {};
    const int fd = open(opt_version_path, O_RDONLY);
    if (fd < 0) {
        applog(LOG_ERR, "Open miner version file %s error", opt_version_path);
    } else {
        const ssize_t n = read(fd, buf, 256);
        close(fd);
        if (n <= 0) {
            applog(LOG_ERR, "Read miner version file %s error %d", opt_version_path,
                   static_cast<int>(n));
        } else {
            const char* end = buf + n;
            const char* nl = static_cast<const char*>(std::memchr(buf, '\n', n));
            if (!nl) {
                copy_line(g_miner_compiletime, buf, end);
            } else {
                copy_line(g_miner_compiletime, buf, nl);
                const char* second = nl + 1;
                const char* nl2 = static_cast<const char*>(std::memchr(second, '\n', end - second));
                // Without a second newline the type runs to the end of the data, which is an empty
                // string if the file stops right after the first line.
                copy_line(g_miner_type, second, nl2 ? nl2 : end);
            }
        }
    }
    applog(LOG_NOTICE, "Miner compile time: %s type: %s", g_miner_compiletime, g_miner_type);
}

void make_fake_version() {
    std::snprintf(g_miner_compiletime, sizeof g_miner_compiletime, "%s %s", __DATE__, __TIME__);
    std::snprintf(g_miner_type, sizeof g_miner_type, "%s", "Cobalt K7");
}

namespace {

// What zero_stats took from each pool's share figures, by pool number. The lock makes a
// reader see a figure either before or after it moved, never in both places or in neither.
basalt::Mutex g_carry_lock;
PoolShares g_carry[kMaxPools] GUARDED_BY(g_carry_lock);

// Reading and clearing in one atomic step means that a share counted meanwhile by another thread
// lands either in the carried sum or in the emptied counter. A separate load and store could lose
// it.
template <typename T>
void carry(T& into, std::atomic<T>& from) {
    into += from.exchange(0);
}

void carry_pool_figures() {
    basalt::LockGuard lock(g_carry_lock);
    for (int i = 0; i < total_pools && i < kMaxPools && pools; ++i) {
        pool* p = pools[i];
        if (!p) continue;
        PoolShares& c = g_carry[i];
        carry(c.accepted, p->accepted);
        carry(c.rejected, p->rejected);
        c.stale += p->stale_shares.exchange(0);
        carry(c.diff_accepted, p->diff_accepted);
        carry(c.diff_rejected, p->diff_rejected);
        carry(c.diff_stale, p->diff_stale);
    }
}

}  // namespace

const char* program_version() { return BASALT_VERSION; }

PoolShares pool_lifetime(int index) {
    if (index < 0 || index >= total_pools || index >= kMaxPools || !pools || !pools[index])
        return {};
    const pool* p = pools[index];
    basalt::LockGuard lock(g_carry_lock);
    PoolShares f = g_carry[index];
    f.accepted += p->accepted.load();
    f.rejected += p->rejected.load();
    f.stale += p->stale_shares.load();
    f.diff_accepted += p->diff_accepted.load();
    f.diff_rejected += p->diff_rejected.load();
    f.diff_stale += p->diff_stale.load();
    return f;
}

void zero_stats() {
    carry_pool_figures();
    local_work = 0;
    g_max_fan = 0;
    g_max_temp = 0;
    {
        // These four change together for code that also holds stats_lock, so it cannot see cleared
        // counts beside old difficulty sums.
        basalt::LockGuard lock(stats_lock);
        total_accepted = 0;
        total_rejected = 0;
        total_diff_accepted = 0;
        total_diff_rejected = 0;
    }
    total_diff1 = 0;
    total_mhashes_done = 0;
    new_total_mhashes_done = 0;
    total_go = 0;
    total_ro = 0;
    found_blocks = 0;
    total_diff_stale = 0;
    new_blocks = 0;
    total_getworks = 0;
    total_stale = 0;
    total_discarded = 0;
    best_diff = 0;
    // One second instead of 0 keeps a rate that divides by these times finite right after the
    // reset.
    total_secs = 1;
    new_total_secs = 1;
    for (int i = 0; i < total_pools && pools; ++i) {
        pool* p = pools[i];
        if (!p) continue;
        // accepted, rejected, stale_shares and the three difficulty sums were moved into
        // the lifetime figures above, which left them 0.
        p->last_share_diff = 0;
        p->getwork_requested = 0;
        p->discarded = 0;
        p->getfail_occasions = 0;
        p->remotefail_occasions = 0;
        p->last_share_time = 0;
        p->diff1 = 0;
    }
    total_tv_start_sys = get_uptime_seconds();
}

namespace {

constexpr double kGiga = 1e-9;

#define summary_line(...) applog(LOG_WARNING, __VA_ARGS__)

// The rejected part in percent: 197 accepted and 3 rejected give 300 / 200 = 1.5. The sum must not
// be 0, so callers first check that one of the counts is set.
double reject_ratio(double accepted, double rejected) {
    return rejected * 100 / (accepted + rejected);
}

}  // namespace

void print_summary() {
    SystemStatus sys;
    read_system_status_from_monitor(&sys);
    const double secs = static_cast<double>(total_tv_end_sys - total_tv_start_sys);
    total_secs = secs;
    // A run shorter than a second has no per-minute figures worth dividing by zero.
    const double per_min_secs = secs > 0 ? secs : 1;
    // Whole seconds for the split below: 7385 prints as 2 hrs, 3 mins (185 / 60) and 5 secs.
    const long s = static_cast<long>(secs);

    // The first chain's coin scales the rate as the API does: graphs for the cycle coins,
    // giga hashes for the others and without a chain.
    int count = 0;
    BackendRuntime** list = get_all_created_runtime(&count);
    const Coin* coin = list && count > 0 ? coin_for(list[0]->algo_type) : nullptr;
    const double rate = sys.rate_lifetime * (coin ? coin->api_rate_scale : kGiga);

    // Read once into locals, so the submissions line equals the sum of the accepted and rejected
    // lines even if shares are still coming in.
    const long long accepted = total_accepted, rejected = total_rejected;
    summary_line("\nSummary of runtime statistics:\n");
    summary_line("Runtime: %d hrs : %d mins : %d secs", static_cast<int>(secs / 3600),
                 static_cast<int>(s % 3600 / 60), static_cast<int>(s % 60));
    summary_line("Average hashrate: %.1f Ghash/s", rate);
    summary_line("Total got job from pools: %lld", static_cast<long long>(total_getworks));
    summary_line("Total generated local work  %d", static_cast<int>(local_work));
    summary_line("Solved blocks: %d", found_blocks.load());
    summary_line("Best share difficulty: %lld", static_cast<long long>(best_diff.load()));
    summary_line("Share submissions: %lld", accepted + rejected);
    summary_line("Accepted shares: %lld", accepted);
    summary_line("Rejected shares: %lld", rejected);
    summary_line("Accepted difficulty shares: %1.f", total_diff_accepted.load());
    summary_line("Rejected difficulty shares: %1.f", total_diff_rejected.load());
    summary_line("Total Hardware errors %llu", static_cast<unsigned long long>(sys.chain_hw));
    if (accepted || rejected)
        summary_line("Reject ratio: %.1f%%", reject_ratio(double(accepted), double(rejected)));
    summary_line("Utility (accepted shares / min): %.2f/min", accepted / per_min_secs * 60);
    summary_line("Work Utility (diff1 shares solved / min): %.2f/min\n",
                 (accepted + rejected + total_diff_stale.load()) / per_min_secs * 60);
    summary_line("Stale submissions discarded due to new blocks: %lld",
                 static_cast<long long>(total_stale));
    summary_line("Unable to get work from server occasions: %d", total_go.load());
    summary_line("Submitting work remotely delay occasions: %d", total_ro.load());
    summary_line("New blocks detected on network: %d\n", new_blocks.load());
    for (int i = 0; i < total_pools && pools; ++i) {
        const pool* p = pools[i];
        if (!p) continue;
        // These are the live counters, which zero_stats() empties, so the figures cover the time
        // since the last reset and not the pool's lifetime.
        const long long pa = p->accepted, pr = p->rejected;
        summary_line("Pool: %s", p->rpc_url ? p->rpc_url : "");
        summary_line(" Share submissions: %lld", pa + pr);
        summary_line(" Accepted shares: %lld", pa);
        summary_line(" Rejected shares: %lld", pr);
        summary_line(" Accepted difficulty shares: %1.f", p->diff_accepted.load());
        summary_line(" Rejected difficulty shares: %1.f", p->diff_rejected.load());
        if (pa || pr) summary_line(" Reject ratio: %.1f%%", reject_ratio(double(pa), double(pr)));
    }
    summary_line("Summary of per device statistics:\n");
    summary_line(" ");
    std::fflush(stderr);
    std::fflush(stdout);
}
