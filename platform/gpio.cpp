/*
 * Drives GPIO lines through their sysfs files and reports level changes to registered callbacks. A
 * polling thread, started by the init call, reads the watched lines about five times a second and
 * calls back when a value differs from the last one seen. One mutex covers file access, a second
 * the registry of watches, and a third the start and stop of the thread. Registration belongs
 * after init, which empties the registry when it starts the thread.
 */
#include "platform/gpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "common/thread_annotations.h"
#include "platform/diag.h"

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

// Start and stop of the polling thread.
basalt::Mutex g_run_mutex;
// The _any variant is needed because the wait is on basalt::Mutex, not on a
// std::unique_lock<std::mutex>.
std::condition_variable_any g_run_cv;
bool g_inited GUARDED_BY(g_run_mutex) = false;
bool g_running GUARDED_BY(g_run_mutex) = false;
std::thread g_poller GUARDED_BY(g_run_mutex);

constexpr int kPollMs = 200;

// Stops the polling thread; false when it was not running.
bool stop_poller() {
    std::thread poller;
    {
        basalt::LockGuard lock(g_run_mutex);
        if (!g_inited) return false;
        g_running = false;
        g_inited = false;
        // Moved out so that the join happens after the lock is released; the polling loop needs
        // g_run_mutex to see the cleared flag, and joining with it held would deadlock.
        poller = std::move(g_poller);
    }
    g_run_cv.notify_all();
    if (poller.joinable()) poller.join();
    return true;
}

// The daemon may exit without uninitialising (a signal ends it at once); a polling
// thread still running when the statics go would end the process with an abort.
struct PollerStop {
    ~PollerStop() { stop_poller(); }
} g_poller_stop;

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

// Waits out one interval, or less when the thread is stopped.
void pause_while_running() REQUIRES(g_run_mutex) {
    // A fixed deadline, so a spurious wake-up goes back to waiting for the rest of the interval
    // instead of starting a new one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPollMs);
    while (g_running && g_run_cv.wait_until(g_run_mutex, deadline) != std::cv_status::timeout) {
    }
}

void poll_loop() EXCLUDES(g_run_mutex) {
    g_run_mutex.lock();
    while (g_running) {
        // Released during the pass so that stop_poller can clear the flag while lines are read or
        // callbacks run; it still waits for the pass to end.
        g_run_mutex.unlock();
        poll_pass();
        g_run_mutex.lock();
        pause_while_running();
    }
    g_run_mutex.unlock();
}

}  // namespace

const char* gpio_root() {
    const char* env = std::getenv("BASALT_GPIO_ROOT");
    // An empty variable counts as unset.
    return env && *env ? env : "/sys/class/gpio";
}

int gpio_init() {
    basalt::LockGuard lock(g_run_mutex);
    // A repeated init keeps the running thread and its watches.
    if (g_inited) {
        PLAT_PRINT("gpio re init");
        return 0;
    }
    {
        basalt::LockGuard cb(g_cb_mutex);
        g_watch.clear();
    }
    g_inited = true;
    g_running = true;
    g_poller = std::thread(poll_loop);
    return 0;
}

int gpio_uninit() {
    // The thread is joined before the registry is cleared, so no callback from it is in progress
    // or can follow once this returns.
    if (!stop_poller()) return 0;
    basalt::LockGuard cb(g_cb_mutex);
    g_watch.clear();
    return 0;
}

int gpio_export(int n) {
    basalt::LockGuard lock(g_access_mutex);
    std::string dir = line_path(n, nullptr);
    // The line's directory exists once it is exported, so a repeated export is a success and
    // writes nothing.
    if (::access(dir.c_str(), F_OK) == 0) {
        PLAT_PRINT("port %d already exported\n", n);
        std::perror("access error");
        return 0;
    }
    char num[16];
    int len = std::snprintf(num, sizeof num, "%d", n);
    int rc = write_file(std::string(gpio_root()) + "/export", num, static_cast<size_t>(len));
    if (rc == -2) {
        PLAT_PRINT("Failed to open export for writing!");
        return -2;
    }
    if (rc == -3) {
        PLAT_PRINT("Failed to export gpio %d!", n);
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
        PLAT_PRINT("Failed to open unexport for writing!");
        return -2;
    }
    if (rc == -3) {
        PLAT_PRINT("Failed to unexport gpio %d!", n);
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
    // Zeroed and one byte longer than the read, so the text is terminated for atoi; "1\n" gives 1.
    char buf[5] = {};
    ssize_t got = ::read(fd, buf, 4);
    ::close(fd);
    if (got < 0) {
        PLAT_PRINT("Failed to read value!");
        return -3;
    }
    if (value) *value = std::atoi(buf);
    return 0;
}

int gpio_write(int n, int v) {
    basalt::LockGuard lock(g_access_mutex);
    int rc = write_file(line_path(n, "value"), v ? "1" : "0", 1);
    if (rc == -2) PLAT_PRINT("Failed to open gpio value for writing!");
    if (rc == -3) PLAT_PRINT("Failed to write value!");
    return rc;
}

int gpio_reg_callback(int n, GpioCallback fn) {
    if (!fn) {
        PLAT_PRINT("bad param");
        return -1;
    }
    basalt::LockGuard lock(g_cb_mutex);
    // The starting value -1 matches neither 0 nor 1, so the first pass that reads the line reports
    // its current level.
    g_watch.emplace(n, Watch{fn, -1});  // an existing registration stays
    return 0;
}

int gpio_unreg_callback(int n, GpioCallback /*fn*/) {
    basalt::LockGuard lock(g_cb_mutex);
    // A line has at most one watch, so the number alone finds it; the function passed in is not
    // compared.
    if (g_watch.erase(n) == 0) {
        PLAT_PRINT("callback function not registered before");
        return -1;
    }
    return 0;
}
