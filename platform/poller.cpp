#include "platform/poller.h"

#include <utility>

Poller::Start Poller::start(const std::function<bool()>& setup) {
    basalt::LockGuard lock(mutex_);
    if (running_) return Start::kRunning;
    if (setup && !setup()) return Start::kSetupFailed;
    running_ = true;
    thread_ = std::thread(&Poller::loop, this);
    return Start::kStarted;
}

bool Poller::stop() {
    std::thread thread;
    {
        basalt::LockGuard lock(mutex_);
        if (!running_) return false;
        running_ = false;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
    return true;
}

void Poller::pause() {
    const auto deadline = std::chrono::steady_clock::now() + interval_;
    while (running_ && wake_.wait_until(mutex_, deadline) != std::cv_status::timeout) {
    }
}

void Poller::loop() {
    mutex_.lock();
    while (running_) {
        mutex_.unlock();
        pass_();
        mutex_.lock();
        pause();
    }
    mutex_.unlock();
}
