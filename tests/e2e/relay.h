// A TCP relay between the daemon and a test pool that can turn hostile on command: it
// forwards every line both ways until told to drip the pool's bytes, to swallow the pool's
// answers to submissions, or to inject replies nobody asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

class Relay {
public:
    enum class Mode {
        pass,     // every byte both ways, as it comes
        drip,     // the pool's bytes one at a time, `drip_gap` apart, never a newline
        swallow,  // the pool's answers to submissions dropped, everything else passed
        inject,   // after each answer to a submission: the same answer again, its opposite,
                  // and an accepting answer to an id never sent
    };

    // Listens on 127.0.0.1 (any free port) and connects each client to the pool's port.
    explicit Relay(int pool_port, std::chrono::milliseconds drip_gap = std::chrono::seconds(10));
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay();

    int port() const { return port_; }
    void set_mode(Mode mode) { mode_ = mode; }
    // Answers to submissions swallowed and lines injected so far.
    int swallowed() const { return swallowed_; }
    int injected() const { return injected_; }
    int connections() const { return connections_; }

private:
    void accept_loop();
    void serve(int client);

    int pool_port_;
    std::chrono::milliseconds drip_gap_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<Mode> mode_{Mode::pass};
    std::atomic<bool> stop_{false};
    std::atomic<int> swallowed_{0}, injected_{0}, connections_{0};
    std::mutex threads_lock_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};
