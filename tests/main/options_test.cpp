// The option parser keeps process-wide state (option globals, pool records and the pool
// option counts); every case starts from the defaults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "frontend/coins.h"
#include "main/options.h"
#include "pool/pool.h"

namespace {

// Builds a writable argv the way the kernel hands it to main.
struct Argv {
    explicit Argv(std::vector<std::string> args) : storage(std::move(args)) {
        for (auto& s : storage) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
};

OptStatus parse(std::vector<std::string> args) {
    args.insert(args.begin(), "basalt");
    static std::list<Argv> keep;  // the parser may keep pointers into argv
    Argv& a = keep.emplace_back(std::move(args));
    return parse_cmdline(a.argc(), a.argv());
}

std::string str(const char* s) { return s ? s : "(null)"; }

std::string write_temp(const std::string& text) {
    char path[] = "/tmp/basalt-opt-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    ::write(fd, text.data(), text.size());
    ::close(fd);
    return path;
}

// What a parse printed on stderr.
struct Parsed {
    OptStatus status;
    std::string err;
};

Parsed parse_capturing(std::vector<std::string> args) {
    ::testing::internal::CaptureStderr();
    const OptStatus st = parse(std::move(args));
    return {st, ::testing::internal::GetCapturedStderr()};
}

size_t lines_in(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class Options : public ::testing::Test {
protected:
    void SetUp() override { reset_options(); }
    void TearDown() override { reset_options(); }
};

}  // namespace

TEST_F(Options, HelpAsksForTheUsageText) {
    EXPECT_EQ(parse({"--help"}), OptStatus::help);
    EXPECT_EQ(exit_status_of(OptStatus::help), kExitOk);
    reset_options();
    const std::string path = write_temp(R"({"help": true})");
    EXPECT_EQ(parse({"-c", path}), OptStatus::help);
    std::remove(path.c_str());
}

// Read before the check for a running daemon, without applying anything.
TEST_F(Options, HelpIsSeenBeforeAnythingIsApplied) {
    const struct {
        std::vector<std::string> args;
        bool help;
    } cases[] = {
        {{"--help"}, true},
        {{"-h"}, true},
        {{"-o", "pool.example:3333", "-help"}, true},
        {{"--algo", "ckb"}, false},
        {{"-o", "--help"}, false},  // the pool's URL
        {{"--no-such-option", "--help"}, false},
    };
    for (const auto& c : cases) {
        Argv a(c.args);
        a.storage.insert(a.storage.begin(), "basalt");
        Argv full(a.storage);
        EXPECT_EQ(asks_for_help(full.argc(), full.argv()), c.help) << full.storage[1];
        EXPECT_EQ(total_pools, 0);
    }
}

TEST_F(Options, SwitchesAndTheVersionPath) {
    const struct {
        const char* arg;
        bool* flag;
        bool value;
    } cases[] = {
        {"--api-remote", &opt_api_remote, true},
        {"-B", &opt_daemon, true},
        {"--background", &use_colors, false},
        {"--no-color", &use_colors, false},
        {"-D", &opt_debug, true},
        {"--no-redirect", &opt_redirect, false},
        {"--no-extranonce", &opt_extranonce, false},
        {"-P", &opt_protocol, true},
        {"--protocol", &opt_protocol, true},
        {"--protocol-dump", &opt_protocol, true},
        {"-q", &opt_quiet, true},
        {"-S", &use_syslog, true},
        {"--syslog", &use_colors, false},
        {"--mica-fan-ctrl", &fan_pwm_fixed, true},
    };
    for (const auto& c : cases) {
        reset_options();
        EXPECT_EQ(parse({c.arg}), OptStatus::ok) << c.arg;
        EXPECT_EQ(*c.flag, c.value) << c.arg;
    }
    reset_options();
    ASSERT_EQ(parse({"--debug"}), OptStatus::ok);
    EXPECT_EQ(opt_log_level, 7);
    for (const char* option : {"-V", "--version", "--version-file"}) {
        reset_options();
        ASSERT_EQ(parse({option, "/tmp/miner-version"}), OptStatus::ok) << option;
        EXPECT_EQ(str(opt_version_path), "/tmp/miner-version") << option;
    }
}

TEST_F(Options, RejectedValuesStopTheParseWithFailure) {
    const std::vector<std::vector<std::string>> cases = {
        {"-r", "-2"},
        {"-R", "0"},
        {"--mica-freq", "1200"},
        {"--mica-voltage", "10000"},
        {"--mica-fan-pwm", "101"},
        {"-T", "0"},
        {"-s", "10000"},
        {"--cpu-priority", "6"},
        {"-f", "0"},
        {"-f", "abc"},
        {"-m", "0"},
        {"-x", "1"},
        {"--cert", "c"},
        {"--show-diff"},
        {"--hide-diff"},
        {"--pools", "p"},
        {"--no-such-option"},
        {"-o"},
        {"stray-argument"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        reset_options();
        EXPECT_EQ(parse(args), OptStatus::rejected);
        if (args[0] == "-o" || args[0] == "stray-argument") continue;  // nothing may follow these
        reset_options();
        std::vector<std::string> then_more = args;
        then_more.push_back("-q");
        EXPECT_EQ(parse(then_more), OptStatus::rejected);
        EXPECT_FALSE(opt_quiet) << "options after a rejected one must not be applied";
    }
    EXPECT_EQ(exit_status_of(OptStatus::rejected), kExitFailure);
}

TEST_F(Options, RejectedValueInAConfigFileStopsTheParse) {
    // "mica-fan-ctrl" comes after "pools" in the table order the file is applied in.
    const std::string path = write_temp(
        R"({"pools": [{"url": "a:1"}, {"url": "b:2", "retries": -5}], "mica-fan-ctrl": true})");
    EXPECT_EQ(parse({"-c", path}), OptStatus::rejected);
    EXPECT_EQ(total_pools, 1);  // "retries" comes before "url" in table order too
    EXPECT_FALSE(fan_pwm_fixed);
    std::remove(path.c_str());
}

TEST_F(Options, MicaFrequencySwitchIsSetEvenWhenTheValueIsRejected) {
    EXPECT_EQ(parse({"--mica-freq", "1200"}), OptStatus::rejected);
    EXPECT_TRUE(opt_custom_freq_swith);
    EXPECT_EQ(opt_custom_freq, -1);
}

TEST_F(Options, ThePoolAfterTheLastIsRefused) {
    // Whichever pool option asks for one pool more than kMaxPools, the parse stops with a
    // clean status and the pools stay as they were.
    for (const char* opt : {"-o", "-u", "-p", "-O"}) {
        SCOPED_TRACE(opt);
        reset_options();
        std::vector<std::string> args;
        for (int i = 0; i < kMaxPools; ++i)
            args.insert(args.end(), {opt, "u" + std::to_string(i) + ":1"});
        ASSERT_EQ(parse(args), OptStatus::ok);
        ASSERT_EQ(total_pools, kMaxPools);
        EXPECT_EQ(parse_arg(opt[1], std::string("one:more").data()), OptStatus::rejected);
        EXPECT_EQ(total_pools, kMaxPools);
    }

    reset_options();
    std::string text = R"({"pools": [)";
    for (int i = 0; i <= kMaxPools; ++i)
        text += std::string(i ? "," : "") + R"({"url": "h:1", "user": "u"})";
    const std::string path = write_temp(text + "]}");
    EXPECT_EQ(parse({"-c", path}), OptStatus::rejected);
    EXPECT_EQ(total_pools, kMaxPools);
    std::remove(path.c_str());
}

TEST_F(Options, AcceptedBoundaries) {
    ASSERT_EQ(parse({"-r", "-1", "-R", "9999", "-T", "99999", "--mica-freq", "0", "--mica-fan-pwm",
                     "100", "-C"}),
              OptStatus::ok);
    EXPECT_EQ(opt_retries, -1);
    EXPECT_EQ(opt_fail_pause, 9999);
    EXPECT_EQ(opt_timeout, 99999);
    EXPECT_TRUE(opt_custom_freq_swith);
    EXPECT_EQ(opt_custom_freq, 0);
    EXPECT_EQ(fan_pwm, 100);
}

TEST_F(Options, AlgoNamesAreWholeWordsInAnyCase) {
    EXPECT_EQ(parse({"--algo", "CKB"}), OptStatus::ok);
    EXPECT_EQ(opt_algo, ALGO_CKB);
    EXPECT_EQ(parse({"-algo", "grin29"}), OptStatus::ok);  // long options also take a single dash
    EXPECT_EQ(opt_algo, ALGO_GRIN29);
}

TEST_F(Options, AnUnknownAlgorithmIsRefusedWithTheAlgorithmsOfThisBuild) {
    const std::string path = write_temp(R"({"algo": "xyz"})");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-a", "ckb1"}, {"--algo", "xyz"}, {"--algo", ""}, {"-c", path}}) {
        SCOPED_TRACE(args[1]);
        reset_options();
        ASSERT_EQ(parse({"-a", "ckb"}), OptStatus::ok);
        const Parsed p = parse_capturing(args);
        EXPECT_EQ(p.status, OptStatus::rejected);
        EXPECT_EQ(opt_algo, ALGO_CKB);
        EXPECT_EQ(lines_in(p.err), 1u) << p.err;
        const std::string named = args[0] == "-c" ? "xyz" : args[1];
        EXPECT_NE(p.err.find("'" + named + "'"), std::string::npos) << p.err;
        for (int algo = 0; algo < ALGO_COUNT; ++algo)
            EXPECT_NE(p.err.find(coin_name(algo)), std::string::npos) << p.err;
    }
    std::remove(path.c_str());
}

TEST_F(Options, StartUpNeedsAnAlgorithm) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(require_algorithm(), OptStatus::rejected);  // the default is no coin
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_in(err), 1u) << err;
    EXPECT_NE(err.find("--algo"), std::string::npos) << err;
    EXPECT_NE(err.find("ckb"), std::string::npos) << err;
    for (int algo = 0; algo < ALGO_COUNT; ++algo) {
        opt_algo = algo;
        EXPECT_EQ(require_algorithm(), OptStatus::ok) << coin_name(algo);
    }
}

TEST_F(Options, ARefusedOptionGetsOneLineNamingItAndWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        std::vector<const char*> named;  // every one of these is on the line
    } cases[] = {
        {{"--urll", "pool:1"}, {"--urll"}},
        {{"--mica-freq", "1200"}, {"--mica-freq", "1200", "0..999"}},
        {{"--web-listen", "99999"}, {"--web-listen", "99999"}},
        {{"-b", "99999"}, {"--api-bind", "99999"}},
        {{"-q", "-o"}, {"--url", "needs a value"}},
        {{"--help=3"}, {"--help", "takes no value"}},
        {{"-r", "-2"}, {"--retries", "-2"}},
        {{"-x", "1"}, {"-x", "not supported"}},
        {{"--cert", "c"}, {"--cert", "not supported"}},
        {{"-f", "nan"}, {"--diff-factor", "nan"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        reset_options();
        const Parsed p = parse_capturing(c.args);
        EXPECT_EQ(p.status, OptStatus::rejected);
        EXPECT_EQ(lines_in(p.err), 1u) << p.err;
        for (const char* word : c.named) EXPECT_NE(p.err.find(word), std::string::npos) << p.err;
    }
}

TEST_F(Options, NumbersAreRangeCheckedBeforeTheyAreNarrowed) {
    // Each of these once wrapped through an int into a value in range (or an API port the
    // listener then did not use).
    const struct {
        std::string json;               // one key of a configuration file
        std::vector<std::string> args;  // the same on the command line
    } refused[] = {
        {R"("retry-pause": 4294967297)", {"-R", "4294967297"}},
        {R"("mica-fan-pwm": 4294967346)", {"--mica-fan-pwm", "4294967346"}},
        {R"("retries": -4294967295)", {"-r", "-4294967295"}},
        {R"("timeout": 9223372036854775807)", {"-T", "18446744073709551617"}},
        {R"("cpu-priority": 4294967298.0)", {"--cpu-priority", "4294967298"}},
        {R"("mica-voltage": 1e300)", {"--mica-voltage", "-4294967296"}},
        {R"("api-bind": 99999)", {"-b", "99999"}},
        {R"("api-bind": "127.0.0.1:65536")", {"-b", "127.0.0.1:65536"}},
        {R"("api-bind": -1)", {"-b", "-1"}},
        {R"("api-bind": "4028x")", {"-b", "localhost"}},
    };
    const auto unchanged = [] {
        return opt_fail_pause == 10 && fan_pwm == 100 && opt_retries == 3 && opt_timeout == 60 &&
               opt_priority == 0 && opt_custom_voltage == -1 && opt_api_port == 4028;
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.json);
        reset_options();
        const Parsed line = parse_capturing(c.args);
        EXPECT_EQ(line.status, OptStatus::rejected);
        EXPECT_TRUE(unchanged());

        reset_options();
        const std::string path = write_temp("{" + c.json + "}");
        const Parsed file = parse_capturing({"-c", path});
        std::remove(path.c_str());
        EXPECT_EQ(file.status, OptStatus::rejected);
        EXPECT_TRUE(unchanged());
        const std::string key = c.json.substr(0, c.json.find(':'));
        EXPECT_EQ(lines_in(file.err), 1u) << file.err;
        EXPECT_NE(file.err.find(key), std::string::npos) << file.err;
    }

    reset_options();
    const std::string path = write_temp(R"({"retry-pause": 9999, "mica-fan-pwm": 0})");
    EXPECT_EQ(parse({"-c", path}), OptStatus::ok);
    std::remove(path.c_str());
    EXPECT_EQ(opt_fail_pause, 9999);
    EXPECT_EQ(fan_pwm, 0);
    for (const auto& [arg, port] : std::vector<std::pair<const char*, int>>{
             {"1", 1}, {"65535", 65535}, {"0", 0}, {"127.0.0.1:4029", 4029}, {":4030", 4030}}) {
        EXPECT_EQ(parse({"-b", arg}), OptStatus::ok) << arg;
        EXPECT_EQ(opt_api_port, port) << arg;
    }
}

TEST_F(Options, TheConfigFileMustBeARegularFileOfAtMostOneMebibyte) {
    constexpr size_t kLimit = 1 << 20;
    const auto padded = [](size_t size) {
        const std::string head = R"({"quiet": true, "pad": ")", tail = "\"}";
        return head + std::string(size - head.size() - tail.size(), ' ') + tail;
    };
    const std::string at_limit = write_temp(padded(kLimit));
    EXPECT_EQ(parse({"-c", at_limit}), OptStatus::ok);
    EXPECT_TRUE(opt_quiet);
    std::remove(at_limit.c_str());

    reset_options();
    const std::string over = write_temp(padded(kLimit + 1));
    Parsed p = parse_capturing({"-c", over});
    EXPECT_EQ(p.status, OptStatus::rejected);
    EXPECT_FALSE(opt_quiet);
    EXPECT_EQ(lines_in(p.err), 1u) << p.err;
    EXPECT_NE(p.err.find(over), std::string::npos) << p.err;
    std::remove(over.c_str());

    // A FIFO with no writer must not hold the parse. Should the open wait all the same, a
    // writer comes after a while and closes at once, so the test ends (and fails).
    char dir[] = "/tmp/basalt-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/config.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread late_writer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    });
    const auto started = std::chrono::steady_clock::now();
    for (const std::string& path : {fifo, std::string(dir), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        reset_options();
        p = parse_capturing({"-c", path});
        EXPECT_EQ(p.status, OptStatus::rejected);
        EXPECT_EQ(lines_in(p.err), 1u) << p.err;
        EXPECT_NE(p.err.find(path), std::string::npos) << p.err;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    late_writer.join();
    std::remove(fifo.c_str());
    rmdir(dir);
}

TEST_F(Options, UrlWithoutSchemeBecomesStratum) {
    ASSERT_EQ(parse({"-o", "pool.example:3333", "-o", "http://web.example:80", "-u", "worker"}),
              OptStatus::ok);
    ASSERT_EQ(total_pools, 2);
    EXPECT_EQ(str(pools[0]->rpc_url), "stratum+tcp://pool.example:3333");
    EXPECT_EQ(str(pools[0]->sockaddr_url), "pool.example:3333");
    EXPECT_TRUE(pools[0]->has_stratum);
    EXPECT_EQ(str(pools[1]->rpc_url), "http://web.example:80");
    EXPECT_FALSE(pools[1]->has_stratum);
    EXPECT_EQ(str(pools[0]->rpc_user), "worker");
    EXPECT_EQ(pools[1]->rpc_user, nullptr);
}

TEST_F(Options, UrlCredentialsAreTakenAndThePasswordScrubbed) {
    Argv a({"basalt", "-o", "stratum+tcp://alice:secret@host:3333"});
    ASSERT_EQ(parse_cmdline(a.argc(), a.argv()), OptStatus::ok);
    ASSERT_EQ(total_pools, 1);
    EXPECT_EQ(str(pools[0]->rpc_user), "alice");
    EXPECT_EQ(str(pools[0]->rpc_pass), "secret");
    EXPECT_EQ(str(pools[0]->rpc_userpass), "alice:secret");
    EXPECT_EQ(str(pools[0]->rpc_url), "stratum+tcp://host:3333");
    EXPECT_STREQ(a.ptrs[2], "stratum+tcp://alice:x@host:3333");
}

// A pool that can never be reached is refused while the options are read, with one line
// naming the option and its value (the password hidden), before the board is touched.
TEST_F(Options, BadPoolUrlsAreRefusedNamingTheOptionAndTheValue) {
    const struct {
        const char* url;
        const char* shown;
        const char* why;
    } bad[] = {
        {"ftp://host:1", "'ftp://host:1'", "unknown protocol"},
        {"user@", "'user@'", "no port is given"},
        {"127.0.0.1:79871", "'127.0.0.1:79871'", "the port is not a number of 1 to 65535"},
        {"127.0.0.1:33x3", "'127.0.0.1:33x3'", "the port is not a number of 1 to 65535"},
        {"127.0.0.1:0", "'127.0.0.1:0'", "the port is not a number of 1 to 65535"},
        {"127.0.0.1:", "'127.0.0.1:'", "the port is not a number of 1 to 65535"},
        {"stratum+tcp://127.0.0.1", "'stratum+tcp://127.0.0.1'", "no port is given"},
        {"stratum+tcp://:3333", "'stratum+tcp://:3333'", "no host is given"},
        {"stratum+tcp://[::1:3333", "'stratum+tcp://[::1:3333'", "no closing ']'"},
        {"stratum+tcp://alice:secret@host:3x", "'stratum+tcp://alice:x@host:3x'",
         "the port is not"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.url);
        reset_options();
        const Parsed p = parse_capturing({"-o", c.url, "-u", "worker"});
        EXPECT_EQ(p.status, OptStatus::rejected);
        EXPECT_EQ(exit_status_of(p.status), kExitFailure);
        EXPECT_EQ(lines_in(p.err), 1u) << p.err;
        EXPECT_EQ(p.err.rfind("option --url: ", 0), 0u) << p.err;
        EXPECT_NE(p.err.find(c.shown), std::string::npos) << p.err;
        EXPECT_NE(p.err.find(c.why), std::string::npos) << p.err;
        EXPECT_EQ(p.err.find("secret"), std::string::npos) << p.err;
    }
    for (const char* good : {"127.0.0.1:1", "stratum+tcp://[::1]:65535", "pool.example:3333"}) {
        reset_options();
        EXPECT_EQ(parse({"-o", good}), OptStatus::ok) << good;
    }
}

TEST_F(Options, PasswordAndUserpassArgumentsAreScrubbed) {
    Argv a({"basalt", "-p", "hunter2"});
    ASSERT_EQ(parse_cmdline(a.argc(), a.argv()), OptStatus::ok);
    EXPECT_EQ(str(pools[0]->rpc_pass), "hunter2");
    EXPECT_EQ(std::memcmp(a.ptrs[2], "x\0\0\0\0\0\0", 8), 0);

    reset_options();
    Argv b({"basalt", "-O", "bob:pw"});
    ASSERT_EQ(parse_cmdline(b.argc(), b.argv()), OptStatus::ok);
    EXPECT_EQ(str(pools[0]->rpc_user), "bob");
    EXPECT_EQ(str(pools[0]->rpc_pass), "pw");
    EXPECT_EQ(str(pools[0]->rpc_userpass), "bob:pw");
    EXPECT_STREQ(b.ptrs[2], "bobx");
}

TEST_F(Options, UserThenUserpassKeepsOnlyTheFirst) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"-u", "first", "-O", "second:pw"}), OptStatus::ok);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "Use only user + pass or userpass, but not both"),
              std::string::npos);
    ASSERT_EQ(total_pools, 1);
    EXPECT_EQ(str(pools[0]->rpc_user), "first");
    EXPECT_EQ(pools[0]->rpc_userpass, nullptr);
}

TEST_F(Options, ApiBind) {
    ASSERT_EQ(parse({"-b", "127.0.0.1:4029"}), OptStatus::ok);
    EXPECT_EQ(str(opt_api_allow), "127.0.0.1");
    EXPECT_EQ(opt_api_port, 4029);
    ASSERT_EQ(parse({"-b", "0"}), OptStatus::ok);
    EXPECT_EQ(opt_api_port, 0);
    ASSERT_EQ(parse({"-b", "10.0.0.0/8"}), OptStatus::ok);
    EXPECT_EQ(str(opt_api_allow), "10.0.0.0/8");
}

TEST_F(Options, ConfigFileAppliesValuesByType) {
    const std::string path = write_temp(R"({
        "unrelated": 1,
        "debug": false,
        "timeout": 30,
        "retries": "7",
        "retry-pause": 2.5,
        "algo": "ckb",
        "pools": [ {"url": "a.example:1", "user": "u0", "pass": "p0"},
                   {"url": "b.example:2", "userpass": "u1:p1"},
                   "not an object" ],
        "scantime": [1]
    })");
    ASSERT_EQ(parse({"-c", path}), OptStatus::ok);
    EXPECT_FALSE(opt_debug);
    EXPECT_EQ(opt_timeout, 30);
    EXPECT_EQ(opt_retries, 7);
    EXPECT_EQ(opt_fail_pause, 2);
    EXPECT_EQ(opt_algo, ALGO_CKB);
    ASSERT_EQ(total_pools, 2);  // the userpass of the second pool conflicts with -u/-p
    EXPECT_EQ(pools[1]->rpc_userpass, nullptr);
    EXPECT_EQ(str(pools[1]->rpc_url), "stratum+tcp://b.example:2");
    EXPECT_EQ(str(pools[0]->rpc_pass), "p0");
    std::remove(path.c_str());
}

// A configuration file that cannot be read or parsed stops the parse (start-up ends with
// status 1 before the board is touched) with one line: the file, where, and why, but never
// the file's text, which may be a secret behind a link.
TEST_F(Options, ABrokenConfigFileStopsTheParseWithWhereAndWhy) {
    const struct {
        const char* name;
        std::string text;
        std::string where;  // after the path
    } cases[] = {
        {"bad JSON", "{\"quiet\": true,\n  secretword }", ":2:12: "},
        {"a bare word", "hunter2secret", ":1:"},
        {"invalid UTF-8", "{\"quiet\": \"\xff\xfe\"}", ":1:"},
        {"a NUL byte", std::string("{\"quiet\": \0 true}", 17), ":1:"},
        {"an escaped NUL", "{\"user\": \"a\\u0000b\"}", ":1:"},
        {"an empty file", "", ":1:0: "},
        {"not an object", "[\"quiet\"]", ":1:1: "},
        {"100k levels of nesting", std::string(100000, '['), ":1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_options();
        const std::string path = write_temp(c.text);
        const Parsed p = parse_capturing({"-c", path, "-q"});
        EXPECT_EQ(p.status, OptStatus::rejected);
        EXPECT_EQ(exit_status_of(p.status), kExitFailure);
        EXPECT_FALSE(opt_quiet);
        EXPECT_EQ(lines_in(p.err), 1u) << p.err;
        EXPECT_NE(p.err.find(path + c.where), std::string::npos) << p.err;
        for (const char* secret : {"secretword", "hunter2", "\xff"})
            EXPECT_EQ(p.err.find(secret), std::string::npos) << p.err;
        std::remove(path.c_str());
    }
    reset_options();
    const Parsed missing = parse_capturing({"-c", "/nonexistent/basalt.json", "-q"});
    EXPECT_EQ(missing.status, OptStatus::rejected);
    EXPECT_NE(missing.err.find("unable to open /nonexistent/basalt.json: No such file"),
              std::string::npos)
        << missing.err;
    EXPECT_FALSE(opt_quiet);
}

TEST_F(Options, ConfigFileThatLoadsItselfIsRefused) {
    char path[] = "/tmp/basalt-self-XXXXXX";
    const int fd = mkstemp(path);
    const std::string text = std::string("{\"config\": \"") + path + "\", \"quiet\": true}";
    ::write(fd, text.data(), text.size());
    ::close(fd);
    const Parsed p = parse_capturing({"-c", path});
    EXPECT_EQ(p.status, OptStatus::rejected);
    EXPECT_NE(p.err.find("nested too deeply"), std::string::npos) << p.err;
    std::remove(path);
}

TEST_F(Options, DefaultConfigFallsBackToTheProgramDirectory) {
    char dir[] = "/tmp/basalt-def-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string conf = std::string(dir) + "/schist-conf.json";
    char buf[4096];
    setenv("HOME", "/nonexistent", 1);
    get_defconfig_path(buf, sizeof buf, (std::string(dir) + "/basalt").c_str());
    EXPECT_STREQ(buf, "");
    std::ofstream(conf) << "{}";
    get_defconfig_path(buf, sizeof buf, (std::string(dir) + "/basalt").c_str());
    EXPECT_EQ(std::string(buf), conf);
    std::remove(conf.c_str());
    rmdir(dir);
}

TEST_F(Options, WebListenOnTheCommandLineAndInTheConfigFile) {
    EXPECT_EQ(opt_web_listen, nullptr);  // off by default
    EXPECT_EQ(parse({"--web-listen", "9100"}), OptStatus::ok);
    EXPECT_EQ(str(opt_web_listen), "9100");
    EXPECT_EQ(parse({"--web-listen=[::1]:9100"}), OptStatus::ok);
    EXPECT_EQ(str(opt_web_listen), "[::1]:9100");
    EXPECT_EQ(parse({"--web-listen", "0.0.0.0:99999"}), OptStatus::rejected);
    EXPECT_EQ(parse({"--web-listen", "9100;rm"}), OptStatus::rejected);

    reset_options();
    const std::string path = write_temp(R"({"web-listen": "192.168.1.20:9100"})");
    EXPECT_EQ(parse({"-c", path}), OptStatus::ok);
    EXPECT_EQ(str(opt_web_listen), "192.168.1.20:9100");
    std::remove(path.c_str());
}
