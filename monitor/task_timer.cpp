#include "monitor/task_timer.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <new>
#include <system_error>

#include "base/log.h"

namespace {

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Reads the clock into the task's last check; the milliseconds since its last run.
int64_t check_task(TaskTimer* timer, int i) {
    TaskStamps& s = timer->stamps[i];
    s.last_check = now();
    return elapsed_ms(s.last_run, s.last_check);
}

void run_task(TaskTimer* timer, int i, int64_t elapsed) {
    // Stamped before the call, so the time a task takes counts toward its next period.
    timer->stamps[i].last_run = now();
    timer->task[i](static_cast<int>(std::clamp<int64_t>(elapsed, INT_MIN, INT_MAX)));
}

}  // namespace

int64_t elapsed_ms(const timespec& then, const timespec& now) {
    // From 1.9 s to 3.1 s this gives 2 * 1000 - 800 = 1200; the negative nanosecond part corrects
    // the whole seconds.
    return (int64_t(now.tv_sec) - then.tv_sec) * 1000 +
           (int64_t(now.tv_nsec) - then.tv_nsec) / 1000000;
}

TaskTimer* new_task_timer() { return new (std::nothrow) TaskTimer(); }

int add_new_task(TaskTimer* timer, TimerTask task, int period_ms) {
    if (!timer || !task || timer->count >= kMaxTimerTasks || timer->running.load()) return -1;
    const int i = timer->count;
    timer->task[i] = task;
    timer->period[i] = period_ms;
    timer->stamps[i].last_run = now();
    timer->count = i + 1;
    return 0;
}

int start_task_timer(TaskTimer* timer) {
    if (!timer || timer->thread.joinable()) return -1;
    // Set before the thread exists, because the loop returns after its first pass if it finds the
    // flag clear.
    timer->running.store(1);
    const timespec t = now();
    for (int i = 0; i < timer->count; ++i) timer->stamps[i].last_run = t;
    try {
        timer->thread = std::thread(task_timer_thread, timer);
    } catch (const std::system_error&) {
        timer->running.store(0);
        return -1;
    }
    return 0;
}

void stop_task_timer(TaskTimer* timer) {
    // The exchange lets one caller through to the join. A task must not call this, since its
    // thread would join itself.
    if (!timer || !timer->running.exchange(0)) return;
    if (timer->thread.joinable()) timer->thread.join();
}

void destroy_task_timer(TaskTimer* timer) {
    stop_task_timer(timer);
    delete timer;
}

void __exec_all_task(TaskTimer* timer) {
    for (int i = 0; i < timer->count; ++i) run_task(timer, i, check_task(timer, i));
}

void force_exec_all_task(TaskTimer* timer) {
    if (!timer) return;
    const bool was_running = timer->running.load();
    stop_task_timer(timer);
    __exec_all_task(timer);
    if (was_running) start_task_timer(timer);
}

void task_timer_thread(TaskTimer* timer) {
    char name[32];
    std::snprintf(name, sizeof name, "%.10s_%d", "task_timer_thread", 0);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    applog(LOG_NOTICE, "%s on pid %ld", name, static_cast<long>(syscall(SYS_gettid)));

    for (;;) {
        const int count = timer->count;
        // A late task runs once; missed periods are not made up.
        for (int i = 0; i < count; ++i) {
            const int64_t elapsed = check_task(timer, i);
            if (elapsed >= timer->period[i]) run_task(timer, i, elapsed);
        }
        int64_t wait = count ? INT_MAX : kIdleTimerSleepMs;
        // With a period of 1000 ms and 300 ms elapsed, 700 ms remain; an overdue task gives a
        // negative wait, which the sleep raises to 0.
        for (int i = 0; i < count; ++i)
            wait = std::min(wait, timer->period[i] - check_task(timer, i));
        if (!timer->running.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(wait, 0)));
    }
}
