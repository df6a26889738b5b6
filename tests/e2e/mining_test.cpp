// The daemon mining on the simulated board against the test pool, as a user runs them:
// three processes, the daemon pointed at the others through the simulator's env file.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct PoolStatus {
    long long connections = 0, shares = 0, accepted = 0, rejected = 0, known_answers = 0,
              mismatches = 0;
};

PoolStatus read_status(const std::string& path) {
    PoolStatus st;
    json_error_t err;
    json_t* root = json_load_file(path.c_str(), 0, &err);
    if (!root) return st;
    auto get = [root](const char* key) {
        return static_cast<long long>(json_integer_value(json_object_get(root, key)));
    };
    st.connections = get("connections");
    st.shares = get("shares");
    st.accepted = get("accepted");
    st.rejected = get("rejected");
    st.known_answers = get("known_answers");
    st.mismatches = get("mismatches");
    json_decref(root);
    return st;
}

class Mining : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/basalt-mining-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override {
        for (Process* p : {&daemon_, &pool_b_, &pool_a_, &sim_}) p->kill_now(SIGKILL);
        if (HasFailure()) {
            std::fprintf(stderr, "--- kept for inspection: %s\n--- daemon log tail:\n%s\n",
                         dir_.c_str(), tail(daemon_.out(), 6000).c_str());
        } else {
            fs::remove_all(dir_);
        }
    }

    static std::string tail(const std::string& s, size_t n) {
        return s.size() > n ? s.substr(s.size() - n) : s;
    }

    void start_board(int chains, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {
            BASALT_SIM_BIN, "--dir",    dir_ + "/sim",         "--algo",
            algo_,          "--chains", std::to_string(chains)};
        args.insert(args.end(), extra.begin(), extra.end());
        sim_ = Process::start(args);
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ + "/sim/env"); }, 30s)) << sim_.err();
        // The env file holds lines of the form: export NAME='value'
        std::ifstream env(dir_ + "/sim/env");
        const std::regex line(R"(export (\w+)='([^']*)')");
        for (std::string l; std::getline(env, l);) {
            std::smatch m;
            if (std::regex_search(l, m, line)) env_[m[1]] = m[2];
        }
        ASSERT_TRUE(env_.count("BASALT_FPGA_DEV"));
        env_["BASALT_FLASH_LOG"] = dir_ + "/flash.log";
        env_["HOME"] = "/nonexistent";
    }

    // Starts a test pool and returns its port (0 when it did not come up).
    int start_pool(Process& p, const std::string& name, std::vector<std::string> extra = {},
                   int port = 0) {
        std::vector<std::string> args = {BASALT_POOL_BIN, "--port", std::to_string(port),
                                         "--status", dir_ + "/" + name + ".json"};
        args.insert(args.end(), extra.begin(), extra.end());
        p = Process::start(args);
        int found = 0;
        const std::regex listening(R"(listening on [0-9.]+:(\d+))");
        wait_for(
            [&] {
                std::smatch m;
                const std::string out = p.out();
                if (std::regex_search(out, m, listening)) found = std::stoi(m[1]);
                return found != 0;
            },
            30s);
        return found;
    }

    void start_daemon(const std::vector<std::string>& pool_args,
                      const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {daemon_bin_, "--algo", algo_, "--no-color", "-P"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), pool_args.begin(), pool_args.end());
        daemon_ = Process::start(args, env_);
    }

    PoolStatus status(const std::string& name) { return read_status(dir_ + "/" + name + ".json"); }

    std::string algo_ = "ckb";
    // The copy of the daemon that runs side by side with other tests' daemons; a test of
    // the single-instance check starts the daemon itself.
    std::string daemon_bin_ = BASALT_E2E_BIN;
    std::string dir_;
    std::map<std::string, std::string> env_;
    Process sim_, pool_a_, pool_b_, daemon_;
};

// Start-up powers the chains, pauses 8 seconds, detects the baud and sets up 27 chips per
// chain before the pool is contacted: allow for all of it.
constexpr auto kFirstShare = 300s;

}  // namespace

TEST_F(Mining, CkbOnTwoChainsGetsGoldenSharesAcceptedAndLosesNone) {
    daemon_bin_ = BASALT_BIN;
    start_board(2);
    const int port = start_pool(pool_a_, "pool");
    ASSERT_NE(port, 0) << pool_a_.err();
    start_daemon({"-o", "127.0.0.1:" + std::to_string(port), "-u", "e2e.worker", "-p", "x"});

    ASSERT_TRUE(wait_for([&] { return status("pool").accepted >= 2; }, kFirstShare))
        << "pool verdicts:\n"
        << pool_a_.out();

    // A second daemon refuses to start while this one runs (which it can tell only when
    // the process table shows this one by its name, not an emulator's).
    if (!daemon_is_wrapped()) {
        std::string out, err;
        EXPECT_EQ(run({BASALT_BIN, "--help"}, &out, &err, 60, env_), 1);
        EXPECT_NE(out.find("basalt is forbidden to start again as it is already started, will "
                           "exit immediately."),
                  std::string::npos)
            << out;
    }

    // SIGINT ends the daemon at once with status 0; then every share it sent must have
    // been judged by the pool, and none rejected.
    daemon_.kill_now(SIGINT);
    EXPECT_EQ(daemon_.wait(30), 0);
    const std::string log = daemon_.out();
    EXPECT_NE(log.find("SIGINT received, exiting"), std::string::npos);
    std::this_thread::sleep_for(1s);
    const PoolStatus st = status("pool");
    const size_t sent = count(log, "\"mining.submit\"");
    EXPECT_EQ(static_cast<long long>(sent), st.shares) << "pool verdicts:\n" << pool_a_.out();
    EXPECT_EQ(st.rejected, 0) << pool_a_.out();
    EXPECT_EQ(st.mismatches, 0);
    EXPECT_GE(st.known_answers, 2);
    EXPECT_NE(log.find("detect 27 chips"), std::string::npos);
}

TEST_F(Mining, RejectedShareIsCountedWithItsReason) {
    start_board(1);
    const int port = start_pool(pool_a_, "pool", {"--reject", "Low difficulty share"});
    ASSERT_NE(port, 0);
    start_daemon({"-o", "127.0.0.1:" + std::to_string(port), "-u", "e2e.worker", "-p", "x"});

    ASSERT_TRUE(wait_for(
        [&] {
            return daemon_.out().find("pool 0 reject reason: Low difficulty share") !=
                   std::string::npos;
        },
        kFirstShare))
        << "pool verdicts:\n"
        << pool_a_.out();
    EXPECT_GE(status("pool").rejected, 1);
    EXPECT_EQ(status("pool").accepted, 0);
}

// Slow on purpose: the watchdog moves back to a pool only after it has been up for more
// than 120 seconds.
TEST_F(Mining, FailoverToTheSecondPoolAndBackToTheFirst) {
    start_board(2);
    const int port_a = start_pool(pool_a_, "pool-a");
    const int port_b = start_pool(pool_b_, "pool-b");
    ASSERT_NE(port_a, 0);
    ASSERT_NE(port_b, 0);
    start_daemon({"-o", "127.0.0.1:" + std::to_string(port_a), "-u", "e2e.a", "-p", "x", "-o",
                  "127.0.0.1:" + std::to_string(port_b), "-u", "e2e.b", "-p", "x", "-R", "2"});

    ASSERT_TRUE(wait_for([&] { return status("pool-a").accepted >= 1; }, kFirstShare))
        << pool_a_.out();
    EXPECT_EQ(status("pool-b").shares, 0);

    // The first pool dies: shares go on at the second.
    pool_a_.kill_now(SIGKILL);
    ASSERT_TRUE(wait_for([&] { return status("pool-b").accepted >= 1; }, 240s))
        << daemon_.out().substr(0, 0) << pool_b_.out();

    // The first pool comes back on its port; after 120 seconds of it being up the
    // watchdog returns to it.
    ASSERT_EQ(start_pool(pool_a_, "pool-a-again", {}, port_a), port_a);
    ASSERT_TRUE(wait_for([&] { return status("pool-a-again").accepted >= 1; }, 420s))
        << "pool a verdicts:\n"
        << pool_a_.out();
    EXPECT_EQ(status("pool-a-again").rejected, 0);
    EXPECT_NE(daemon_.out().find("stable for >120 seconds"), std::string::npos);
}

// VBK end to end: the pool's golden header has a timestamp far in the future, so the
// daemon's first chain hashes it unchanged and the simulated chips answer with its nonce.
TEST_F(Mining, VbkGoldenShareMempoolUpdateAndTimeTooNew) {
    algo_ = "vbk";
    start_board(1, {"--bad-rate", "2"});  // results that do not verify: hardware errors
    const int port = start_pool(pool_a_, "pool", {"--algo", "vbk", "--job-interval", "20"});
    ASSERT_NE(port, 0) << pool_a_.err();
    start_daemon({"-o", "127.0.0.1:" + std::to_string(port), "-u", "e2e.worker", "-p", "x"},
                 {"-D"});

    const auto refused = [&] {
        return daemon_.out().find("forbidden to start again") != std::string::npos;
    };
    ASSERT_TRUE(wait_for([&] { return status("pool").accepted >= 1 || refused(); }, kFirstShare))
        << "pool verdicts:\n"
        << pool_a_.out();
    ASSERT_FALSE(refused()) << "another basalt runs on this machine: try again later";
    // The pool's next message is a mempool update (job 2, another merkle root): a new job.
    ASSERT_TRUE(wait_for(
        [&] {
            return daemon_.out().find("work generator switched to new job 2") != std::string::npos;
        },
        90s));
    // Then job 3 brings the golden header back, and its share.
    ASSERT_TRUE(wait_for([&] { return status("pool").accepted >= 2; }, 90s)) << pool_a_.out();
    // Wait for the mempool update after it, so that the next pool's golden job is new work.
    ASSERT_TRUE(wait_for(
        [&] {
            return daemon_.out().find("work generator switched to new job 4") != std::string::npos;
        },
        90s));
    const PoolStatus a = status("pool");
    EXPECT_EQ(a.rejected, 0) << pool_a_.out();
    EXPECT_EQ(a.mismatches, 0);
    EXPECT_EQ(a.known_answers, a.accepted);
    EXPECT_NE(daemon_.out().find("check_nonce_vbk hw error"), std::string::npos);

    // A pool that answers every share with "time-too-new" on the same port: the daemon
    // hangs up after the reply and connects again.
    pool_a_.kill_now(SIGKILL);
    ASSERT_EQ(
        start_pool(pool_b_, "pool-b",
                   {"--algo", "vbk", "--job-interval", "20", "--reject", "time-too-new"}, port),
        port);
    ASSERT_TRUE(wait_for([&] { return status("pool-b").rejected >= 1; }, 180s)) << pool_b_.out();
    ASSERT_TRUE(wait_for([&] { return status("pool-b").connections >= 2; }, 120s)) << pool_b_.out();
    EXPECT_NE(
        daemon_.out().find("Submitting a share failed for the following reason: time-too-new"),
        std::string::npos);
    EXPECT_NE(daemon_.out().find("Stratum connection interrupted"), std::string::npos);

    // Every share the daemon sent was judged, and no noise result was among them.
    daemon_.kill_now(SIGINT);
    EXPECT_EQ(daemon_.wait(30), 0);
    std::this_thread::sleep_for(1s);
    const PoolStatus b = status("pool-b");
    const size_t sent = count(daemon_.out(), "\"MINING_SUBMIT\"");
    EXPECT_EQ(static_cast<long long>(sent), status("pool").shares + b.shares)
        << pool_a_.out() << pool_b_.out();
    EXPECT_EQ(b.accepted, 0);
    EXPECT_EQ(b.known_answers, b.shares);
}

namespace {

// What a signal does to the daemon while it mines (in daemon mode all three are handled).
struct SignalCase {
    int sig;
    const char* logged;
    bool ends;  // ends with kExitOk; otherwise it goes on mining
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << "signal " << c.sig; }

std::string signal_name(const ::testing::TestParamInfo<SignalCase>& info) {
    return info.param.sig == SIGINT ? "Sigint" : info.param.sig == SIGTERM ? "Sigterm" : "Sighup";
}

// The daemon started with -B: the parent exits at once, and this process, a sub-reaper,
// adopts the daemonised child so that it can wait for it and kill it at the end.
class Background : public Mining, public ::testing::WithParamInterface<SignalCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        Mining::SetUp();
    }

    void TearDown() override {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        Mining::TearDown();
    }

    // The adopted daemon: a child of this process running the daemon binary.
    pid_t find_child() {
        const fs::path exe = fs::canonical(daemon_bin_);
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec) != exe || ec) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // pid (comm) state ppid ...
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == getpid()) return std::stoi(name);
        }
        return -1;
    }

    // Waits for the adopted child to end; its exit status, or -1 when it is still running.
    int wait_child(std::chrono::seconds timeout) {
        int status = 0;
        int result = -1;
        wait_for(
            [&] {
                if (waitpid(child_, &status, WNOHANG) != child_) return false;
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                child_ = -1;
                return true;
            },
            timeout);
        return result;
    }

    pid_t child_ = -1;
};

}  // namespace

TEST_P(Background, DaemonMinesAndAnswersSignals) {
    const SignalCase& c = GetParam();
    start_board(1);
    const int port = start_pool(pool_a_, "pool");
    ASSERT_NE(port, 0) << pool_a_.err();
    start_daemon({"-o", "127.0.0.1:" + std::to_string(port), "-u", "e2e.worker", "-p", "x"},
                 {"-B", "-D"});

    // The foreground process exits with 0 at once; the daemonised child mines.
    EXPECT_EQ(daemon_.wait(60), 0);
    ASSERT_TRUE(wait_for([&] { return (child_ = find_child()) > 0; }, 30s)) << daemon_.out();
    ASSERT_TRUE(wait_for([&] { return status("pool").accepted >= 2; }, kFirstShare))
        << "pool verdicts:\n"
        << pool_a_.out();
    EXPECT_EQ(status("pool").rejected, 0);

    ::kill(child_, c.sig);
    EXPECT_TRUE(wait_for([&] { return daemon_.out().find(c.logged) != std::string::npos; }, 10s))
        << c.logged;
    if (c.ends) {
        EXPECT_EQ(wait_child(10s), 0);
        return;
    }
    // It goes on: alive a while later and still getting shares accepted.
    const long long before = status("pool").accepted;
    EXPECT_EQ(wait_child(3s), -1);
    EXPECT_TRUE(wait_for([&] { return status("pool").accepted > before; }, 120s)) << pool_a_.out();
}

INSTANTIATE_TEST_SUITE_P(Signals, Background,
                         ::testing::Values(SignalCase{SIGINT, "SIGINT received, exiting", true},
                                           SignalCase{SIGTERM, "SIGTERM received, exiting", true},
                                           SignalCase{SIGHUP, "SIGHUP received", false}),
                         signal_name);
