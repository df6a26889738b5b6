// The HTTP status service: the path handler's answers and the connection handling, in
// process on an ephemeral port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/http_status.h"
#include "api/stats.h"
#include "backend/ckb.h"
#include "backend/runtime.h"
#include "base/option_values.h"
#include "loopback_clients.h"

namespace {

// Runs one raw request text through http_test_bm with no socket involved. A non-zero return
// becomes "<refused>", which keeps a refusal apart from an accepted request whose body is empty,
// such as /miner_status.
std::string answer(const char* request, int* result = nullptr) {
    char body[kHttpBodyBuffer] = {};
    const int rc = http_test_bm(request, body, sizeof body);
    if (result) *result = rc;
    return rc == 0 ? std::string(body) : std::string("<refused>");
}

class HttpHandler : public ::testing::Test {
protected:
    // The handler reads process-wide settings, and RatesFollowTheAlgorithm leaves opt_algo
    // changed, so they are set again before each test instead of once.
    void SetUp() override {
        opt_algo = ALGO_CKB;
        std::snprintf(g_miner_compiletime, sizeof g_miner_compiletime, "Mar 11 2020 18:40:09");
        std::snprintf(g_miner_type, sizeof g_miner_type, "Cobalt K7");
        int count = 0;
        get_all_created_runtime(&count);
        // Runtimes registered by an earlier test in the same process still count, so the list is
        // only topped up to two. The "/test.523.0" answer depends on this: it prints one group per
        // chain and chainnum=2.
        while (count < 2) {
            runtime_register(backend_template_ckb, ALGO_CKB);
            get_all_created_runtime(&count);
        }
    }
};

TEST_F(HttpHandler, PathTable) {
    // The number after "/test." is echoed, 7 for "/test.7.0", and -1 stands for a path without
    // one, while 523 selects the chain dump. "/x/test" matches too, because the keyword may stand
    // anywhere in the request.
    const struct {
        const char* request;
        std::string body;
    } cases[] = {
        {"GET /test.7.0 HTTP/1.0\r\n\r\n", "OK get test=7"},
        {"GET /test HTTP/1.0\r\n\r\n", "OK get test=-1"},
        {"GET /x/test HTTP/1.0\r\n\r\n", "OK get test=-1"},
        {"GET /test.523.0 HTTP/1.0\r\n\r\n",
         "chain1_voltage=12;chain1_voladded=0;chain1_basefreq=0;chain1_badcore=0;"
         "chain2_voltage=12;chain2_voladded=0;chain2_basefreq=0;chain2_badcore=0;"
         "chainnum=2;version=Mar 11 2020 18:40:09;"},
        {"GET /rate HTTP/1.0\r\n\r\n", "1130"},
        {"GET /miner_status HTTP/1.0\r\n\r\n", ""},
        {"GET /productName HTTP/1.0\r\n\r\n", "Cobalt K7"},
        // The first substring in table order decides, wherever it is.
        {"GET /productName HTTP/1.0\r\nReferer: http://h/rate\r\n\r\n", "1130"},
        {"GET /nothing HTTP/1.0\r\n\r\n", "<refused>"},
        {"GET", "<refused>"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.body) << c.request;
}

// While it lives, the runtimes' theoretical rates add up to `total`: the first runtime
// reports it, the others 0.
class FixedTheoryRate {
public:
    // Saves each runtime's function pointer at the same index as the runtime itself and then puts
    // report in its place. At least one runtime must be registered beforehand, since front() on an
    // empty list is undefined; HttpHandler::SetUp sees to that.
    FixedTheoryRate() {
        int count = 0;
        BackendRuntime** all = get_all_created_runtime(&count);
        list_.assign(all, all + count);
        g_first = list_.front();
        for (BackendRuntime* rt : list_) {
            saved_.push_back(rt->get_theory_hashrate);
            rt->get_theory_hashrate = report;
        }
    }
    // Puts the saved pointers back by index. The runtimes outlive this object, so without this
    // step later tests would still read their rate from total.
    ~FixedTheoryRate() {
        for (std::size_t i = 0; i < list_.size(); ++i) list_[i]->get_theory_hashrate = saved_[i];
    }
    // A copy's destructor would restore the pointers while the original still relies on report
    // being in place.
    FixedTheoryRate(const FixedTheoryRate&) = delete;
    FixedTheoryRate& operator=(const FixedTheoryRate&) = delete;
    // Static because report is called through a plain function pointer that carries no object. It
    // can be changed between two requests while the replaced pointers stay as they are.
    static inline double total = 0;

private:
    static int report(BackendRuntime* rt, double* rate) {
        *rate = rt == g_first ? total : 0;
        return 0;
    }
    static inline BackendRuntime* g_first = nullptr;
    std::vector<BackendRuntime*> list_;
    std::vector<int (*)(BackendRuntime*, double*)> saved_;
};

TEST_F(HttpHandler, RatesFollowTheAlgorithm) {
    // It has to be a named local: a temporary would restore the runtimes at the end of its own
    // statement, before the first request.
    const FixedTheoryRate fixed;
    // The theoretical rate is the total in the algorithm's unit, truncated: grin29 and ae
    // as they are, vbk times 1e-6, ckb times 1e-9, beam 0. "/rate" is 98 % of it (ckb: 1130),
    // "/max_rate" 102 %, both in integer arithmetic.
    const struct {
        AlgoType algo;
        double total;
        const char* rate;
        const char* ideal;
        const char* max;
    } cases[] = {
        {ALGO_BEAM, 5e12, "0", "0", "0"},
        {ALGO_CKB, 3.0005e12, "1130", "3000", "3060"},
        {ALGO_VBK, 5.0004e9, "4900", "5000", "5100"},
        {ALGO_GRIN29, 1234.6, "1209", "1234", "1258"},
        {ALGO_AE, 2000.5, "1960", "2000", "2040"},
    };
    // For grin29, 1234.6 is cut to 1234, then 1234 * 98 / 100 gives 1209 and 1234 * 102 / 100
    // gives 1258, each cut again. For ckb, 3.0005e12 becomes 3000.5, then 3000, and the upper
    // figure is 3060.
    for (const auto& c : cases) {
        opt_algo = c.algo;
        FixedTheoryRate::total = c.total;
        EXPECT_EQ(answer("GET /rate \r\n\r\n"), c.rate) << c.algo;
        EXPECT_EQ(answer("GET /ideal_rate \r\n\r\n"), c.ideal) << c.algo;
        EXPECT_EQ(get_theory_hashrate(), std::stoi(c.ideal)) << c.algo;
        EXPECT_EQ(answer("GET /max_rate \r\n\r\n"), c.max) << c.algo;
    }
}

// Compares the whole head as one string, double spaces in the status line included, so a change of
// spacing or header order fails here. The socket tests build their expected responses with the
// same function and would not notice such a change.
TEST(HttpHead, ByteForByte) {
    EXPECT_EQ(http_response_head(13),
              "HTTP/1.0  200  OK\r\nServer: DozeveZedaDazado\r\nCache-Control: no-cache\r\n"
              "Pragma: no-cache\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
              "Connection: Keep-Alive\r\n\r\n");
}

class HttpServer : public HttpHandler {
protected:
    void SetUp() override {
        HttpHandler::SetUp();
        http_test_case_init();
        // Port 0 lets the kernel choose a free port, and port_ receives the number that
        // connect_client needs.
        listen_fd_ = http_open_listener(0, &port_);
        // A failure here leaves SetUp before the thread is started, yet TearDown still runs, which
        // is why it asks joinable() first.
        ASSERT_GE(listen_fd_, 0);
        thread_ = std::thread([this] { http_serve(listen_fd_); });
    }
    // The order matters. Shutting the listener down wakes the thread blocked on it, so http_serve
    // can return and the join can finish. The descriptor is closed last, because its number could
    // otherwise be reused while the thread still works with it.
    void TearDown() override {
        shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listen_fd_);
    }

    // Returns a connected descriptor that the caller takes over. A failed connect is recorded
    // without ending the test, as a fatal assertion cannot be used in a function that returns a
    // value.
    int connect_client() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }

    // Opens a new connection for each call, so several exchanges in one test also show that the
    // server goes on accepting.
    std::string exchange(const std::string& text) {
        return loopback::exchange_on(connect_client(), text);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The client asks for HTTP/1.1 and keep-alive, but the answer is the same HTTP/1.0 head. An empty
// body still gets a head with length 0, unlike a refused request, which gets no bytes.
TEST_F(HttpServer, AnswersOneGetPerConnection) {
    EXPECT_EQ(exchange("GET /test.7.0 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"),
              http_response_head(13) + "OK get test=7");
    EXPECT_EQ(exchange("GET /miner_status HTTP/1.0\r\n\r\n"), http_response_head(0));
}

TEST_F(HttpServer, RefusesWithoutAnyResponse) {
    EXPECT_TRUE(loopback::no_reply(exchange("POST /rate HTTP/1.0\r\n\r\n")));
    EXPECT_TRUE(loopback::no_reply(exchange("GET /unknown HTTP/1.0\r\n\r\n")));
    // No end of headers within the buffer.
    EXPECT_TRUE(loopback::no_reply(exchange(std::string(12000, 'G'))));
    std::string garbage;
    // Stepping by the odd number 37 modulo 256 runs through every byte value, zero included, and
    // gives the same bytes on each run. Neighbouring bytes differ by 37, so no CR LF pair arises
    // and the headers end only at the appended blank line.
    for (int i = 0; i < 5000; ++i) garbage += static_cast<char>((i * 37 + 1) & 0xff);
    EXPECT_TRUE(loopback::no_reply(exchange(garbage + "\r\n\r\n")));
    // A valid request after the refusals shows that none of them stopped the service.
    EXPECT_EQ(exchange("GET /test.1.0 HTTP/1.0\r\n\r\n"), http_response_head(13) + "OK get test=1");
}

TEST_F(HttpServer, SilentClientIsDroppedAfterTheRequestTimeLimit) {
    const int silent = connect_client();
    const int partial = connect_client();
    // The length 20 counts the request line and its CR LF without the terminating zero.
    // MSG_NOSIGNAL turns a send on a closed connection into an error instead of a signal that
    // would end the test program.
    send(partial, "GET /rate HTTP/1.0\r\n", 20, MSG_NOSIGNAL);  // never ends its headers
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange("GET /rate HTTP/1.0\r\n\r\n"), http_response_head(4) + "1130");
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(3 * kHttpRequestTimeoutMs));
    char c;
    // Blocks until the server closes the connection. Zero means an orderly close, whereas a reset
    // would give -1.
    EXPECT_EQ(recv(silent, &c, 1, 0), 0);  // closed by the server
    close(silent);
    close(partial);
}

// Silent clients hold a slot each, not the service: a request is answered at once.
TEST_F(HttpServer, IdleClientsDoNotDelayOthers) {
    constexpr int kIdle = 200;
    loopback::IdleClients idle(port_, kIdle, 8);
    ASSERT_EQ(idle.fds().size(), static_cast<std::size_t>(kIdle));
    // The clock starts once the idle clients are all connected, so the time to open them is not
    // counted.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange("GET /rate HTTP/1.0\r\n\r\n"), http_response_head(4) + "1130");
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::milliseconds(500));
    std::printf("GET with %d idle clients: %lld ms\n", kIdle,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
}

// What a client still sends after its headers is read and dropped, so that the response is
// not lost to a reset.
TEST_F(HttpServer, MoreAfterTheHeadersDoesNotResetTheResponse) {
    for (const std::size_t size : {20000u, 300000u}) {
        const int fd = connect_client();
        loopback::send_all(fd, "GET /test.7.0 HTTP/1.0\r\n\r\n");
        // Waiting for the response first makes sure the extra bytes arrive after the server has
        // answered. Closing a TCP socket that holds unread input sends a reset, which can discard
        // a response the client has not read yet.
        pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);  // the response is there
        loopback::send_all(fd, std::string(size, 'b'));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a reset would be here
        EXPECT_EQ(loopback::read_to_end(fd), http_response_head(13) + "OK get test=7") << size;
    }
}

// One connection served to its end on the calling thread, as the fuzzing harness drives it.
TEST_F(HttpHandler, OneConnectionOverASocketPair) {
    http_test_case_init();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // One thread plays both sides, so the request is written before the server code runs and the
    // socket's buffer holds it. The response waits in the other direction until it is read after
    // the call.
    loopback::send_all(sv[1], "GET /test.7.0 HTTP/1.0\r\n\r\n");
    // Ends the client's sending side only: the server sees the end of input, and the response can
    // still be read.
    shutdown(sv[1], SHUT_WR);
    statusServiceThread(sv[0]);  // closes sv[0]
    EXPECT_EQ(loopback::read_to_end(sv[1]), http_response_head(13) + "OK get test=7");
}

}  // namespace
