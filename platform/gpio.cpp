#include "platform/gpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "common/thread_annotations.h"
#include "platform/diag.h"
#include "platform/poller.h"

namespace {

// A callback with the last value reported to it.
struct Watch {
    GpioCallback fn;
    int value;
};

// The callback mutex is taken before the access mutex (the polling pass reads lines
// while it holds the registry).
basalt::Mutex g_access_mutex;
basalt::Mutex g_cb_mutex ACQUIRED_BEFORE(g_access_mutex);
std::map<int, Watch> g_watch GUARDED_BY(g_cb_mutex);

constexpr int kPollMs = 200;

std::string line_path(int n, const char* leaf) {
    char buf[64];
    if (leaf)
        std::snprintf(buf, sizeof buf, "/gpio%d/%s", n, leaf);
    else
        std::snprintf(buf, sizeof buf, "/gpio%d", n);
    return std::string(gpio_root()) + buf;
}

// Writes text to a sysfs file: -2 when it cannot be opened, -3 when the write is short.
int write_file(const std::string& path, const char* text, size_t len) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -2;
    ssize_t n = ::write(fd, text, len);
    ::close(fd);
    return n == static_cast<ssize_t>(len) ? 0 : -3;
}

// Callbacks run with g_cb_mutex held, so a slow one holds up registration and removal as well as
// the other lines.
void poll_pass() {
    basalt::LockGuard lock(g_cb_mutex);
    for (auto& [line, watch] : g_watch) {
        int value = 0;
        if (gpio_read(line, &value) != 0) break;
        if (value != watch.value) {
            watch.fn(line, value);
            watch.value = value;
        }
    }
}

// After the registry, which its passes read: at exit it stops before the registry goes.
Poller g_poller(std::chrono::milliseconds(kPollMs), poll_pass);

}  // namespace

const char* gpio_root() {
    const char* env = std::getenv("BASALT_GPIO_ROOT");
    // An empty variable counts as unset.
    return env && *env ? env : "/sys/class/gpio";
}

int gpio_init() {
    const Poller::Start started = g_poller.start([] {
        basalt::LockGuard cb(g_cb_mutex);
        g_watch.clear();
        return true;
    });
    if (started == Poller::Start::kRunning) PLAT_PRINT("gpio re init\n");
    return 0;
}

int gpio_uninit() {
    if (!g_poller.stop()) return 0;
    basalt::LockGuard cb(g_cb_mutex);
    g_watch.clear();
    return 0;
}

int gpio_export(int n) {
    basalt::LockGuard lock(g_access_mutex);
    std::string dir = line_path(n, nullptr);
    errno = 0;
    if (::access(dir.c_str(), F_OK) == 0) {
        const int err = errno;
        PLAT_PRINT("port %d already exported\n", n);
        // The system's error text, when it has one: after an access that succeeded it
        // would only say "Success".
        if (err != 0) std::fprintf(stderr, "access error: %s\n", std::strerror(err));
        return 0;
    }
    char num[16];
    int len = std::snprintf(num, sizeof num, "%d", n);
    int rc = write_file(std::string(gpio_root()) + "/export", num, static_cast<size_t>(len));
    if (rc == -2) {
        PLAT_PRINT("Failed to open export for writing!\n");
        return -2;
    }
    if (rc == -3) {
        PLAT_PRINT("Failed to export gpio %d!\n", n);
        return -3;
    }
    return 0;
}

int gpio_unexport(int n) {
    basalt::LockGuard lock(g_access_mutex);
    std::string dir = line_path(n, nullptr);
    int exists = ::access(dir.c_str(), F_OK);
    if (exists != 0) {
        PLAT_PRINT("port %d already unexported, ret = %d\n", n, exists);
        return 0;
    }
    char num[16];
    int len = std::snprintf(num, sizeof num, "%d", n);
    int rc = write_file(std::string(gpio_root()) + "/unexport", num, static_cast<size_t>(len));
    if (rc == -2) {
        PLAT_PRINT("Failed to open unexport for writing!\n");
        return -2;
    }
    if (rc == -3) {
        PLAT_PRINT("Failed to unexport gpio %d!\n", n);
        return -3;
    }
    return 0;
}

int gpio_direction(int n, int out) {
    basalt::LockGuard lock(g_access_mutex);
    const char* dir = out ? "out" : "in";
    // The lengths are those of "out" and "in" without the terminating zero.
    int rc = write_file(line_path(n, "direction"), dir, out ? 3 : 2);
    if (rc == -2) PLAT_PRINT("Failed to open gpio %d direction for writing!\n", n);
    if (rc == -3) PLAT_PRINT("Failed to set gpio %d direction %s !\n", n, dir);
    return rc;
}

int gpio_read(int n, int* value) {
    basalt::LockGuard lock(g_access_mutex);
    int fd = ::open(line_path(n, "value").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PLAT_PRINT("Failed to open gpio %d value for reading!\n", n);
        return -2;
    }
    char buf[5] = {};
    ssize_t got = ::read(fd, buf, 4);
    ::close(fd);
    if (got < 0) {
        PLAT_PRINT("Failed to read value!\n");
        return -3;
    }
    if (value) *value = std::atoi(buf);
    return 0;
}

int gpio_write(int n, int v) {
    basalt::LockGuard lock(g_access_mutex);
    int rc = write_file(line_path(n, "value"), v ? "1" : "0", 1);
    if (rc == -2) PLAT_PRINT("Failed to open gpio value for writing!\n");
    if (rc == -3) PLAT_PRINT("Failed to write value!\n");
    return rc;
}

int gpio_reg_callback(int n, GpioCallback fn) {
    if (!fn) {
        PLAT_PRINT("bad param\n");
        return -1;
    }
    basalt::LockGuard lock(g_cb_mutex);
    g_watch.emplace(n, Watch{fn, -1});  // an existing registration stays
    return 0;
}

int gpio_unreg_callback(int n, GpioCallback /*fn*/) {
    basalt::LockGuard lock(g_cb_mutex);
    if (g_watch.erase(n) == 0) {
        PLAT_PRINT("callback function not registered before\n");
        return -1;
    }
    return 0;
}
