// The option parser keeps process-wide state (option globals, pool records and the pool
// option counters), so every case runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "main/options.h"
#include "pool/pool.h"

namespace {

// Builds a writable argv the way the kernel hands it to main.
struct Argv {
    explicit Argv(std::vector<std::string> args) : storage(std::move(args))
    {
        for (auto& s : storage) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> storage;
    std::vector<char*> ptrs;
};

void parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "basalt");
    static std::list<Argv> keep;  // the parser may keep pointers into argv
    Argv& a = keep.emplace_back(std::move(args));
    parse_cmdline(a.argc(), a.argv());
}

std::string str(const char* s) { return s ? s : "(null)"; }

std::string write_temp(const std::string& text)
{
    char path[] = "/tmp/basalt-opt-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    ::write(fd, text.data(), text.size());
    ::close(fd);
    return path;
}

// Runs body in a child; the child exits 0 when every check inside held.
#define IN_CHILD(body)                                                    \
    EXPECT_EXIT(                                                          \
        {                                                                 \
            body;                                                         \
            std::exit(::testing::Test::HasFailure() ? 1 : 0);             \
        },                                                                \
        ::testing::ExitedWithCode(0), "")

}  // namespace

TEST(Options, HelpPrintsUsageAndExitsZero)
{
    EXPECT_EXIT(parse({"--help"}), ::testing::ExitedWithCode(0), "");
}

struct RejectCase {
    std::vector<std::string> args;
};

TEST(Options, RejectedValuesEndWithStatusOneAndTheHint)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-r", "-2"},           {"-R", "0"},          {"--mica-freq", "1200"}, {"--mica-voltage", "10000"},
        {"--mica-fan-pwm", "101"}, {"-T", "0"},       {"-s", "10000"},         {"--cpu-priority", "6"},
        {"-f", "0"},            {"-f", "abc"},        {"-m", "0"},             {"-x", "1"},
        {"--cert", "c"},        {"--show-diff"},      {"--hide-diff"},         {"--pools", "p"},
        {"--no-such-option"},   {"-o"},               {"stray-argument"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        EXPECT_EXIT(parse(args), ::testing::ExitedWithCode(1), "Try `BASALT --help' for more information.");
    }
}

TEST(Options, AcceptedBoundaries)
{
    IN_CHILD({
        parse({"-r", "-1", "-R", "9999", "-T", "99999", "--mica-freq", "0", "--mica-fan-pwm", "100", "-C"});
        EXPECT_EQ(opt_retries, -1);
        EXPECT_EQ(opt_fail_pause, 9999);
        EXPECT_EQ(opt_timeout, 99999);
        EXPECT_TRUE(opt_custom_freq_swith);
        EXPECT_EQ(opt_custom_freq, 0);
        EXPECT_EQ(fan_pwm, 100);
    });
}

TEST(Options, AlgoNamesAreWholeWordsInAnyCase)
{
    IN_CHILD({
        parse({"--algo", "CKB"});
        EXPECT_EQ(opt_algo, ALGO_CKB);
        parse({"-a", "ckb1"});  // unknown: logged, algorithm unchanged
        EXPECT_EQ(opt_algo, ALGO_CKB);
        parse({"-algo", "grin29"});  // long options also take a single dash
        EXPECT_EQ(opt_algo, ALGO_GRIN29);
    });
}

TEST(Options, UrlWithoutSchemeBecomesStratum)
{
    IN_CHILD({
        parse({"-o", "pool.example:3333", "-o", "http://web.example:80", "-u", "worker"});
        ASSERT_EQ(total_pools, 2);
        EXPECT_EQ(str(pools[0]->rpc_url), "stratum+tcp://pool.example:3333");
        EXPECT_EQ(str(pools[0]->sockaddr_url), "pool.example:3333");
        EXPECT_TRUE(pools[0]->has_stratum);
        EXPECT_EQ(str(pools[1]->rpc_url), "http://web.example:80");
        EXPECT_FALSE(pools[1]->has_stratum);
        EXPECT_EQ(str(pools[0]->rpc_user), "worker");
        EXPECT_EQ(pools[1]->rpc_user, nullptr);
    });
}

TEST(Options, UrlCredentialsAreTakenAndThePasswordScrubbed)
{
    IN_CHILD({
        Argv a({"basalt", "-o", "stratum+tcp://alice:secret@host:3333"});
        parse_cmdline(a.argc(), a.argv());
        ASSERT_EQ(total_pools, 1);
        EXPECT_EQ(str(pools[0]->rpc_user), "alice");
        EXPECT_EQ(str(pools[0]->rpc_pass), "secret");
        EXPECT_EQ(str(pools[0]->rpc_userpass), "alice:secret");
        EXPECT_EQ(str(pools[0]->rpc_url), "stratum+tcp://host:3333");
        EXPECT_STREQ(a.ptrs[2], "stratum+tcp://alice:x@host:3333");
    });
}

TEST(Options, BadUrlsAreReportedOnStderr)
{
    EXPECT_EXIT(
        {
            parse({"-o", "ftp://host:1"});
            std::exit(pools[0]->rpc_url == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "unknown protocol -- 'ftp://host:1'");
    EXPECT_EXIT(
        {
            parse({"-o", "user@"});
            std::exit(str(pools[0]->rpc_url).empty() && str(pools[0]->rpc_user) == "user" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "invalid URL -- 'user@'");
}

TEST(Options, PasswordAndUserpassArgumentsAreScrubbed)
{
    IN_CHILD({
        Argv a({"basalt", "-p", "hunter2"});
        parse_cmdline(a.argc(), a.argv());
        EXPECT_EQ(str(pools[0]->rpc_pass), "hunter2");
        EXPECT_EQ(std::memcmp(a.ptrs[2], "x\0\0\0\0\0\0", 8), 0);
    });
    IN_CHILD({
        Argv a({"basalt", "-O", "bob:pw"});
        parse_cmdline(a.argc(), a.argv());
        EXPECT_EQ(str(pools[0]->rpc_user), "bob");
        EXPECT_EQ(str(pools[0]->rpc_pass), "pw");
        EXPECT_EQ(str(pools[0]->rpc_userpass), "bob:pw");
        EXPECT_STREQ(a.ptrs[2], "bobx");
    });
}

TEST(Options, UserThenUserpassKeepsOnlyTheFirst)
{
    EXPECT_EXIT(
        {
            parse({"-u", "first", "-O", "second:pw"});
            std::exit(total_pools == 1 && str(pools[0]->rpc_user) == "first" && !pools[0]->rpc_userpass ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Use only user \\+ pass or userpass, but not both");
}

TEST(Options, ApiBind)
{
    IN_CHILD({
        parse({"-b", "127.0.0.1:4029"});
        EXPECT_EQ(str(opt_api_allow), "127.0.0.1");
        EXPECT_EQ(opt_api_port, 4029);
        parse({"-b", "0"});
        EXPECT_EQ(opt_api_port, 0);
        parse({"-b", "10.0.0.0/8"});
        EXPECT_EQ(str(opt_api_allow), "10.0.0.0/8");
    });
}

TEST(Options, ConfigFileAppliesValuesByType)
{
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
    IN_CHILD({
        parse({"-c", path});
        EXPECT_FALSE(opt_debug);
        EXPECT_EQ(opt_timeout, 30);
        EXPECT_EQ(opt_retries, 7);
        EXPECT_EQ(opt_fail_pause, 2);
        EXPECT_EQ(opt_algo, ALGO_CKB);
        ASSERT_EQ(total_pools, 2);  // the userpass of the second pool conflicts with -u/-p
        EXPECT_EQ(pools[1]->rpc_userpass, nullptr);
        EXPECT_EQ(str(pools[1]->rpc_url), "stratum+tcp://b.example:2");
        EXPECT_EQ(str(pools[0]->rpc_pass), "p0");
    });
    std::remove(path.c_str());
}

TEST(Options, UnreadableConfigOnlyPrintsTheError)
{
    const std::string path = write_temp("{ not json");
    EXPECT_EXIT(
        {
            parse({"-c", path, "-c", "/nonexistent/basalt.json"});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "basalt-opt-.*:1: ");
    std::remove(path.c_str());
}

TEST(Options, ConfigFileThatLoadsItselfStops)
{
    char path[] = "/tmp/basalt-self-XXXXXX";
    const int fd = mkstemp(path);
    const std::string text = std::string("{\"config\": \"") + path + "\", \"quiet\": true}";
    ::write(fd, text.data(), text.size());
    ::close(fd);
    IN_CHILD({
        parse({"-c", path});
        EXPECT_TRUE(opt_quiet);
    });
    std::remove(path);
}

TEST(Options, DefaultConfigFallsBackToTheProgramDirectory)
{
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
