// A task timer: a fixed list of periodic tasks run by one thread of its own, which sleeps
// until the next task is due. The monitor fills its timers before starting them; tasks are
// never removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>

// A task gets the milliseconds since its previous run; its result is ignored.
using TimerTask = int (*)(int elapsed_ms);

struct TaskStamps {
    timespec last_run;    // when the task last ran, or was added, or the timer started
    timespec last_check;  // the latest check of the task
};

constexpr int kMaxTimerTasks = 256;
// Sleep of a timer that has no task: it only looks at its running flag.
constexpr int kIdleTimerSleepMs = 1000;

struct TaskTimer {
    TimerTask task[kMaxTimerTasks];
    int period[kMaxTimerTasks];  // milliseconds
    TaskStamps stamps[kMaxTimerTasks];
    int count;
    // Written by the controlling thread and read by the timer thread without a lock; the
    // join in stop_task_timer orders everything else.
    std::atomic<uint8_t> running;
    std::thread thread;
};

TaskTimer* new_task_timer();
// Adds a task due every period_ms, counted from now; -1 (nothing added) when every slot is
// taken or the timer already runs.
int add_new_task(TaskTimer* timer, TimerTask task, int period_ms);
// Restarts every period from now and starts the thread; 0, or -1 when no thread could be
// made.
int start_task_timer(TaskTimer* timer);
// Ends the thread after its current sleep and one more pass, and joins it.
void stop_task_timer(TaskTimer* timer);
void destroy_task_timer(TaskTimer* timer);
// Runs every task once, in slot order, with the milliseconds since its previous run.
void __exec_all_task(TaskTimer* timer);
// Runs every task once now; a running timer is stopped around it and started again, so
// every period restarts from this moment.
void force_exec_all_task(TaskTimer* timer);

// The body of the timer thread.
void task_timer_thread(TaskTimer* timer);

// Milliseconds from `then` to `now`: whole seconds, plus the nanosecond difference
// truncated toward zero.
int64_t elapsed_ms(const timespec& then, const timespec& now);
