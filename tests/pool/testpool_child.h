// basalt-pool as a child process for the test-pool tests.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/emulator.h"

// basalt-pool as a child process; its stdout is read line by line.
class TestPool {
public:
    // The caller's options go after the fixed ones. Port 0 lets the system pick a free port, so
    // the constructor waits for the child's first stdout line to learn which one.
    explicit TestPool(std::vector<std::string> args) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        args.insert(args.begin(), {BASALT_POOL_BIN, "--port", "0", "--job-interval", "3600"});
        args = under_emulator(args);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached when the exec fails; _exit skips the exit handlers and stdio buffers
            // inherited from the parent.
            _exit(127);
        }
        // If the parent kept its write end open, read would not report end of file after the child
        // exits.
        close(fds[1]);
        out_ = fds[0];
        const std::string first = line();
        // A line ending in ":3333" gives port 3333; a line without a colon, or no line at all,
        // gives 0.
        const auto colon = first.rfind(':');
        port_ = colon == std::string::npos ? 0 : std::atoi(first.c_str() + colon + 1);
    }
    ~TestPool() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(out_);
    }
    std::string url() const { return "stratum+tcp://127.0.0.1:" + std::to_string(port_); }
    // The next stdout line that contains `what`; empty after the timeout.
    std::string line(const std::string& what = "", int timeout_ms = 5000) {
        for (;;) {
            for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                // Lines that do not match are dropped for good, so wait for messages in the order
                // they are printed. An empty `what` matches any line.
                if (l.find(what) != std::string::npos) return l;
            }
            pollfd pfd{out_, POLLIN, 0};
            if (poll(&pfd, 1, timeout_ms) <= 0) return {};
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return {};
            // A chunk may end in the middle of a line; that part stays in buf_, even across calls,
            // until its newline arrives.
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string buf_;
};
