// Requests per second of the API over loopback: one connection per request, as the
// monitoring tools use it, for the plain and JSON forms of summary and stats.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "api/api.h"
#include "api/stats.h"
#include "backend/ckb.h"
#include "backend/runtime.h"
#include "base/log.h"
#include "base/option_values.h"
#include "frontend/runtime.h"
#include "pool/pool.h"

namespace {

// Times API requests against a server with one made-up pool and four ckb runtimes, first over
// loopback sockets and then by calling the reply builder directly. The first call to live() builds
// the single LiveServer and starts its serving thread. Both kinds of benchmark need that call,
// because the pool and the runtimes it registers are process-wide state.
struct LiveServer {
    LiveServer() {
        opt_log_level = LOG_WARNING - 1;
        opt_algo = ALGO_CKB;
        set_frontend_runtime_type(ALGO_CKB);
        make_fake_version();
        struct pool* p = add_pool();
        p->rpc_url = strdup("stratum+tcp://127.0.0.1:3333");
        p->rpc_user = strdup("bench.worker");
        set_current_pool(p);
        for (int i = 0; i < 4; ++i) runtime_register(backend_template_ckb, ALGO_CKB);
        ApiSettings s;
        s.host = "127.0.0.1";
        // Port 0 lets the system pick a free port. open() runs before the thread starts, so port()
        // can be read once live() returns.
        s.port = 0;
        server = new ApiServer(s);
        if (!server->open()) std::abort();
        thread = std::thread([this] { server->serve(); });
        // Nothing joins this thread, and destroying a std::thread that is still joinable would
        // terminate the program.
        thread.detach();
    }
    ApiServer* server;
    std::thread thread;
};

LiveServer& live() {
    static LiveServer s;
    return s;
}

void request(int port, const std::string& text, std::string* reply) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    reply->clear();
    char buf[16384];
    // A reply may arrive in several pieces; the loop ends when the server closes the connection
    // (0) or on an error (-1).
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply->append(buf, n);
    close(fd);
}

void BM_ApiLoopback(benchmark::State& state, const char* text) {
    const int port = live().server->port();
    std::string reply;
    for (auto _ : state) {
        request(port, text, &reply);
        // A full reply ends in a NUL byte, so a missing or cut-off one fails the benchmark.
        if (reply.empty() || reply.back() != '\0') state.SkipWithError("no reply");
        benchmark::DoNotOptimize(reply.data());
    }
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

// The reply building alone, without the sockets.
void BM_ApiAnswerInProcess(benchmark::State& state, const char* text) {
    // This server is never opened; it just builds replies.
    static ApiServer server(ApiSettings{});
    (void)live();
    for (auto _ : state) benchmark::DoNotOptimize(server.answer(text, 'R').size());
    state.counters["requests/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// The serving work happens in another thread, so wall time is measured rather than this thread's
// CPU time.
BENCHMARK_CAPTURE(BM_ApiLoopback, summary, "summary")->UseRealTime();
BENCHMARK_CAPTURE(BM_ApiLoopback, summary_json, "{\"command\":\"summary\"}")->UseRealTime();
BENCHMARK_CAPTURE(BM_ApiLoopback, stats, "stats")->UseRealTime();
BENCHMARK_CAPTURE(BM_ApiLoopback, stats_json, "{\"command\":\"stats\"}")->UseRealTime();
BENCHMARK_CAPTURE(BM_ApiAnswerInProcess, summary, "summary");
BENCHMARK_CAPTURE(BM_ApiAnswerInProcess, stats, "stats");

BENCHMARK_MAIN();
