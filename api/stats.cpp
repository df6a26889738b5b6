#include "api/stats.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "main/base/log.h"
#include "main/base/option_values.h"

long total_tv_start_sys;
long total_tv_end_sys;
char g_miner_compiletime[256];
char g_miner_type[256];
char g_miner_version[256];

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
    total_tv_end_sys = total_tv_start_sys + 1;
    if (from_uptime)
        applog(LOG_NOTICE, "set_start_time_point total_tv_start_sys=%ld total_tv_end_sys=%ld\n",
               total_tv_start_sys, total_tv_end_sys);
}

static void copy_line(char* dst, const char* begin, const char* end) {
    size_t len = static_cast<size_t>(end - begin);
    if (len && begin[len - 1] == '\r') --len;
    if (len > 255) len = 255;
    std::memcpy(dst, begin, len);
    dst[len] = '\0';
}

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

// Placeholders until the run counters are reset and summarised here.
void zero_stats() {}
void print_summary() {}
