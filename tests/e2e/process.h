// Runs a program as a child process, with its output captured to files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The command line a test's argv runs as. The daemon's can be changed from outside:
// BASALT_E2E_DAEMON names another daemon to run in its place (one built for the board,
// say), and the words of BASALT_E2E_WRAPPER go before it ("qemu-arm -L /"). In a cross
// build the emulator goes before every program.
std::vector<std::string> command_line(std::vector<std::string> argv);
// Whether the daemon runs under a wrapper or an emulator: the process table then shows
// the wrapper's name, not the daemon's.
bool daemon_is_wrapped();

// A child process and the two files its output goes to. The record owns both: it ends a
// child still running and removes the files when it goes, unless they were kept.
struct Process {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;

    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // Starts the command line of argv (see command_line) with the extra environment;
    // stdout and stderr go to new files in `log_dir` (/tmp when empty).
    static Process start(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& log_dir = {});
    // Waits up to the time-out; returns the exit status, or -1 after killing it on time-out.
    int wait(int timeout_seconds);
    void kill_now(int sig);
    // Whether the child has ended (it is reaped then).
    bool ended();
    std::string out() const;
    std::string err() const;
    // The output files stay when the record goes (a failed test's, for inspection).
    void keep_files() { keep_files_ = true; }

private:
    void release();
    bool keep_files_ = false;
};

// Runs to completion and returns the exit status.
int run(const std::vector<std::string>& argv, std::string* out, std::string* err,
        int timeout_seconds = 60, const std::map<std::string, std::string>& env = {});
std::string read_file(const std::string& path);

// Polls `done` until it holds or the time is up; its last answer.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout);
