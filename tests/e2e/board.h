// One run of the daemon on the simulated board against test pools, as a user starts them:
// the simulator in a directory of the run's own, the daemon pointed at it through the
// simulator's env file, the pools it mines on, and the simulator's control socket. Ending
// the run ends every process and removes the directory, unless it is kept for inspection.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "process.h"

// Start-up powers the chains, pauses 8 seconds, detects the baud and sets up the chips
// before any pool is contacted: the first share may take this long.
inline constexpr std::chrono::seconds kFirstShare{300};
// The monitor's chip test runs every 120 seconds, its first pass once every chain has its
// first work (a few seconds into mining) and its first real test at the second pass: a
// board that has mined this long has had its chips judged, with 50 seconds to spare for a
// slow first work.
inline constexpr std::chrono::seconds kMinedForTheChipTest{170};

// What a test pool counted, from the status file it keeps (zeros while it has none).
struct PoolCounters {
    long long connections = 0, jobs = 0, shares = 0, accepted = 0, rejected = 0, known_answers = 0,
              mismatches = 0;
};

class Board {
public:
    // The run's files go to a new directory /tmp/basalt-<name>-XXXXXX.
    explicit Board(const std::string& name);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    ~Board();

    // Starts the simulator with `chains` chains mining `algo` and reads its env file into
    // env; fails when the simulator wrote no env file naming the FPGA device in time.
    ::testing::AssertionResult start(const std::string& algo, int chains,
                                     const std::vector<std::string>& extra = {});
    // Starts a test pool keeping its counts in <dir>/<name>.json, on `port` (0: any free
    // one); the port it listens on, 0 when it did not come up.
    int start_pool(const std::string& name, const std::vector<std::string>& extra = {},
                   int port = 0);
    // The pool started under this name (a process not yet started before that).
    Process& pool(const std::string& name) { return pools_[name]; }
    PoolCounters counters(const std::string& pool_name) const;
    // Starts the daemon `bin` mining the board's algorithm, with the board's env and the
    // options after "--algo <algo> --no-color".
    void start_daemon(const std::string& bin, const std::vector<std::string>& options);
    // Whether the daemon refused to start because another one runs on this machine.
    bool daemon_refused() const;

    // One command on the simulator's control socket: its answer line without the newline,
    // or "error: no simulator".
    std::string control(const std::string& command) const;
    // The simulator's report of the board ("state"), parsed; null when it does not parse.
    // The caller frees it.
    json_t* state() const;

    // Ends every process. A kept directory (with every process's output in its
    // basalt-e2e-{out,err}-* files) is named on stderr with the tail of the daemon's log;
    // otherwise it is removed. Later calls do nothing.
    void finish(bool keep);

    const std::string& dir() const { return dir_; }

    // The environment the daemon runs with: the simulator's env file, a flash log in the
    // run's directory and a HOME that holds no configuration file.
    std::map<std::string, std::string> env;
    Process sim, daemon;

private:
    std::string dir_;
    std::string algo_;
    std::map<std::string, Process> pools_;
    bool finished_ = false;
};

// Whether the daemon's count of accepted shares grows with the pool's. The daemon counts
// from the start of its API (which resets the run's statistics), so the two are compared by
// how much they grow, read at moments when no share is in flight (both unchanged for 1 s):
// from one such moment to another at least two shares later. A count reads -1 while it
// cannot be read.
::testing::AssertionResult grows_with_the_pool(const std::function<long long()>& daemon_count,
                                               const std::function<long long()>& pool_count);

// The port the daemon's web listener named in its log (started with "--web-listen
// 127.0.0.1:0"), 0 before it did.
int web_port_of(const std::string& daemon_log);

// Whether a simulated board whose chips send known answers only shows a healthy board with
// its rate not measured, once it has mined for `mined` (long enough for the chip test to have
// judged its chips): its web listener's status.json says rate_not_measured, mining without a
// degraded reason, every chip good and no rate, and /metrics flags it and has no rate sample.
// Waits for the board to have mined that long, at most `timeout`.
::testing::AssertionResult healthy_with_rate_not_measured(int web_port, std::chrono::seconds mined,
                                                          std::chrono::seconds timeout);

// The daemon's options for one pool on loopback ("-o", "-u", "-p").
std::vector<std::string> pool_options(int port, const std::string& user,
                                      const std::string& host = "127.0.0.1");
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b);
// A member of a JSON object: its integer (0 when there is none) or its text ("" then).
long long int_at(json_t* obj, const char* key);
std::string str_at(json_t* obj, const char* key);
size_t occurrences(const std::string& text, const std::string& what);
