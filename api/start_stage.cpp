#include "api/start_stage.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

std::atomic<StartStage> current_stage{StartStage::options};
std::atomic<int64_t> stage_since{0};

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Seconds after boot at which this process started (field 22 of /proc/self/stat, in clock
// ticks on the boot-time clock); -1 when unreadable.
double kernel_start_after_boot() {
    unsigned long long ticks = 0;
    if (FILE* f = std::fopen("/proc/self/stat", "r")) {
        char buf[1024] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // Fields 3 to 21 follow the command name, which ends at the last ')'.
        const char* rest = std::strrchr(buf, ')');
        if (!rest ||
            std::sscanf(rest + 1,
                        " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                        "%*s %*s %llu",
                        &ticks) != 1)
            ticks = 0;
    }
    const long hz = sysconf(_SC_CLK_TCK);
    if (ticks == 0 || hz <= 0) return -1;
    return static_cast<double>(ticks) / static_cast<double>(hz);
}

// Seconds on the boot-time clock, which counts on through a suspend and is never stepped.
double boot_clock_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The kernel's start time of this process: the boot time (btime of /proc/stat) plus the
// start after boot. 0 when unreadable.
int64_t kernel_start_time() {
    unsigned long long boot = 0;
    if (FILE* f = std::fopen("/proc/stat", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "btime %llu", &boot) == 1) break;
        std::fclose(f);
    }
    const double after_boot = kernel_start_after_boot();
    if (boot == 0 || after_boot < 0) return 0;
    return static_cast<int64_t>(boot) + static_cast<int64_t>(after_boot);
}

}  // namespace

const char* start_stage_name(StartStage stage) {
    switch (stage) {
        case StartStage::options:
            return "options";
        case StartStage::fans:
            return "fans";
        case StartStage::chains:
            return "chains";
        case StartStage::chips:
            return "chips";
        case StartStage::pool_wait:
            return "pool_wait";
        case StartStage::mining:
            return "mining";
        case StartStage::no_pool:
            return "no_pool";
    }
    return "unknown";
}

int64_t process_start_time() {
    static const int64_t started = [] {
        const int64_t kernel = kernel_start_time();
        return kernel > 0 ? kernel : now_seconds();
    }();
    return started;
}

int64_t process_uptime_seconds() {
    // Both ends on the boot-time clock: a step of the wall clock changes neither.
    static const double started = [] {
        const double kernel = kernel_start_after_boot();
        return kernel >= 0 ? kernel : boot_clock_seconds();
    }();
    const double up = boot_clock_seconds() - started;
    return up > 0 ? static_cast<int64_t>(up) : 0;
}

void set_start_stage(StartStage stage) {
    process_start_time();
    process_uptime_seconds();
    current_stage.store(stage);
    stage_since.store(now_seconds());
}

StartStage start_stage() { return current_stage.load(); }

int64_t start_stage_since() {
    const int64_t since = stage_since.load();
    return since != 0 ? since : process_start_time();
}
