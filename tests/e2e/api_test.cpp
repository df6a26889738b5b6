// The daemon's API and HTTP status ports while it mines CKB on the simulated board: the
// replies tell what the pool counted and what the board reports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../api/loopback_clients.h"
#include "board.h"

using namespace std::chrono_literals;

namespace {

constexpr int kApiPort = 4028;
constexpr int kHttpPort = 6060;
// The daemon's cap of connections open at once from one address, on either port.
constexpr int kPerPeer = 16;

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

class MiningReports : public ::testing::Test {
protected:
    void TearDown() override { board_.finish(HasFailure()); }

    // Simulator with two chains, the test pool, and the daemon mining CKB on them.
    void start_mining(const std::vector<std::string>& more = {}) {
        ASSERT_TRUE(board_.start("ckb", 2));
        const int port = board_.start_pool("pool");
        ASSERT_NE(port, 0) << pool_.err();
        board_.start_daemon(BASALT_BIN, pool_options(port, "e2e.worker") + more);
    }

    long long pool_accepted() const { return board_.counters("pool").accepted; }

    Board board_{"api"};
    Process& pool_ = board_.pool("pool");
    Process& daemon_ = board_.daemon;
};

TEST_F(MiningReports, ReportsWhatThePoolCountedAndWhatTheBoardReports) {
    start_mining();
    ASSERT_TRUE(wait_for([&] { return pool_accepted() >= 2; }, 300s)) << pool_.out();
    ASSERT_FALSE(board_.daemon_refused()) << "another basalt runs on this machine";
    ASSERT_TRUE(wait_for([&] { return !exchange(kApiPort, "version").empty(); }, 60s));

    // summary: from the start of the API on, every share the pool accepts is counted once
    // more by the daemon.
    const auto api_accepted = [&] {
        json_t* root = api_json("{\"command\":\"summary\"}");
        const long long n = root ? int_at(first_record(root, "SUMMARY"), "Accepted") : -1;
        json_decref(root);
        return n;
    };
    EXPECT_TRUE(grows_with_the_pool(api_accepted, [&] { return pool_accepted(); }));

    // pools: the pool is alive with its counters.
    json_t* root = api_json("{\"command\":\"pools\"}");
    ASSERT_TRUE(root);
    json_t* pool = first_record(root, "POOLS");
    EXPECT_EQ(str_at(pool, "Status"), "Alive");
    EXPECT_EQ(str_at(pool, "User"), "e2e.worker");
    EXPECT_GE(int_at(pool, "Accepted"), 2);
    EXPECT_EQ(int_at(pool, "Rejected"), 0);
    EXPECT_NE(str_at(pool, "Last Share Time"), "0");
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
    // The chain records read "?" until the monitor's first chip-status pass.
    root = nullptr;
    json_t* board = nullptr;
    std::string acs1;
    wait_for(
        [&] {
            if (root) json_decref(root);
            root = api_json("{\"command\":\"stats\"}");
            board = root ? json_array_get(json_object_get(root, "STATS"), 1) : nullptr;
            acs1 = str_at(board, "chain_acs1");
            return board && acs1 != "?";
        },
        180s);
    ASSERT_TRUE(board);
    ASSERT_NE(acs1, "?") << "no chip-status pass within 180 s";
    ASSERT_FALSE(acs1.empty() || acs1 == "(null)") << "the monitor fills no chain records";
    EXPECT_EQ(int_at(board, "miner_count"), 2);
    json_t* sim = board_.state();
    ASSERT_TRUE(sim);
    for (int chain = 0; chain < 2; ++chain) {
        const std::string n = std::to_string(chain + 1);
        std::string acs = str_at(board, ("chain_acs" + n).c_str());
        acs.erase(std::remove(acs.begin(), acs.end(), ' '), acs.end());
        EXPECT_EQ(acs.size(), 27u) << acs;
        EXPECT_EQ(static_cast<long long>(std::count(acs.begin(), acs.end(), 'o')),
                  int_at(board, ("chain_acn" + n).c_str()));
    }
    // Waits up to a minute until what the board reports (its stats) and what the simulator
    // reads meet, as `meet` judges them from fresh reads of both.
    const auto until_they_meet = [&](const auto& meet) {
        return wait_for(
            [&] {
                json_t* now_root = api_json("{\"command\":\"stats\"}");
                json_t* now_board =
                    now_root ? json_array_get(json_object_get(now_root, "STATS"), 1) : nullptr;
                json_t* now_sim = board_.state();
                const bool met = now_board && now_sim && meet(now_board, now_sim);
                if (now_sim) json_decref(now_sim);
                if (now_root) json_decref(now_root);
                return met;
            },
            60s);
    };
    // The chips' temperature the board reports lies within what the simulated chips read
    // (+-5). The board's reading is its last sample, and the chips' temperature follows the
    // fans, so the two are compared until they meet, not at one moment.
    std::string temps;
    const bool temps_meet = until_they_meet([&](json_t* now_board, json_t* now_sim) {
        bool meet = true;
        temps.clear();
        for (int chain = 0; meet && chain < 2; ++chain) {
            const std::string n = std::to_string(chain + 1);
            json_t* chips =
                json_object_get(json_array_get(json_object_get(now_sim, "chains"), chain), "chips");
            long long lo = 1000, hi = -1000;
            for (size_t k = 0; k < json_array_size(chips); ++k) {
                const long long t = int_at(json_array_get(chips, k), "temp");
                lo = std::min(lo, t);
                hi = std::max(hi, t);
            }
            const long long chip_temp = int_at(now_board, ("temp2_" + n).c_str());
            temps += "chain " + n + ": board says " + std::to_string(chip_temp) + ", chips read " +
                     std::to_string(lo) + ".." + std::to_string(hi) + "; ";
            meet = chip_temp >= lo - 5 && chip_temp <= hi + 5;
        }
        return meet;
    });
    EXPECT_TRUE(temps_meet) << temps;
    // The fans the board reports are the simulated ones, at their speeds (+-15 % and 60 rpm).
    // The fan sample is a task of its own, which may come after the chip-status pass.
    std::string fans;
    const bool fans_meet = until_they_meet([&](json_t* now_board, json_t* now_sim) {
        json_t* rpm = json_object_get(json_object_get(now_sim, "fans"), "rpm");
        const auto count = static_cast<long long>(json_array_size(rpm));
        bool meet = int_at(now_board, "fan_num") == count;
        fans = "board says " + std::to_string(int_at(now_board, "fan_num")) + " fans;";
        for (size_t f = 0; f < json_array_size(rpm); ++f) {
            const long long want = json_integer_value(json_array_get(rpm, f));
            const long long got = int_at(now_board, ("fan" + std::to_string(f + 1)).c_str());
            fans += " fan " + std::to_string(f + 1) + " " + std::to_string(got) + " of " +
                    std::to_string(want) + ";";
            meet = meet && std::llabs(got - want) <= want * 15 / 100 + 60;
        }
        return meet;
    });
    EXPECT_TRUE(fans_meet) << fans;
    json_decref(sim);
    json_decref(root);
}

// Clients that connect and send nothing, a request far longer than the server reads, and
// an address that opens more connections than its share: neither port falls silent.
TEST_F(MiningReports, IdleAndGreedyClientsDoNotSilenceThePorts) {
    // Remote peers admitted: the idle clients come from many loopback addresses.
    start_mining({"--api-remote"});
    ASSERT_TRUE(wait_for([&] { return !exchange(kApiPort, "version").empty(); }, 300s))
        << daemon_.out();
    ASSERT_FALSE(board_.daemon_refused()) << "another basalt runs on this machine";
    ASSERT_TRUE(
        wait_for([&] { return !exchange(kHttpPort, "GET /rate HTTP/1.0\r\n\r\n").empty(); }, 60s));

    constexpr int kIdle = 200;
    const struct {
        int port;
        const char* request;
        const char* answer;
        std::chrono::milliseconds request_window;  // a connection that sends none is ended then
    } ports[] = {
        {kApiPort, "summary", "Code=11", 2000ms},
        {kHttpPort, "GET /rate HTTP/1.0\r\n\r\n", "\r\n\r\n1130", 3000ms},
    };
    for (const auto& p : ports) {
        const loopback::IdleClients idle(p.port, kIdle, 8);
        ASSERT_EQ(idle.fds().size(), static_cast<std::size_t>(kIdle)) << p.port;
        const auto t0 = std::chrono::steady_clock::now();
        const std::string reply = exchange(p.port, p.request);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        EXPECT_NE(reply.find(p.answer), std::string::npos) << p.port << ": " << reply;
        EXPECT_LT(waited, 2s) << p.port;
        std::printf("port %d: a request with %d idle clients took %lld ms\n", p.port, kIdle,
                    static_cast<long long>(waited.count()));
    }

    // A request of 20 KB: the server reads the head of it and still replies, with an
    // orderly end.
    const std::string reply =
        loopback::exchange_from(nullptr, kApiPort, "version|" + std::string(20000, 'x'));
    EXPECT_NE(reply.find("Code=22"), std::string::npos) << reply.substr(0, 200);
    EXPECT_EQ(reply.empty() ? 'x' : reply.back(), '\0')
        << reply.substr(reply.size() > 20 ? reply.size() - 20 : 0);

    // One address may hold kPerPeer connections; one more ends that address's oldest idle
    // one and is answered (every local tool shares one address), and others are served.
    // The held connections send nothing, so the server ends them at its request window too:
    // a round that outlasts the window (a slow machine) cannot tell the two apart, and is
    // tried again once the server has ended its connections.
    for (const auto& p : ports) {
        bool answered = false, oldest_ended = false, others_open = false;
        const bool in_window = wait_for(
            [&] {
                std::vector<int> held;
                const auto opened = std::chrono::steady_clock::now();
                for (int i = 0; i < kPerPeer; ++i) {
                    held.push_back(loopback::connect_from("127.0.0.200", p.port));
                    std::this_thread::sleep_for(20ms);  // accepted in this order
                }
                answered =
                    loopback::exchange_from("127.0.0.200", p.port, p.request).find(p.answer) !=
                    std::string::npos;
                others_open = true;
                for (size_t i = 1; i < held.size(); ++i)
                    others_open = others_open && !loopback::closed_by_server(held[i], 0);
                oldest_ended = loopback::closed_by_server(held.front(), 1000);
                for (const int fd : held) close(fd);
                if (std::chrono::steady_clock::now() - opened < p.request_window) return true;
                std::this_thread::sleep_for(p.request_window);
                return false;
            },
            120s);
        ASSERT_TRUE(in_window) << p.port << ": no round within the request window";
        EXPECT_TRUE(answered) << p.port;
        EXPECT_TRUE(oldest_ended) << p.port;
        EXPECT_TRUE(others_open) << p.port;
        EXPECT_NE(loopback::exchange_from("127.0.0.201", p.port, p.request).find(p.answer),
                  std::string::npos)
            << p.port;
    }
}

}  // namespace
