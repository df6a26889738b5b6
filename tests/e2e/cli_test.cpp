// The daemon's command line as a user meets it, and its start-up on the simulated board:
// what is refused before the board is touched, what the operator sees from the first
// seconds, what a failed start-up leaves of the board, and what -B's foreground reports.
#include <dirent.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "board.h"
#include "process.h"
#include "tests/api/web_client.h"

using namespace std::chrono_literals;

namespace {
const char* const kHint = "Try `BASALT --help' for more information.\n";
// No configuration file may be found by accident: HOME and the program directory hold none.
const std::map<std::string, std::string> kEnv = {{"HOME", "/nonexistent"}};
// A pool nobody answers on.
const std::vector<std::string> kDeadPool = pool_options(1, "e2e.nobody");
// Start-up powers every chain off and pauses 8 s before it powers them on.
constexpr auto kPowerOn = 60s;

// One number of the simulator's voltage controller of a chain ("pic-state"), -1 when the
// simulator does not answer.
long long pic_value(const Board& board, int chain, const char* key) {
    json_t* root =
        json_loads(board.control("pic-state " + std::to_string(chain)).c_str(), 0, nullptr);
    const long long v = root ? int_at(root, key) : -1;
    json_decref(root);
    return v;
}

bool any_chain_on(const Board& board, int chains) {
    for (int c = 0; c < chains; ++c)
        if (pic_value(board, c, "dc_dc") == 1) return true;
    return false;
}

// The port the daemon's web listener names in its log, 0 while it names none.
int web_port(const Board& board) {
    static const std::regex line(R"(web status listening on 127\.0\.0\.1 port (\d+))");
    std::smatch m;
    const std::string out = board.daemon.out();
    return std::regex_search(out, m, line) ? std::stoi(m[1]) : 0;
}

// The daemon -B left running on this board: the process whose environment names the
// board's flash log (only the daemon gets it). Ended with SIGKILL.
void kill_background_daemon(const Board& board) {
    const std::string mark = "BASALT_FLASH_LOG=" + board.dir() + "/flash.log";
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (const dirent* e = readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        // Entries are NUL-terminated: one preceded by a NUL starts an entry.
        const std::string env = '\0' + read_file("/proc/" + std::string(e->d_name) + "/environ");
        if (env.find('\0' + mark + '\0') != std::string::npos) ::kill(pid, SIGKILL);
    }
    closedir(proc);
}

class StartUp : public ::testing::Test {
protected:
    void TearDown() override {
        kill_background_daemon(board_);
        board_.finish(HasFailure());
    }
    Board board_{"startup"};
};

}  // namespace

TEST(Cli, HelpPrintsTheUsageTextExactly) {
    std::string out, err;
    EXPECT_EQ(run({BASALT_E2E_BIN, "--help"}, &out, &err, 60, kEnv), 0);
    EXPECT_EQ(out, read_file(BASALT_USAGE_FILE));
}

TEST(Cli, ARefusedOptionIsNamedOnTheLineBeforeTheHint) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> named;  // on the one line before the hint
    } cases[] = {
        {{"-r", "-2"}, {"--retries", "-2"}},
        {{"--mica-freq", "1200", "-o", "127.0.0.1:1"}, {"--mica-freq", "1200"}},
        {{"--bogus"}, {"--bogus"}},
        {{"--urll", "127.0.0.1:1"}, {"--urll"}},
        {{"--web-listen", "99999"}, {"--web-listen", "99999"}},
        {{"-b", "99999"}, {"--api-bind", "99999"}},
        {{"-a", "xyz", "-o", "127.0.0.1:1"}, {"'xyz'", "ckb", "grin29"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv{BASALT_E2E_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(run(argv, &out, &err, 60, kEnv), 1);
        const size_t newline = err.find('\n');
        ASSERT_NE(newline, std::string::npos) << err;
        EXPECT_EQ(err.substr(newline + 1), kHint) << err;
        const std::string line = err.substr(0, newline);
        for (const std::string& word : c.named)
            EXPECT_NE(line.find(word), std::string::npos) << word << " in: " << line;
    }
}

TEST(Cli, NoPoolAndNoConfigurationEndsWithPoolSetupFailed) {
    std::string out, err;
    EXPECT_EQ(run({BASALT_E2E_BIN, "--no-color"}, &out, &err, 60, kEnv), 1);
    EXPECT_NE(out.find("Need to specify at least one pool server."), std::string::npos) << out;
    EXPECT_NE(out.find("Pool setup failed"), std::string::npos) << out;
    EXPECT_NE(err.find(kHint), std::string::npos);
}

// A wrong or missing algorithm once built runtimes of another coin, powered the chains and
// then ended, leaving them powered; a pool's port out of range or not a number was found
// only after about 40 s of powering chains, and then retried forever.
TEST_F(StartUp, AMistakenCommandLineEndsBeforeTheBoardIsTouched) {
    ASSERT_TRUE(board_.start("ckb", 2));
    // A configuration file that cannot be parsed: once reported and ignored, so that its
    // settings were silently missing, or with only -c the pools were.
    const std::string broken = board_.dir() + "/broken.json";
    {
        std::ofstream f(broken);
        f << "{\"algo\": \"ckb\", \"mica-freq\": 300,\n secretword }";
    }
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> named;  // on stderr
    } cases[] = {
        {std::vector<std::string>{"-a", "xyz"} + kDeadPool, {"ckb"}},
        {kDeadPool, {"ckb"}},
        {{"-a", "ckb", "-o", "127.0.0.1:79871", "-u", "w"}, {"--url", "'127.0.0.1:79871'"}},
        {{"-a", "ckb", "-o", "127.0.0.1:33x3", "-u", "w"}, {"--url", "'127.0.0.1:33x3'"}},
        {{"-c", broken, "-a", "ckb"}, {"--config", broken + ":2:"}},
        {std::vector<std::string>{"-c", broken} + kDeadPool, {"--config", broken + ":2:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
        std::vector<std::string> argv{BASALT_E2E_BIN, "--no-color"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(run(argv, &out, &err, 60, board_.env), 1) << out;
        for (const std::string& word : c.named)
            EXPECT_NE(err.find(word), std::string::npos) << word << " in: " << err;
        EXPECT_NE(err.find(kHint), std::string::npos) << err;
        EXPECT_EQ((out + err).find("secretword"), std::string::npos) << out << err;
        EXPECT_EQ(out.find("Need to specify at least one pool server"), std::string::npos) << out;
        for (int chain = 0; chain < 2; ++chain) {
            EXPECT_EQ(pic_value(board_, chain, "requests"), 0) << "chain " << chain << " touched";
            EXPECT_EQ(pic_value(board_, chain, "dc_dc"), 0) << "chain " << chain;
        }
    }
}

// A daemon that could not open its FPGA went on running with no chain and mined nothing,
// so that its supervisor showed it running and never started it again.
TEST_F(StartUp, NoFpgaWindowEndsWithFailureBeforeAnyChainIsTouched) {
    ASSERT_TRUE(board_.start("ckb", 2));
    std::map<std::string, std::string> env = board_.env;
    env["BASALT_FPGA_DEV"] = board_.dir() + "/no-such-fpga";
    std::string out, err;
    EXPECT_EQ(
        run({BASALT_E2E_BIN, "--no-color", "-a", "ckb", "-o", "127.0.0.1:1", "-u", "w", "-p", "x"},
            &out, &err, 60, env),
        1)
        << out << err;
    EXPECT_NE(out.find("platform init failed!"), std::string::npos) << out;
    for (int chain = 0; chain < 2; ++chain)
        EXPECT_EQ(pic_value(board_, chain, "requests"), 0) << "chain " << chain << " touched";
}

// The operator's view answered only once a pool was up and 5 s had passed: a board with no
// pool showed nothing.
TEST_F(StartUp, TheWebListenerAnswersFromTheFirstSecondsAndNamesTheStage) {
    ASSERT_TRUE(board_.start("ckb", 2));
    board_.start_daemon(BASALT_E2E_BIN,
                        std::vector<std::string>{"--web-listen", "127.0.0.1:0"} + kDeadPool);
    // How early is told by the stage the listener names, not by a time (43 daemons may
    // start at once on a loaded machine).
    int port = 0;
    ASSERT_TRUE(wait_for([&] { return (port = web_port(board_)) != 0; }, 60s))
        << board_.daemon.out();
    std::string metrics;
    ASSERT_TRUE(
        wait_for([&] { return !(metrics = web_client::get(port, "/metrics")).empty(); }, 30s));
    EXPECT_NE(metrics.find("basalt_board_state{state=\"starting\"} 1"), std::string::npos)
        << metrics;
    const std::regex early_stage("basalt_board_stage_info[{]stage=\"(options|fans|chains)\"[}] 1");
    EXPECT_TRUE(std::regex_search(metrics, early_stage)) << metrics;
    json_t* status = json_loads(web_client::get(port, "/status.json").c_str(), 0, nullptr);
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(json_is_object(json_object_get(status, "state")));
    json_decref(status);

    // The chains come up, then the daemon waits for its pool with the chains powered.
    EXPECT_TRUE(wait_for(
        [&] {
            metrics = web_client::get(port, "/metrics");
            return metrics.find("basalt_board_stage_info{stage=\"pool_wait\"} 1") !=
                   std::string::npos;
        },
        kFirstShare))
        << metrics;
    EXPECT_TRUE(any_chain_on(board_, 2));
}

// A start-up that failed after power-on (here no chip answers the baud detection) left
// every chain powered.
TEST_F(StartUp, AFailureAfterPowerOnPowersEveryChainOff) {
    ASSERT_TRUE(board_.start("ckb", 2));
    ASSERT_EQ(board_.control("chain * dead"), "ok");
    board_.start_daemon(BASALT_E2E_BIN, kDeadPool);
    bool seen_on = false;
    int status = -1;
    ASSERT_TRUE(wait_for(
        [&] {
            seen_on = seen_on || any_chain_on(board_, 2);
            if (::waitpid(board_.daemon.pid, &status, WNOHANG) != board_.daemon.pid) return false;
            board_.daemon.pid = -1;
            return true;
        },
        kFirstShare))
        << board_.daemon.out();
    if (board_.daemon_refused()) GTEST_SKIP() << "another basalt runs on this machine";
    EXPECT_TRUE(seen_on) << "the chains were never powered: the failure came too early";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255) << board_.daemon.out();  // the baud detection's -1
    for (int chain = 0; chain < 2; ++chain)
        EXPECT_EQ(pic_value(board_, chain, "dc_dc"), 0) << "chain " << chain;
}

// -B forks before the hardware start: the foreground once ended with 0 however the
// daemon's start-up went.
TEST_F(StartUp, BackgroundEndsWithTheStatusOfAFailedStartUp) {
    ASSERT_TRUE(board_.start("ckb", 2));
    ASSERT_EQ(board_.control("chain * dead"), "ok");
    board_.start_daemon(BASALT_E2E_BIN, std::vector<std::string>{"-B"} + kDeadPool);
    const int status = board_.daemon.wait(static_cast<int>(kFirstShare.count()));
    if (board_.daemon_refused()) GTEST_SKIP() << "another basalt runs on this machine";
    EXPECT_EQ(status, 255) << board_.daemon.out();
    for (int chain = 0; chain < 2; ++chain)
        EXPECT_EQ(pic_value(board_, chain, "dc_dc"), 0) << "chain " << chain;
}

TEST_F(StartUp, BackgroundEndsWithSuccessOnceTheDaemonMines) {
    ASSERT_TRUE(board_.start("ckb", 2));
    const int port = board_.start_pool("pool");
    ASSERT_NE(port, 0) << board_.pool("pool").err();
    board_.start_daemon(BASALT_E2E_BIN,
                        std::vector<std::string>{"-B"} + pool_options(port, "e2e.background"));
    const int status = board_.daemon.wait(static_cast<int>(kFirstShare.count()));
    if (board_.daemon_refused()) GTEST_SKIP() << "another basalt runs on this machine";
    EXPECT_EQ(status, 0) << board_.daemon.out();
    // Ready means mining: the pool has handed out work by then.
    EXPECT_GE(board_.counters("pool").jobs, 1) << board_.daemon.out();
    EXPECT_TRUE(any_chain_on(board_, 2));
}
