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
#include <sstream>
#include <thread>

#include "board.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Mining : public ::testing::Test {
protected:
    void TearDown() override { board_.finish(HasFailure()); }

    void start_board(int chains, const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(board_.start(algo_, chains, extra));
    }

    void start_daemon(const std::vector<std::string>& pool_args,
                      const std::vector<std::string>& extra = {}) {
        board_.start_daemon(daemon_bin_, std::vector<std::string>{"-P"} + extra + pool_args);
    }

    int start_pool(const std::string& name, const std::vector<std::string>& extra = {},
                   int port = 0) {
        return board_.start_pool(name, extra, port);
    }
    Process& pool(const std::string& name) { return board_.pool(name); }
    PoolCounters status(const std::string& name) { return board_.counters(name); }

    std::string algo_ = "ckb";
    // The copy of the daemon that runs side by side with other tests' daemons; a test of
    // the single-instance check starts the daemon itself.
    std::string daemon_bin_ = BASALT_E2E_BIN;
    Board board_{"mining"};
    Process& daemon_ = board_.daemon;
};

}  // namespace

TEST_F(Mining, CkbOnTwoChainsGetsGoldenSharesAcceptedAndLosesNone) {
    daemon_bin_ = BASALT_BIN;
    start_board(2, {"--known-answers"});
    const int port = start_pool("pool", {"--known-answers"});
    ASSERT_NE(port, 0) << pool("pool").err();
    start_daemon(pool_options(port, "e2e.worker"));

    ASSERT_TRUE(wait_for([&] { return status("pool").accepted >= 2; }, kFirstShare))
        << "pool verdicts:\n"
        << pool("pool").out();

    // A second daemon refuses to start while this one runs (which it can tell only when
    // the process table shows this one by its name, not an emulator's).
    // The usage text starts nothing, and is printed all the same.
    if (!daemon_is_wrapped()) {
        std::vector<std::string> second = {BASALT_BIN, "--algo", "ckb"};
        for (const std::string& o : pool_options(port, "e2e.second")) second.push_back(o);
        std::string out, err;
        EXPECT_EQ(run(second, &out, &err, 60, board_.env), 1);
        EXPECT_NE(out.find("basalt is forbidden to start again as it is already started, will "
                           "exit immediately."),
                  std::string::npos)
            << out;
        out.clear();
        EXPECT_EQ(run({BASALT_BIN, "--help"}, &out, &err, 60, board_.env), 0) << out << err;
        EXPECT_NE(out.find("--help"), std::string::npos) << out;
        EXPECT_EQ(out.find("forbidden to start again"), std::string::npos) << out;
    }

    // SIGINT ends the daemon at once with status 0; then every share it sent must have
    // been judged by the pool, and none rejected.
    daemon_.kill_now(SIGINT);
    EXPECT_EQ(daemon_.wait(30), 0);
    const std::string log = daemon_.out();
    EXPECT_NE(log.find("SIGINT received, exiting"), std::string::npos);
    const size_t sent = occurrences(log, "\"mining.submit\"");
    // The pool writes its counts a moment after its last verdict.
    wait_for([&] { return status("pool").shares >= static_cast<long long>(sent); }, 60s);
    const PoolCounters st = status("pool");
    EXPECT_EQ(static_cast<long long>(sent), st.shares) << "pool verdicts:\n" << pool("pool").out();
    EXPECT_EQ(st.rejected, 0) << pool("pool").out();
    EXPECT_EQ(st.mismatches, 0);
    EXPECT_GE(st.known_answers, 2);
    EXPECT_NE(log.find("detect 27 chips"), std::string::npos);
}

// A job whose extranonce2 the chips fill whole (5 bytes) gives every chain and every push
// the same work: the chips of both chains find the same share again and again. It reaches
// the pool once.
TEST_F(Mining, CkbWithAFiveByteExtranonce2SendsNoShareTwice) {
    // The vector whose block nonce leaves the pool an extranonce2 of 5 bytes.
    json_error_t err;
    json_t* all = json_load_file(BASALT_VECTORS_DIR "/ckb_pow.json", 0, &err);
    ASSERT_NE(all, nullptr) << err.text;
    json_t* picked = json_array();
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(all, "vectors"), i, v) {
        const std::string nonce = str_at(v, "nonce_field_hex");
        if (nonce.size() == 32 && nonce.substr(20, 2) != "00") json_array_append(picked, v);
    }
    ASSERT_EQ(json_array_size(picked), 1u);
    const std::string vectors = board_.dir() + "/ckb_n2_5.json";
    json_t* file = json_pack("{s:s,s:o}", "source", "one block of ckb_pow.json", "vectors", picked);
    ASSERT_EQ(json_dump_file(file, vectors.c_str(), 0), 0);
    json_decref(file);
    json_decref(all);

    // The pool sizes the extranonce2 at 5 bytes (it does so by default only for the known
    // answers): the counters write nothing, so both chains search the same work.
    start_board(2);
    const int port =
        start_pool("pool", {"--vectors", vectors, "--vectors-only", "--extranonce2", "5"});
    ASSERT_NE(port, 0) << pool("pool").err();
    start_daemon(pool_options(port, "e2e.worker"));
    const std::string dropped = "found a share already sent, dropped";
    ASSERT_TRUE(wait_for(
        [&] {
            return status("pool").accepted >= 1 && daemon_.out().find(dropped) != std::string::npos;
        },
        kFirstShare))
        << "pool verdicts:\n"
        << pool("pool").out();

    daemon_.kill_now(SIGINT);
    EXPECT_EQ(daemon_.wait(30), 0);
    // Every submission the daemon logged before it ended reaches the pool, which may still
    // be reading them.
    const std::string log = daemon_.out();
    const auto sent = static_cast<long long>(occurrences(log, "\"mining.submit\""));
    PoolCounters st;
    EXPECT_TRUE(wait_for([&] { return (st = status("pool")).shares >= sent; }, 30s));
    EXPECT_EQ(sent, st.shares);
    EXPECT_EQ(st.rejected, 0) << pool("pool").out();
    EXPECT_EQ(pool("pool").out().find("Duplicate share"), std::string::npos) << pool("pool").out();
}

TEST_F(Mining, RejectedShareIsCountedWithItsReason) {
    start_board(1);
    const int port = start_pool("pool", {"--reject", "Low difficulty share"});
    ASSERT_NE(port, 0);
    start_daemon(pool_options(port, "e2e.worker"));

    ASSERT_TRUE(wait_for(
        [&] {
            return daemon_.out().find("pool 0 reject reason: Low difficulty share") !=
                   std::string::npos;
        },
        kFirstShare))
        << "pool verdicts:\n"
        << pool("pool").out();
    EXPECT_GE(status("pool").rejected, 1);
    EXPECT_EQ(status("pool").accepted, 0);
}

// Slow on purpose: the watchdog moves back to a pool only after it has been up for more
// than 120 seconds.
TEST_F(Mining, FailoverToTheSecondPoolAndBackToTheFirst) {
    start_board(2);
    const int port_a = start_pool("pool-a");
    const int port_b = start_pool("pool-b");
    ASSERT_NE(port_a, 0);
    ASSERT_NE(port_b, 0);
    start_daemon(pool_options(port_a, "e2e.a") + pool_options(port_b, "e2e.b") +
                 std::vector<std::string>{"-R", "2"});

    ASSERT_TRUE(wait_for([&] { return status("pool-a").accepted >= 1; }, kFirstShare))
        << pool("pool-a").out();
    EXPECT_EQ(status("pool-b").shares, 0);

    // The first pool dies: shares go on at the second.
    pool("pool-a").kill_now(SIGKILL);
    ASSERT_TRUE(wait_for([&] { return status("pool-b").accepted >= 1; }, 240s))
        << daemon_.out().substr(0, 0) << pool("pool-b").out();

    // The first pool comes back on its port; after 120 seconds of it being up the
    // watchdog returns to it.
    ASSERT_EQ(start_pool("pool-a-again", {}, port_a), port_a);
    ASSERT_TRUE(wait_for([&] { return status("pool-a-again").accepted >= 1; }, 420s))
        << "pool a verdicts:\n"
        << pool("pool-a-again").out();
    EXPECT_EQ(status("pool-a-again").rejected, 0);
    EXPECT_NE(daemon_.out().find("stable for >120 seconds"), std::string::npos);
}

// VBK end to end: the pool's golden header has a timestamp far in the future, so the
// daemon's first chain hashes it unchanged and the simulated chips answer with its nonce.
TEST_F(Mining, VbkGoldenShareMempoolUpdateAndTimeTooNew) {
    algo_ = "vbk";
    // Results that do not verify: hardware errors.
    start_board(1, {"--bad-rate", "2", "--known-answers"});
    const int port =
        start_pool("pool", {"--algo", "vbk", "--job-interval", "20", "--known-answers"});
    ASSERT_NE(port, 0) << pool("pool").err();
    start_daemon(pool_options(port, "e2e.worker"), {"-D"});

    ASSERT_TRUE(wait_for([&] { return status("pool").accepted >= 1 || board_.daemon_refused(); },
                         kFirstShare))
        << "pool verdicts:\n"
        << pool("pool").out();
    ASSERT_FALSE(board_.daemon_refused()) << "another basalt runs on this machine: try again later";
    // The pool's next message is a mempool update (job 2, another merkle root): a new job.
    ASSERT_TRUE(wait_for(
        [&] {
            return daemon_.out().find("work generator switched to new job 2") != std::string::npos;
        },
        90s));
    // Then job 3 brings the golden header back, and its share.
    ASSERT_TRUE(wait_for([&] { return status("pool").accepted >= 2; }, 90s)) << pool("pool").out();
    // Wait for the mempool update after it, so that the next pool's golden job is new work.
    ASSERT_TRUE(wait_for(
        [&] {
            return daemon_.out().find("work generator switched to new job 4") != std::string::npos;
        },
        90s));
    const PoolCounters a = status("pool");
    EXPECT_EQ(a.rejected, 0) << pool("pool").out();
    EXPECT_EQ(a.mismatches, 0);
    EXPECT_EQ(a.known_answers, a.accepted);
    EXPECT_NE(daemon_.out().find("check_nonce_vbk hw error"), std::string::npos);

    // A pool that answers every share with "time-too-new" on the same port: the daemon
    // hangs up after the reply and connects again.
    pool("pool").kill_now(SIGKILL);
    ASSERT_EQ(start_pool("pool-b",
                         {"--algo", "vbk", "--job-interval", "20", "--known-answers", "--reject",
                          "time-too-new"},
                         port),
              port);
    ASSERT_TRUE(wait_for([&] { return status("pool-b").rejected >= 1; }, 180s))
        << pool("pool-b").out();
    ASSERT_TRUE(wait_for([&] { return status("pool-b").connections >= 2; }, 120s))
        << pool("pool-b").out();
    EXPECT_NE(
        daemon_.out().find("Submitting a share failed for the following reason: time-too-new"),
        std::string::npos);
    EXPECT_NE(daemon_.out().find("Stratum connection interrupted"), std::string::npos);

    // Every share the daemon sent was judged, and no noise result was among them.
    daemon_.kill_now(SIGINT);
    EXPECT_EQ(daemon_.wait(30), 0);
    const size_t sent = occurrences(daemon_.out(), "\"MINING_SUBMIT\"");
    wait_for(
        [&] {
            return status("pool").shares + status("pool-b").shares >= static_cast<long long>(sent);
        },
        60s);
    const PoolCounters b = status("pool-b");
    EXPECT_EQ(static_cast<long long>(sent), status("pool").shares + b.shares)
        << pool("pool").out() << pool("pool-b").out();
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
    const int port = start_pool("pool");
    ASSERT_NE(port, 0) << pool("pool").err();
    start_daemon(pool_options(port, "e2e.worker"), {"-B", "-D"});

    // The foreground process exits with 0 at once; the daemonised child mines.
    EXPECT_EQ(daemon_.wait(60), 0);
    ASSERT_TRUE(wait_for([&] { return (child_ = find_child()) > 0; }, 30s)) << daemon_.out();
    ASSERT_TRUE(wait_for([&] { return status("pool").accepted >= 2; }, kFirstShare))
        << "pool verdicts:\n"
        << pool("pool").out();
    EXPECT_EQ(status("pool").rejected, 0);

    ::kill(child_, c.sig);
    EXPECT_TRUE(wait_for([&] { return daemon_.out().find(c.logged) != std::string::npos; }, 60s))
        << c.logged;
    if (c.ends) {
        EXPECT_EQ(wait_child(60s), 0);
        // A stop leaves no chain powered.
        json_t* state = board_.state();
        ASSERT_NE(state, nullptr);
        size_t i;
        json_t* chain;
        json_array_foreach(json_object_get(state, "chains"), i, chain) {
            EXPECT_FALSE(json_is_true(json_object_get(chain, "powered"))) << "chain " << i;
        }
        json_decref(state);
        return;
    }
    // It goes on: alive a while later and still getting shares accepted.
    const long long before = status("pool").accepted;
    EXPECT_EQ(wait_child(3s), -1);
    EXPECT_TRUE(wait_for([&] { return status("pool").accepted > before; }, 120s))
        << pool("pool").out();
}

INSTANTIATE_TEST_SUITE_P(Signals, Background,
                         ::testing::Values(SignalCase{SIGINT, "SIGINT received, exiting", true},
                                           SignalCase{SIGTERM, "SIGTERM received, exiting", true},
                                           SignalCase{SIGHUP, "SIGHUP received", false}),
                         signal_name);
