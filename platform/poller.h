// A thread that runs one pass at a fixed interval until it is stopped: the GPIO lines'
// poller and the front panel's blinker. Stopping wakes it at once and joins it; a poller
// still running when its owner goes (a static at exit) is stopped first, since a running
// std::thread at destruction would abort the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "common/thread_annotations.h"

class Poller {
public:
    enum class Start { kStarted, kRunning, kSetupFailed };

    Poller(std::chrono::milliseconds interval, void (*pass)()) : interval_(interval), pass_(pass) {}
    ~Poller() { stop(); }
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Runs `setup` and starts the thread, both under the poller's lock so that two starts do
    // not both set up. kRunning (setup not run) when it runs already; kSetupFailed (thread
    // not started) when setup returns false.
    Start start(const std::function<bool()>& setup = {}) EXCLUDES(mutex_);
    // Stops and joins the thread; false when it was not running.
    bool stop() EXCLUDES(mutex_);

private:
    void loop() EXCLUDES(mutex_);
    // Waits out one interval, or less when the thread is stopped.
    void pause() REQUIRES(mutex_);

    const std::chrono::milliseconds interval_;
    void (*const pass_)();
    basalt::Mutex mutex_;
    std::condition_variable_any wake_;
    bool running_ GUARDED_BY(mutex_) = false;
    std::thread thread_ GUARDED_BY(mutex_);
};
