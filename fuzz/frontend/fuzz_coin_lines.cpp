// Feeds arbitrary pool lines to one coin's method and response handlers through its
// front-end table, the way the stratum thread does, then runs the work and submission
// steps on whatever job, target and extranonce the lines left behind, with an answer
// made of the input's first bytes. Built once per coin: BASALT_FUZZ_COIN names the coin
// (fuzz_<coin>_lines).
#include <jansson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/runtime.h"
#include "base/log.h"
#include "frontend/coins.h"
#include "frontend/grin29.h"
#include "pool/pool.h"

namespace {

int discard_push(BackendRuntime*, const void*) { return 0; }

// GRIN29: a line {"login": REPLY} is handed to the login decoder, which the login step
// runs on the pool's reply.
bool grin29_login_line(struct pool* pool, const char* line) {
    json_t* v = json_loads(line, 0, nullptr);
    const bool taken = v && json_is_object(v) && json_object_get(v, "login");
    if (taken) rpc2_login_decode(json_object_get(v, "login"), pool);
    json_decref(v);
    return taken;
}

// Lines a coin takes besides its table's handlers.
struct ExtraLines {
    AlgoType algo;
    bool (*take)(struct pool*, const char*);
};
constexpr ExtraLines kExtraLines[] = {{ALGO_GRIN29, grin29_login_line}};

struct Setup {
    const Coin* coin = coin_named(BASALT_FUZZ_COIN);
    std::unique_ptr<FrontendRuntime> fe{coin->frontend()};
    bool (*extra)(struct pool*, const char*) = nullptr;
    struct pool* p;
    BackendRuntime rt{};
    std::vector<uint8_t> answer;
    Setup() {
        opt_log_level = 0;                       // the handlers log every bad line
        std::freopen("/dev/null", "w", stdout);  // and some print them
        for (const ExtraLines& e : kExtraLines)
            if (e.algo == coin->algo) extra = e.take;
        p = add_pool();
        p->rpc_user = strdup("worker");
        p->rpc_pass = strdup("x");
        rt.push_work = discard_push;
        rt.device_id = 3;
        answer.resize(coin->backend->answer_size);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s;
    const FrontendRuntime* fe = s.fe.get();
    // Lines as the transport hands them over: split at newlines, NUL-terminated.
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        if (!fe->handle_method(s.p, line.c_str()) && !(s.extra && s.extra(s.p, line.c_str())))
            fe->handle_response(line.c_str(), s.p);
        start = end + 1;
    }
    PoolWork w;
    {
        basalt::LockGuard lock(s.p->job_lock);
        w = s.p->work;
        fe->check_job(&w, s.p);
    }
    fe->pre_push_work(&w, s.p, true);
    fe->push_work(&s.rt, &w);
    fe->pre_push_work(&w, s.p, false);  // the next chain
    fe->push_work(&s.rt, &w);
    std::fill(s.answer.begin(), s.answer.end(), 0);
    std::memcpy(s.answer.data(), data, std::min(size, s.answer.size()));
    {
        basalt::LockGuard lock(s.p->job_lock);
        // A stale answer is counted, never submitted.
        if (fe->nonce_pop_handler(s.p, &w, s.answer.data(), 1) == kAnswerStale) return 0;
    }
    std::string line;
    fe->prepare_upstream_work(&w, s.p, line);
    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        uint8_t target[32];
        fe->diff_to_target(d, target);
        fe->target_to_diff(target);
    }
    return 0;
}
