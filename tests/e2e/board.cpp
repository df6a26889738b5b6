/*
 * Starts the simulator, the test pools and the daemon as child processes around one temporary
 * directory, and reads their state back from files, logs and sockets. Board::start must run before
 * start_daemon, because it fills the algorithm and the environment the daemon is launched with. A
 * pool's port travels from its output through start_pool and pool_options into the daemon's
 * options. The free functions at the end read JSON and log text leniently, so the polling checks
 * can run while an answer is still missing. Board::finish ends the processes and decides what
 * becomes of the directory.
 */
#include "board.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/api/web_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How much of the daemon's log a kept run prints.
constexpr size_t kLogTail = 6000;
// How long a simulator or a test pool may take to come up while a loaded machine starts
// many at once.
constexpr auto kProcessUp = 120s;

std::string tail(const std::string& s, size_t n) {
    return s.size() > n ? s.substr(s.size() - n) : s;
}

}  // namespace

Board::Board(const std::string& name) {
    std::string tmpl = "/tmp/basalt-" + name + "-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so dir_ is taken from tmpl only after
    // the call succeeded.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("no directory for the run: " + tmpl);
    dir_ = tmpl;
}

// After finish(true) this does nothing, so a kept directory outlives the Board; a run nobody
// finished is cleaned up here.
Board::~Board() { finish(false); }

::testing::AssertionResult Board::start(const std::string& algo, int chains,
                                        const std::vector<std::string>& extra) {
    algo_ = algo;
    sim = Process::start(std::vector<std::string>{BASALT_SIM_BIN, "--dir", dir_ + "/sim", "--algo",
                                                  algo, "--chains", std::to_string(chains)} +
                             extra,
                         {}, dir_);
    const std::string env_path = dir_ + "/sim/env";
    // The wait also stops when the simulator exits, so a failed start is reported at once and not
    // after kProcessUp. The second look at the file tells the two endings apart.
    if (!wait_for([&] { return fs::exists(env_path) || sim.ended(); }, kProcessUp) ||
        !fs::exists(env_path))
        return ::testing::AssertionFailure() << "the simulator wrote no env file:\n" << sim.err();
    // The env file holds lines of the form: export NAME='value'
    std::ifstream file(env_path);
    const std::regex line(R"(export (\w+)='([^']*)')");
    for (std::string l; std::getline(file, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line)) env[m[1]] = m[2];
    }
    // Set after the env file is read, so these values win over entries of the same name in it.
    env["BASALT_FLASH_LOG"] = dir_ + "/flash.log";
    env["HOME"] = "/nonexistent";
    if (!env.count("BASALT_FPGA_DEV"))
        return ::testing::AssertionFailure() << "the simulator's env names no FPGA device";
    return ::testing::AssertionSuccess();
}

int Board::start_pool(const std::string& name, const std::vector<std::string>& extra, int port) {
    // A name not seen before gets an empty Process here. References into a std::map survive later
    // insertions, so one taken through pool() stays good when this pool or others are started. A
    // pool already running under the name is killed first, as both would keep the same status
    // file.
    Process& p = pools_[name];
    p.kill_now(SIGKILL);
    p = Process::start(std::vector<std::string>{BASALT_POOL_BIN, "--port", std::to_string(port),
                                                "--status", dir_ + "/" + name + ".json"} +
                           extra,
                       {}, dir_);
    int found = 0;
    const std::regex listening(R"(listening on [0-9.]+:(\d+))");
    wait_for(
        [&] {
            std::smatch m;
            const std::string out = p.out();
            if (std::regex_search(out, m, listening)) found = std::stoi(m[1]);
            return found != 0 || p.ended();
        },
        kProcessUp);
    if (found == 0)
        std::fprintf(stderr, "e2e: the test pool %s got no port (asked for %d):\n%s\n",
                     name.c_str(), port, p.err().c_str());
    return found;
}

PoolCounters Board::counters(const std::string& pool_name) const {
    PoolCounters c;
    json_t* root = json_load_file((dir_ + "/" + pool_name + ".json").c_str(), 0, nullptr);
    // A file that is absent or does not parse gives zeros, which look the same as a pool without
    // shares. Callers therefore poll until a count reaches what they expect.
    if (!root) return c;
    const auto get = [root](const char* key) { return int_at(root, key); };
    c.connections = get("connections");
    c.jobs = get("jobs");
    c.shares = get("shares");
    c.accepted = get("accepted");
    c.rejected = get("rejected");
    c.known_answers = get("known_answers");
    c.mismatches = get("mismatches");
    json_decref(root);
    return c;
}

void Board::start_daemon(const std::string& bin, const std::vector<std::string>& options) {
    daemon = Process::start(std::vector<std::string>{bin, "--algo", algo_, "--no-color"} + options,
                            env, dir_);
}

bool Board::daemon_refused() const {
    return daemon.out().find("forbidden to start again") != std::string::npos;
}

std::string Board::control(const std::string& command) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a small fixed array and snprintf would cut a longer path, so the run's name has
    // to stay short.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir_ + "/sim/control.sock").c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return "error: no simulator";
    }
    const std::string text = command + "\n";
    // MSG_NOSIGNAL turns a connection the simulator has closed into a failed send, where SIGPIPE
    // would end the test process.
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string answer;
    // Reading byte by byte stops right at the newline. A closed connection or an error ends the
    // loop too, and the answer is then whatever had arrived, possibly nothing.
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    close(fd);
    return answer;
}

// The error text of control() is not JSON, so an unreachable simulator also ends up as null here.
json_t* Board::state() const { return json_loads(control("state").c_str(), 0, nullptr); }

void Board::finish(bool keep) {
    if (finished_) return;
    finished_ = true;
    // The daemon goes first, before the pools and the board it works against. All are killed
    // before the directory is removed, since a live process could still write into it.
    daemon.kill_now(SIGKILL);
    for (auto& [name, p] : pools_) p.kill_now(SIGKILL);
    sim.kill_now(SIGKILL);
    if (keep) {
        // The processes' output files are in the kept directory.
        daemon.keep_files();
        sim.keep_files();
        for (auto& [name, p] : pools_) p.keep_files();
        std::fprintf(stderr, "--- kept for inspection: %s\n--- daemon log tail:\n%s\n",
                     dir_.c_str(), tail(daemon.out(), kLogTail).c_str());
    } else {
        fs::remove_all(dir_);
    }
}

::testing::AssertionResult grows_with_the_pool(const std::function<long long()>& daemon_count,
                                               const std::function<long long()>& pool_count) {
    // Reads both counts, waits a second and reads them again; a share landing in between changes
    // one of them and the round is repeated. The test a >= 0 keeps two unreadable counts of -1
    // from passing as settled. The last values stay in the outputs for the failure message.
    const auto settled = [&](long long* ours, long long* pools) {
        return wait_for(
            [&] {
                const long long a = daemon_count(), p = pool_count();
                std::this_thread::sleep_for(1s);
                *ours = daemon_count();
                *pools = pool_count();
                return a >= 0 && a == *ours && p == *pools;
            },
            120s);
    };
    long long ours0 = -1, pool0 = -1, ours1 = -1, pool1 = -1;
    if (!settled(&ours0, &pool0))
        return ::testing::AssertionFailure()
               << "the counts never held still: daemon " << ours0 << ", pool " << pool0;
    // The daemon may have started counting later than the pool, so a lower count is fine but a
    // higher one is not.
    if (ours0 > pool0)
        return ::testing::AssertionFailure()
               << "the daemon counted " << ours0 << ", more than the pool's " << pool0;
    // Without new shares the comparison below would be 0 against 0 and prove nothing.
    if (!wait_for([&] { return pool_count() >= pool0 + 2; }, 300s))
        return ::testing::AssertionFailure()
               << "the pool accepted no two more shares after " << pool0;
    if (!settled(&ours1, &pool1))
        return ::testing::AssertionFailure()
               << "the counts never held still again: daemon " << ours1 << ", pool " << pool1;
    // Daemon 3 -> 6 with pool 5 -> 8 passes, as both grew by 3; daemon 3 -> 5 would fail.
    if (ours1 - ours0 != pool1 - pool0)
        return ::testing::AssertionFailure()
               << "daemon " << ours0 << " -> " << ours1 << ", pool " << pool0 << " -> " << pool1;
    return ::testing::AssertionSuccess();
}

std::vector<std::string> pool_options(int port, const std::string& user, const std::string& host) {
    return {"-o", host + ":" + std::to_string(port), "-u", user, "-p", "x"};
}

// The left operand is copied, so the caller's list stays unchanged. Argument-dependent lookup
// searches only std for these types, so an operator+ declared in a namespace nearer to the caller
// would hide this one.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Jansson's getters accept null, so lookups can be chained without checks. A value that is not a
// JSON integer, such as a real or a string, also reads 0.
long long int_at(json_t* obj, const char* key) {
    return static_cast<long long>(json_integer_value(json_object_get(obj, key)));
}

// Returns a copy because the text belongs to the JSON value and goes away with it.
std::string str_at(json_t* obj, const char* key) {
    const char* s = json_string_value(json_object_get(obj, key));
    return s ? s : "";
}

int web_port_of(const std::string& daemon_log) {
    static const std::regex line(R"(web status listening on 127\.0\.0\.1 port (\d+))");
    std::smatch m;
    return std::regex_search(daemon_log, m, line) ? std::stoi(m[1]) : 0;
}

::testing::AssertionResult healthy_with_rate_not_measured(int web_port, std::chrono::seconds mined,
                                                          std::chrono::seconds timeout) {
    std::string text;
    // Keeps the raw reply in text for the failure messages. A reply that does not parse gives
    // null, which the lookups below read as 0 or "".
    const auto status = [&]() -> json_t* {
        text = web_client::get(web_port, "/status.json");
        return json_loads(text.c_str(), 0, nullptr);
    };
    const bool long_enough = wait_for(
        [&] {
            json_t* root = status();
            json_t* st = json_object_get(root, "state");
            // Both times come from the daemon's own reply, so the test's clock plays no part:
            // since 1000 and time 1170 just satisfy 170 seconds.
            const bool done = str_at(st, "name") == "mining" &&
                              int_at(root, "time") - int_at(st, "since") >= mined.count();
            json_decref(root);
            return done;
        },
        timeout);
    if (!long_enough) return ::testing::AssertionFailure() << "not mining long enough:\n" << text;
    json_t* root = status();
    // Collects each failed condition, so one run shows them together.
    std::string why;
    if (!json_is_true(json_object_get(root, "rate_not_measured"))) why += "rate_not_measured; ";
    json_t* st = json_object_get(root, "state");
    if (str_at(st, "name") != "mining") why += "state; ";
    if (json_array_size(json_object_get(st, "degraded")) != 0) why += "degraded; ";
    size_t i;
    json_t* chain;
    json_array_foreach(json_object_get(root, "chains"), i, chain) {
        std::string chips = str_at(chain, "chip_status");
        // Spaces are dropped before the check: "ooo oxo" becomes "oooxo" and fails at the x. An
        // empty status fails as well.
        chips.erase(std::remove(chips.begin(), chips.end(), ' '), chips.end());
        if (chips.empty() || chips.find_first_not_of('o') != std::string::npos)
            why += "chips " + chips + "; ";
        // The member must be present and null; json_is_null is false for a missing one.
        if (!json_is_null(json_object_get(chain, "rate_2m"))) why += "a rate; ";
    }
    // The loop above runs zero times on an empty or missing list, which would otherwise pass as
    // healthy.
    if (json_array_size(json_object_get(root, "chains")) == 0) why += "no chain; ";
    json_decref(root);
    const std::string metrics = web_client::get(web_port, "/metrics");
    // The newlines pin the match to a whole line, so comment lines naming the metric do not count
    // and neither does a value such as 10.
    if (metrics.find("\nbasalt_simulated_rate_not_measured 1\n") == std::string::npos)
        why += "metrics flag; ";
    if (metrics.find("\nbasalt_chain_hashes_per_second{") != std::string::npos)
        why += "metrics rate; ";
    if (!why.empty())
        return ::testing::AssertionFailure() << why << "\n" << text << "\n" << metrics;
    return ::testing::AssertionSuccess();
}
