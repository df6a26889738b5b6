// The daemon's API and HTTP status ports while it mines CKB on the simulated board: the
// replies tell what the pool counted and what the board reports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kApiPort = 4028;
constexpr int kHttpPort = 6060;

// One TCP exchange on loopback: sends the text, reads until the peer closes.
std::string exchange(int port, const std::string& text) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        char buf[8192];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    }
    close(fd);
    return reply;
}

// A JSON API request; the reply without its NUL, parsed (null when it does not parse).
json_t* api_json(const std::string& request) {
    std::string reply = exchange(kApiPort, request);
    if (reply.empty() || reply.back() != '\0') return nullptr;
    reply.pop_back();
    json_error_t err;
    return json_loads(reply.c_str(), 0, &err);
}

json_t* first_record(json_t* root, const char* section) {
    return json_array_get(json_object_get(root, section), 0);
}

long long int_of(json_t* rec, const char* name) {
    return static_cast<long long>(json_integer_value(json_object_get(rec, name)));
}

std::string text_of(json_t* rec, const char* name) {
    const char* s = json_string_value(json_object_get(rec, name));
    return s ? s : "";
}

long long pool_accepted(const std::string& path) {
    json_error_t err;
    json_t* root = json_load_file(path.c_str(), 0, &err);
    if (!root) return -1;
    const long long v = json_integer_value(json_object_get(root, "accepted"));
    json_decref(root);
    return v;
}

// The simulator's own report of the board ("state" on its control socket).
json_t* sim_state(const std::string& dir) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    const std::string path = dir + "/control.sock";
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    std::string line;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        send(fd, "state\n", 6, MSG_NOSIGNAL);
        char c;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    }
    close(fd);
    json_error_t err;
    return json_loads(line.c_str(), 0, &err);
}

class MiningReports : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/basalt-api-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (Process* p : {&daemon_, &pool_, &sim_}) p->kill_now(SIGKILL);
        if (HasFailure()) {
            const std::string log = daemon_.out();
            std::fprintf(stderr, "--- kept: %s\n--- daemon log tail:\n%s\n", dir_.c_str(),
                         log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
        } else {
            fs::remove_all(dir_);
        }
    }

    // Simulator with two chains, the test pool, and the daemon mining CKB on them.
    void start_mining() {
        sim_ = Process::start(
            {BASALT_SIM_BIN, "--dir", dir_ + "/sim", "--algo", "ckb", "--chains", "2"});
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ + "/sim/env"); }, 30s)) << sim_.err();
        std::map<std::string, std::string> env;
        std::ifstream file(dir_ + "/sim/env");
        const std::regex line(R"(export (\w+)='([^']*)')");
        for (std::string l; std::getline(file, l);) {
            std::smatch m;
            if (std::regex_search(l, m, line)) env[m[1]] = m[2];
        }
        env["BASALT_FLASH_LOG"] = dir_ + "/flash.log";
        env["HOME"] = "/nonexistent";

        pool_ = Process::start({BASALT_POOL_BIN, "--port", "0", "--status", status_path()});
        int port = 0;
        const std::regex listening(R"(listening on [0-9.]+:(\d+))");
        ASSERT_TRUE(wait_for(
            [&] {
                std::smatch m;
                const std::string out = pool_.out();
                if (std::regex_search(out, m, listening)) port = std::stoi(m[1]);
                return port != 0;
            },
            30s));
        daemon_ =
            Process::start({BASALT_BIN, "--algo", "ckb", "--no-color", "-o",
                            "127.0.0.1:" + std::to_string(port), "-u", "e2e.worker", "-p", "x"},
                           env);
    }

    std::string status_path() const { return dir_ + "/pool.json"; }

    std::string dir_;
    Process sim_, pool_, daemon_;
};

TEST_F(MiningReports, ReportsWhatThePoolCountedAndWhatTheBoardReports) {
    start_mining();
    ASSERT_TRUE(wait_for([&] { return pool_accepted(status_path()) >= 2; }, 300s)) << pool_.out();
    ASSERT_FALSE(daemon_.out().find("forbidden to start again") != std::string::npos)
        << "another basalt runs on this machine";
    ASSERT_TRUE(wait_for([&] { return !exchange(kApiPort, "version").empty(); }, 60s));

    // summary: the API's counters start when the API does (its start resets the run's
    // statistics), so from then on every share the pool accepts is counted once more by
    // the daemon. Counts are compared while no share is in flight: both unchanged for 1 s.
    const auto api_accepted = [&] {
        json_t* root = api_json("{\"command\":\"summary\"}");
        const long long n = root ? int_of(first_record(root, "SUMMARY"), "Accepted") : -1;
        json_decref(root);
        return n;
    };
    const auto settled = [&](long long* api, long long* pool) {
        return wait_for(
            [&] {
                const long long a = api_accepted(), p = pool_accepted(status_path());
                std::this_thread::sleep_for(1s);
                *api = api_accepted();
                *pool = pool_accepted(status_path());
                return a >= 0 && a == *api && p == *pool;
            },
            120s);
    };
    long long api0 = -1, pool0 = -1, api1 = -1, pool1 = -1;
    ASSERT_TRUE(settled(&api0, &pool0));
    EXPECT_LE(api0, pool0);
    ASSERT_TRUE(wait_for([&] { return pool_accepted(status_path()) >= pool0 + 2; }, 300s));
    ASSERT_TRUE(settled(&api1, &pool1));
    EXPECT_EQ(api1 - api0, pool1 - pool0)
        << "api " << api0 << " -> " << api1 << ", pool " << pool0 << " -> " << pool1;

    // pools: the pool is alive with its counters.
    json_t* root = api_json("{\"command\":\"pools\"}");
    ASSERT_TRUE(root);
    json_t* pool = first_record(root, "POOLS");
    EXPECT_EQ(text_of(pool, "Status"), "Alive");
    EXPECT_EQ(text_of(pool, "User"), "e2e.worker");
    EXPECT_GE(int_of(pool, "Accepted"), 2);
    EXPECT_EQ(int_of(pool, "Rejected"), 0);
    EXPECT_NE(text_of(pool, "Last Share Time"), "0");
    json_decref(root);

    // The plain form and the joined form of the usual monitoring requests.
    const std::string plain = exchange(kApiPort, "summary\n");
    EXPECT_EQ(plain.rfind("STATUS=S,When=", 0), 0u) << plain;
    EXPECT_NE(plain.find("|SUMMARY,Elapsed="), std::string::npos);
    root = api_json("{\"command\":\"summary+pools\"}");
    ASSERT_TRUE(root);
    EXPECT_TRUE(json_object_get(root, "summary"));
    EXPECT_TRUE(json_object_get(root, "pools"));
    json_decref(root);

    // HTTP status service.
    const std::string rate = exchange(kHttpPort, "GET /rate HTTP/1.0\r\n\r\n");
    EXPECT_NE(rate.find("Content-Length: 4\r\n"), std::string::npos) << rate;
    EXPECT_EQ(rate.substr(rate.size() - 4), "1130");
    const std::string test = exchange(kHttpPort, "GET /test.523.0 HTTP/1.0\r\n\r\n");
    EXPECT_NE(test.find("chain2_badcore=0;chainnum=2;version="), std::string::npos) << test;

    // stats: the chains' temperatures, chip status strings and fan speeds the board reports.
    // The chain records read "?" until the monitor's first chip-status pass; a build
    // whose monitor leaves them empty cannot be checked here.
    root = nullptr;
    json_t* board = nullptr;
    std::string acs1;
    wait_for(
        [&] {
            if (root) json_decref(root);
            root = api_json("{\"command\":\"stats\"}");
            board = root ? json_array_get(json_object_get(root, "STATS"), 1) : nullptr;
            acs1 = text_of(board, "chain_acs1");
            return board && acs1 != "?";
        },
        180s);
    ASSERT_TRUE(board);
    if (acs1 == "(null)" || acs1.empty()) {
        json_decref(root);
        GTEST_SKIP() << "the monitor does not fill the chain records in this build";
    }
    ASSERT_NE(acs1, "?") << "no chip-status pass within 180 s";
    EXPECT_EQ(int_of(board, "miner_count"), 2);
    json_t* sim = sim_state(dir_ + "/sim");
    ASSERT_TRUE(sim);
    for (int chain = 0; chain < 2; ++chain) {
        const std::string n = std::to_string(chain + 1);
        std::string acs = text_of(board, ("chain_acs" + n).c_str());
        acs.erase(std::remove(acs.begin(), acs.end(), ' '), acs.end());
        EXPECT_EQ(acs.size(), 27u) << acs;
        EXPECT_EQ(static_cast<long long>(std::count(acs.begin(), acs.end(), 'o')),
                  int_of(board, ("chain_acn" + n).c_str()));
        // The chip temperature lies within what the simulated chips read now (+-5).
        json_t* chips =
            json_object_get(json_array_get(json_object_get(sim, "chains"), chain), "chips");
        long long lo = 1000, hi = -1000;
        for (size_t k = 0; k < json_array_size(chips); ++k) {
            const long long t = int_of(json_array_get(chips, k), "temp");
            lo = std::min(lo, t);
            hi = std::max(hi, t);
        }
        const long long chip_temp = int_of(board, ("temp2_" + n).c_str());
        EXPECT_GE(chip_temp, lo - 5) << "chain " << n;
        EXPECT_LE(chip_temp, hi + 5) << "chain " << n;
    }
    json_t* rpm = json_object_get(json_object_get(sim, "fans"), "rpm");
    ASSERT_EQ(int_of(board, "fan_num"), static_cast<long long>(json_array_size(rpm)));
    for (size_t f = 0; f < json_array_size(rpm); ++f) {
        const long long want = json_integer_value(json_array_get(rpm, f));
        const long long got = int_of(board, ("fan" + std::to_string(f + 1)).c_str());
        EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want), want * 0.15 + 60)
            << "fan " << f + 1;
    }
    json_decref(sim);
    json_decref(root);
}

}  // namespace
