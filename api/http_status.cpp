#include "api/http_status.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/stats.h"
#include "backend/runtime.h"
#include "frontend/coins.h"
#include "main/base/log.h"
#include "main/base/option_values.h"

HttpTestCase http_test_case = nullptr;
std::atomic<bool> ExitServer{false};

namespace {

constexpr int kListenBacklog = 100;
constexpr unsigned kRetrySeconds = 10;
constexpr useconds_t kAcceptPauseUs = 10000;
constexpr useconds_t kSendRetryPauseUs = 100000;
constexpr int kSendRetries = 30;  // "try again" replies before the response is given up
constexpr std::size_t kHttpStackSize = 2097152;
// "/rate" and "/max_rate" answer these percentages of the theoretical rate.
constexpr long long kRatePercent = 98;
constexpr long long kMaxRatePercent = 102;
constexpr int kMinerInfoTest = 523;
constexpr int kChainVoltage = 12;
constexpr const char kEndOfHeaders[] = "\r\n\r\n";
constexpr const char kMethod[] = "GET ";

// Sends all of the text; false on an error or a peer that stays full.
bool send_all(int sock, const char* data, std::size_t len, const char* error_text, bool log_each) {
    std::size_t sent = 0;
    int retries = 0;
    while (sent < len) {
        const ssize_t n = send(sock, data + sent, len - sent, MSG_NOSIGNAL);
        if (log_each) applog(LOG_DEBUG, "send http data ret=%d", static_cast<int>(n));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++retries <= kSendRetries) {
            applog(LOG_DEBUG, "statusServiceThread send http timeout, try again...");
            usleep(kSendRetryPauseUs);
            continue;
        }
        if (n <= 0) {
            applog(LOG_DEBUG, "%s", error_text);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the request up to the end of its headers, within the request time limit; false
// when the connection is to be closed.
bool read_request(int sock, char* buf, std::size_t size) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(kHttpRequestTimeoutMs);
    std::size_t got = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        struct pollfd p = {sock, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            applog(LOG_DEBUG, "statusServiceThread request not complete in %d ms",
                   kHttpRequestTimeoutMs);
            return false;
        }
        const ssize_t n = recv(sock, buf + got, size - 1 - got, 0);
        if (n <= 0) {
            applog(LOG_DEBUG, ":statusServiceThread recvfrom<=0");
            return false;
        }
        got += static_cast<std::size_t>(n);
        buf[got] = '\0';
        if (got > size - 2) {
            applog(LOG_DEBUG, "BUFSIZE is too small!");
            return false;
        }
        if (std::strstr(buf, kEndOfHeaders)) {
            applog(LOG_DEBUG, "find http request end flag!");
            applog(LOG_DEBUG, "get http=%s", buf);
            return true;
        }
    }
}

int truncate_rate(double v) {
    if (!std::isfinite(v) || v <= 0) return 0;
    return v >= 2147483647.0 ? 2147483647 : static_cast<int>(v);
}

}  // namespace

void http_test_case_init() { http_test_case = http_test_bm; }

int get_theory_hashrate() {
    int count = 0;
    BackendRuntime** all = get_all_created_runtime(&count);
    double sum = 0;
    for (int i = 0; all && i < count; ++i) {
        double rate = 0;
        if (all[i] && all[i]->get_theory_hashrate &&
            all[i]->get_theory_hashrate(all[i], &rate) == 0)
            sum += rate;
    }
    const Coin* coin = coin_for(opt_algo);
    return coin ? truncate_rate(sum * coin->theory_rate_scale) : 0;
}

void get_miner_info(char* body, std::size_t size) {
    int count = 0;
    get_all_created_runtime(&count);
    std::string text;
    char part[128];
    for (int i = 1; i <= count; ++i) {
        std::snprintf(
            part, sizeof part,
            "chain%d_voltage=%d;chain%d_voladded=%d;chain%d_basefreq=%d;chain%d_badcore=%d;", i,
            kChainVoltage, i, 0, i, 0, i, 0);
        text += part;
    }
    std::snprintf(part, sizeof part, "chainnum=%d;", count);
    text += part;
    text += "version=";
    text += g_miner_compiletime;
    text += ';';
    std::snprintf(body, size, "%s", text.c_str());
}

int http_test_bm(const char* request, char* body, std::size_t size) {
    if (std::strlen(request) < 4) return -1;
    const char* path = request + 4;
    if (std::strstr(path, "/rate")) {
        applog(LOG_DEBUG, "cmd : get rate");
        const Coin* coin = coin_for(opt_algo);
        const long long rate =
            coin && coin->http_rate != kRateFromTheory
                ? coin->http_rate
                : static_cast<long long>(get_theory_hashrate()) * kRatePercent / 100;
        std::snprintf(body, size, "%d", static_cast<int>(rate));
    } else if (std::strstr(path, "/test")) {
        int test = -1;
        int second = 0;
        if (std::sscanf(path, "/test.%d.%d", &test, &second) < 1) test = -1;
        applog(LOG_DEBUG, "cmd : get test = %d", test);
        if (test == kMinerInfoTest)
            get_miner_info(body, size);
        else
            std::snprintf(body, size, "OK get test=%d", test);
    } else if (std::strstr(path, "/ideal_rate")) {
        applog(LOG_DEBUG, "cmd : get ideal rate");
        std::snprintf(body, size, "%d", get_theory_hashrate());
    } else if (std::strstr(path, "/max_rate")) {
        applog(LOG_DEBUG, "cmd : get max rate");
        std::snprintf(body, size, "%d",
                      static_cast<int>(static_cast<long long>(get_theory_hashrate()) *
                                       kMaxRatePercent / 100));
    } else if (std::strstr(path, "/miner_status")) {
        applog(LOG_DEBUG, "cmd : get miner status");
        body[0] = '\0';
    } else if (std::strstr(path, "/productName")) {
        applog(LOG_DEBUG, "cmd : get miner type");
        std::snprintf(body, size < 256 ? size : 256, "%s", g_miner_type);
    } else {
        return -1;
    }
    return 0;
}

std::string http_response_head(std::size_t body_length) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "HTTP/1.0  200  OK\r\n"
                  "Server: DozeveZedaDazado\r\n"
                  "Cache-Control: no-cache\r\n"
                  "Pragma: no-cache\r\n"
                  "Content-Type: text/plain\r\n"
                  "Content-Length: %d\r\n"
                  "Connection: Keep-Alive\r\n\r\n",
                  static_cast<int>(body_length));
    return head;
}

void statusServiceThread(int sock) {
    std::vector<char> request(kHttpRequestBuffer, '\0');
    std::vector<char> body(kHttpBodyBuffer, '\0');
    const auto done = [sock](const char* why) {
        if (why) applog(LOG_DEBUG, "%s", why);
        close(sock);
    };
    if (!read_request(sock, request.data(), request.size())) return done(nullptr);
    if (std::strncmp(request.data(), kMethod, 4) != 0)
        return done("statusServiceThread not support http command");
    struct timeval tv = {kHttpSendTimeoutSeconds, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
        return done("setsockopt SO_SNDTIMEO failed");
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
        return done("setsockopt SO_RCVTIMEO failed");
    if (http_test_case) {
        if (http_test_case(request.data(), body.data(), body.size()) != 0)
            return done("statusServiceThread exit for Error cmd!");
    } else {
        applog(LOG_DEBUG, "No 6060 test case found.");
    }
    const std::size_t body_len = std::strlen(body.data());
    const std::string head = http_response_head(body_len);
    applog(LOG_DEBUG, "send http response...\n");
    if (!send_all(sock, head.data(), head.size(), "statusServiceThread send http response error",
                  false))
        return done(nullptr);
    applog(LOG_DEBUG, "send http data...");
    if (body_len &&
        !send_all(sock, body.data(), body_len, "statusServiceThread send http data error", true))
        return done(nullptr);
    done("one client disconnected!");
}

int http_open_listener(int port, int* bound) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        applog(LOG_NOTICE, "socket creating failed, try again after 10s..");
        return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        applog(LOG_NOTICE, "http port bind failed! try again after 10s...");
        close(fd);
        return -1;
    }
    if (listen(fd, kListenBacklog) < 0) {
        applog(LOG_NOTICE, "http listen failed! try again after 10s..");
        close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    if (bound && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        *bound = ntohs(addr.sin_port);
    return fd;
}

void http_serve(int listen_fd) {
    while (!ExitServer) {
        usleep(kAcceptPauseUs);
        const int sock = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            // A socket that can no longer accept ends the loop; anything else is retried.
            if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return;
            continue;
        }
        applog(LOG_DEBUG, "one client connected sock=%d", sock);
        statusServiceThread(sock);
    }
}

void* httpListenThread(void*) {
    int fd;
    while ((fd = http_open_listener(kHttpPort, nullptr)) < 0) {
        if (ExitServer) return nullptr;
        sleep(kRetrySeconds);
    }
    applog(LOG_NOTICE, "start listen on 6060 ...");
    http_serve(fd);
    close(fd);
    return nullptr;
}

int start_http_thread() {
    std::puts("start the http.");
    applog(LOG_NOTICE, "start the http log.\n");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHttpStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int ret = pthread_create(&thread, &attr, httpListenThread, nullptr);
    pthread_attr_destroy(&attr);
    applog(LOG_NOTICE, "httpListenThread start ret=%d", ret);
    std::puts("http thread started.");
    return ret;
}
