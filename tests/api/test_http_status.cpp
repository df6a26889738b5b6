// The HTTP status service: the path handler's answers and the connection handling, in
// process on an ephemeral port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "api/http_status.h"
#include "api/stats.h"
#include "backend/ckb.h"
#include "backend/runtime.h"
#include "main/base/option_values.h"

namespace {

std::string answer(const char* request, int* result = nullptr) {
    char body[kHttpBodyBuffer] = {};
    const int rc = http_test_bm(request, body, sizeof body);
    if (result) *result = rc;
    return rc == 0 ? std::string(body) : std::string("<refused>");
}

class HttpHandler : public ::testing::Test {
protected:
    void SetUp() override {
        opt_algo = ALGO_CKB;
        std::snprintf(g_miner_compiletime, sizeof g_miner_compiletime, "Mar 11 2020 18:40:09");
        std::snprintf(g_miner_type, sizeof g_miner_type, "Cobalt K7");
        int count = 0;
        get_all_created_runtime(&count);
        while (count < 2) {
            runtime_register(backend_template_ckb, ALGO_CKB);
            get_all_created_runtime(&count);
        }
    }
};

TEST_F(HttpHandler, PathTable) {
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

TEST_F(HttpHandler, RatesFollowTheAlgorithm) {
    opt_algo = ALGO_BEAM;
    for (const char* path :
         {"GET /rate \r\n\r\n", "GET /ideal_rate \r\n\r\n", "GET /max_rate \r\n\r\n"})
        EXPECT_EQ(answer(path), "0") << path;
    opt_algo = ALGO_CKB;
    const int ideal = get_theory_hashrate();
    EXPECT_EQ(answer("GET /ideal_rate \r\n\r\n"), std::to_string(ideal));
    EXPECT_EQ(answer("GET /max_rate \r\n\r\n"), std::to_string(ideal * 102 / 100));
    opt_algo = ALGO_VBK;
    const int vbk = get_theory_hashrate();
    EXPECT_EQ(answer("GET /rate \r\n\r\n"), std::to_string(vbk * 98 / 100));
}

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
        listen_fd_ = http_open_listener(0, &port_);
        ASSERT_GE(listen_fd_, 0);
        thread_ = std::thread([this] { http_serve(listen_fd_); });
    }
    void TearDown() override {
        shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listen_fd_);
    }

    int connect_client() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }

    std::string exchange(const std::string& text) {
        const int fd = connect_client();
        send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        std::string reply;
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
        close(fd);
        return reply;
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(HttpServer, AnswersOneGetPerConnection) {
    EXPECT_EQ(exchange("GET /test.7.0 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"),
              http_response_head(13) + "OK get test=7");
    EXPECT_EQ(exchange("GET /miner_status HTTP/1.0\r\n\r\n"), http_response_head(0));
}

TEST_F(HttpServer, RefusesWithoutAnyResponse) {
    EXPECT_EQ(exchange("POST /rate HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(exchange("GET /unknown HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(exchange(std::string(12000, 'G')), "");  // no end of headers within the buffer
    std::string garbage;
    for (int i = 0; i < 5000; ++i) garbage += static_cast<char>((i * 37 + 1) & 0xff);
    EXPECT_EQ(exchange(garbage + "\r\n\r\n"), "");
    EXPECT_EQ(exchange("GET /test.1.0 HTTP/1.0\r\n\r\n"), http_response_head(13) + "OK get test=1");
}

TEST_F(HttpServer, SilentClientIsDroppedAfterTheRequestTimeLimit) {
    const int silent = connect_client();
    const int partial = connect_client();
    send(partial, "GET /rate HTTP/1.0\r\n", 20, MSG_NOSIGNAL);  // never ends its headers
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange("GET /rate HTTP/1.0\r\n\r\n"), http_response_head(4) + "1130");
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(3 * kHttpRequestTimeoutMs));
    char c;
    EXPECT_EQ(recv(silent, &c, 1, 0), 0);  // closed by the server
    close(silent);
    close(partial);
}

}  // namespace
