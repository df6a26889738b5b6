#include "api/http_status.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/stats.h"
#include "backend/runtime.h"
#include "base/log.h"
#include "base/option_values.h"
#include "frontend/coins.h"

HttpTestCase http_test_case = nullptr;
std::atomic<bool> ExitServer{false};

namespace {

constexpr int kListenBacklog = 100;
constexpr unsigned kRetrySeconds = 10;
constexpr std::size_t kHttpStackSize = 2097152;
// "/rate" and "/max_rate" answer these percentages of the theoretical rate.
constexpr long long kRatePercent = 98;
constexpr long long kMaxRatePercent = 102;
constexpr int kMinerInfoTest = 523;
constexpr int kChainVoltage = 12;
constexpr const char kEndOfHeaders[] = "\r\n\r\n";
constexpr const char kMethod[] = "GET ";

// Casting NaN or a value outside the range of int is undefined, so those cases are settled first:
// NaN, infinities and values up to 0 give 0, large values saturate. 1234.9 gives 1234 and 3e9
// gives 2147483647.
int truncate_rate(double v) {
    if (!std::isfinite(v) || v <= 0) return 0;
    return v >= 2147483647.0 ? 2147483647 : static_cast<int>(v);
}

}  // namespace

void http_test_case_init() { http_test_case = http_test_bm; }

// Adds up the runtimes whose callback exists and returns 0; the others count as nothing. The sum
// stays a double until the coin's scale is applied, so fractions of single chains are not lost. An
// unknown coin gives 0.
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

// Just the chain count and the build time are looked up; the per-chain values are constants. The
// text is assembled first and copied once, so a small buffer gets a cut but terminated body.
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

// The length check keeps request + 4, the text behind "GET ", inside the string. Names are matched
// as substrings in branch order; "/rate" can stand first because "/ideal_rate" and "/max_rate"
// have no slash right before "rate". A non-zero result makes the caller close without a reply.
int http_test_bm(const char* request, char* body, std::size_t size) {
    if (std::strlen(request) < 4) return -1;
    const char* path = request + 4;
    if (std::strstr(path, "/rate")) {
        applog(LOG_DEBUG, "cmd : get rate");
        const Coin* coin = coin_for(opt_algo);
        // A coin with a fixed rate reports that; otherwise 98 % of the theoretical rate, so 1000
        // gives 980. The product is formed in long long because the rate may be as high as
        // 2147483647.
        const long long rate =
            coin && coin->http_rate != kRateFromTheory
                ? coin->http_rate
                : static_cast<long long>(get_theory_hashrate()) * kRatePercent / 100;
        std::snprintf(body, size, "%d", static_cast<int>(rate));
    } else if (std::strstr(path, "/test")) {
        int test = -1;
        int second = 0;
        // "/test.523.0" sets test to 523 and so selects the miner info. The second number is
        // optional and does not affect the answer. Without a number test stays -1 and the body
        // reads "OK get test=-1".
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
        // An empty body still counts as answered: the client gets a head with Content-Length 0.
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

namespace {

// The connections of the status port: a request is read up to the end of its headers and
// answered with the head and the body the path handler writes.
class HttpService : public ConnService {
public:
    int admit(const struct sockaddr*, const std::string&) override { return 1; }

    // Sees the whole request read so far on each call and returns ConnStep::more until the blank
    // line after the headers is there. With eof set nothing is answered, whatever the text holds.
    ConnStep request(int, const std::string&, std::string& text, bool eof,
                     std::string* reply) override {
        if (eof) {
            applog(LOG_DEBUG, ":statusServiceThread recvfrom<=0");
            return ConnStep::close;
        }
        // The loop keeps at most kHttpRequestBuffer - 1 = 10239 bytes, so this is true exactly
        // when that limit is reached: a full buffer is refused instead of waiting for bytes that
        // would not be kept.
        if (text.size() > kHttpRequestBuffer - 2) {
            applog(LOG_DEBUG, "BUFSIZE is too small!");
            return ConnStep::close;
        }
        const char* request = text.c_str();
        if (!std::strstr(request, kEndOfHeaders)) return ConnStep::more;
        applog(LOG_DEBUG, "find http request end flag!");
        applog(LOG_DEBUG, "get http=%s", request);
        if (std::strncmp(request, kMethod, 4) != 0) {
            applog(LOG_DEBUG, "statusServiceThread not support http command");
            return ConnStep::close;
        }
        // Zero-filled, so the strlen below finds a terminator even when no handler wrote anything.
        std::vector<char> body(kHttpBodyBuffer, '\0');
        if (http_test_case) {
            if (http_test_case(request, body.data(), body.size()) != 0) {
                applog(LOG_DEBUG, "statusServiceThread exit for Error cmd!");
                return ConnStep::close;
            }
        } else {
            applog(LOG_DEBUG, "No 6060 test case found.");
        }
        const std::size_t body_len = std::strlen(body.data());
        *reply = http_response_head(body_len);
        reply->append(body.data(), body_len);
        applog(LOG_DEBUG, "send http response...\n");
        return ConnStep::reply;
    }

    void read_failed(int err) override {
        if (err == EAGAIN)
            applog(LOG_DEBUG, "statusServiceThread request not complete in %d ms",
                   kHttpRequestTimeoutMs);
        else
            applog(LOG_DEBUG, ":statusServiceThread recvfrom<=0");
    }

    void sent(int, ssize_t n, int err, std::size_t, std::size_t, int) override {
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK))
            applog(LOG_DEBUG, "statusServiceThread send http timeout, try again...");
        else if (n < 0)
            applog(LOG_DEBUG, "statusServiceThread send http response error");
        else
            applog(LOG_DEBUG, "send http data ret=%d", static_cast<int>(n));
    }

    void send_timed_out() override {
        applog(LOG_DEBUG, "statusServiceThread send http response error");
    }

    void replied() override { applog(LOG_DEBUG, "one client disconnected!"); }

    // A socket that can no longer accept ends the loop; anything else is retried.
    bool accept_failed(int err) override {
        // These three errors lie in the descriptor itself and would come back on every retry; a
        // shortage of descriptors, for example, can pass.
        return err != EINVAL && err != EBADF && err != ENOTSOCK;
    }
};

}  // namespace

void statusServiceThread(int sock) {
    HttpService service;
    conn_serve_one(sock, 1, kHttpConnLimits, service);
}

int http_open_listener(int port, int* bound) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        applog(LOG_NOTICE, "socket creating failed, try again after 10s..");
        return -1;
    }
    const int on = 1;
    // Lets a restarted daemon bind while connections of the previous run are still in TIME_WAIT.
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
    // For port 0 the kernel chooses the port at bind, so it has to be read back. If that fails,
    // *bound is left as it was.
    socklen_t len = sizeof addr;
    if (bound && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        *bound = ntohs(addr.sin_port);
    return fd;
}

void http_serve(int listen_fd, const ConnLimits& limits) {
    HttpService service;
    conn_serve(listen_fd, limits, service, ExitServer);
}

// ExitServer is looked at here after a failed attempt, so a stop can take one 10 second sleep to
// show. Once http_serve returns, the socket is closed and not reopened.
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
    // No one joins this thread; detached, it gives back its resources when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // pthread_create returns the error number itself, 0 for success, and does not set errno.
    const int ret = pthread_create(&thread, &attr, httpListenThread, nullptr);
    pthread_attr_destroy(&attr);
    applog(LOG_NOTICE, "httpListenThread start ret=%d", ret);
    std::puts("http thread started.");
    return ret;
}
