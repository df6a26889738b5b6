#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "monitor/task_timer.h"

namespace {

using namespace std::chrono_literals;

// Tasks are plain functions: each records into its own slot here.
std::atomic<int> g_runs[4];
std::atomic<int> g_last_elapsed[4];
// Runs made on the thread named here (a forced pass runs on its caller).
std::atomic<std::thread::id> g_caller;
std::atomic<int> g_caller_runs[4];
std::mutex g_order_lock;
std::vector<int> g_order;

template <int N>
int record(int elapsed) {
    g_runs[N].fetch_add(1);
    if (std::this_thread::get_id() == g_caller.load()) g_caller_runs[N].fetch_add(1);
    g_last_elapsed[N].store(elapsed);
    std::lock_guard<std::mutex> lock(g_order_lock);
    g_order.push_back(N);
    return 0;
}

class TaskTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 4; ++i) g_runs[i] = 0, g_last_elapsed[i] = 0, g_caller_runs[i] = 0;
        g_caller = std::thread::id();
        g_order.clear();
        timer_ = new_task_timer();
        ASSERT_NE(timer_, nullptr);
    }
    void TearDown() override { destroy_task_timer(timer_); }
    TaskTimer* timer_ = nullptr;
};

TEST_F(TaskTimerTest, RunsEachTaskWhenItsPeriodHasElapsedAndNotBefore) {
    ASSERT_EQ(add_new_task(timer_, record<0>, 40), 0);
    ASSERT_EQ(add_new_task(timer_, record<1>, 60000), 0);
    ASSERT_EQ(start_task_timer(timer_), 0);
    std::this_thread::sleep_for(300ms);
    stop_task_timer(timer_);
    EXPECT_GE(g_runs[0].load(), 3);
    EXPECT_LE(g_runs[0].load(), 9);
    EXPECT_GE(g_last_elapsed[0].load(), 40);
    EXPECT_EQ(g_runs[1].load(), 0);
}

TEST_F(TaskTimerTest, TasksDueTogetherRunInSlotOrder) {
    add_new_task(timer_, record<2>, 50);
    add_new_task(timer_, record<0>, 50);
    add_new_task(timer_, record<1>, 50);
    start_task_timer(timer_);
    std::this_thread::sleep_for(130ms);
    stop_task_timer(timer_);
    std::lock_guard<std::mutex> lock(g_order_lock);
    ASSERT_GE(g_order.size(), 3u);
    for (std::size_t i = 0; i + 2 < g_order.size(); i += 3)
        EXPECT_EQ((std::vector<int>{g_order[i], g_order[i + 1], g_order[i + 2]}),
                  (std::vector<int>{2, 0, 1}));
}

TEST_F(TaskTimerTest, StopFinishesTheSleepAndRunsWhatFellDueOnceMore) {
    add_new_task(timer_, record<0>, 400);
    start_task_timer(timer_);
    std::this_thread::sleep_for(100ms);  // the thread's first pass is long done
    stop_task_timer(timer_);
    // The thread slept until the task was due, ran it in its last pass, then ended.
    EXPECT_EQ(g_runs[0].load(), 1);
    EXPECT_GE(g_last_elapsed[0].load(), 400);
    EXPECT_FALSE(timer_->thread.joinable());
}

TEST_F(TaskTimerTest, ForcedRunCallsEveryTaskOnceAndRestartsThePeriods) {
    add_new_task(timer_, record<0>, 300);
    add_new_task(timer_, record<1>, 300);
    start_task_timer(timer_);
    std::this_thread::sleep_for(20ms);
    g_caller = std::this_thread::get_id();
    force_exec_all_task(timer_);
    g_caller = std::thread::id();
    // The stop lets the thread finish its sleep and its last pass, which may run the tasks
    // that fell due meanwhile; then the forced pass, on this thread, runs every task once.
    for (int i : {0, 1}) {
        EXPECT_EQ(g_caller_runs[i].load(), 1) << "task " << i;
        EXPECT_LE(g_runs[i].load(), 2);
    }
    EXPECT_TRUE(timer_->running.load());
    EXPECT_TRUE(timer_->thread.joinable());
    const int after_force = g_runs[0].load();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(g_runs[0].load(), after_force) << "periods restart at the forced run";
    stop_task_timer(timer_);
    EXPECT_GE(g_runs[0].load(), after_force + 1);

    // Stopped timers run their tasks once and stay stopped.
    TaskTimer* idle = new_task_timer();
    add_new_task(idle, record<2>, 60000);
    force_exec_all_task(idle);
    EXPECT_EQ(g_runs[2].load(), 1);
    EXPECT_FALSE(idle->running.load());
    destroy_task_timer(idle);
}

TEST_F(TaskTimerTest, SlotsAreBoundedAndFixedOnceRunning) {
    for (int i = 0; i < kMaxTimerTasks; ++i) ASSERT_EQ(add_new_task(timer_, record<0>, 60000), 0);
    EXPECT_EQ(add_new_task(timer_, record<0>, 60000), -1);
    EXPECT_EQ(timer_->count, kMaxTimerTasks);

    TaskTimer* other = new_task_timer();
    start_task_timer(other);
    EXPECT_EQ(add_new_task(other, record<1>, 10), -1);
    EXPECT_EQ(start_task_timer(other), -1);  // one thread per timer
    destroy_task_timer(other);
}

TEST_F(TaskTimerTest, ATimerWithoutTasksStillStops) {
    start_task_timer(timer_);
    std::this_thread::sleep_for(10ms);
    stop_task_timer(timer_);
    EXPECT_FALSE(timer_->thread.joinable());
}

// Whole seconds and the nanosecond difference are converted apart, the latter truncated
// toward zero: across a second boundary that reads up to a millisecond more.
TEST(ElapsedMs, ConvertsSecondsAndTruncatedNanosecondsApart) {
    EXPECT_EQ(elapsed_ms({1, 999'999'999}, {2, 0}), 1);
    EXPECT_EQ(elapsed_ms({1, 500'000'000}, {3, 0}), 1500);
    EXPECT_EQ(elapsed_ms({5, 0}, {5, 1'999'999}), 1);
}

}  // namespace
