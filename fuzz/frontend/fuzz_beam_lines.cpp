// Feeds arbitrary pool lines to the BEAM method and response handlers, the way the
// stratum thread does, then builds work and a submission from whatever job they left.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "backend/beam.h"
#include "backend/runtime.h"
#include "frontend/beam.h"
#include "main/base/log.h"
#include "pool/pool.h"

namespace {

int discard_push(BackendRuntime*, const void*) { return 0; }

struct Setup {
    struct pool* p;
    BackendRuntime rt{};
    Setup() {
        opt_log_level = 0;
        std::freopen("/dev/null", "w", stdout);  // the response handler prints every line
        p = add_pool();
        p->rpc_user = strdup("worker");
        p->rpc_pass = strdup("x");
        rt.push_work = discard_push;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s;
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        if (!stratum_handle_method_beam(s.p, line.c_str()))
            stratum_handle_response_beam(line.c_str(), s.p);
        start = end + 1;
    }
    PoolWork w;
    {
        basalt::LockGuard lock(s.p->job_lock);
        w = s.p->work;
    }
    pre_push_work_beam(&w, s.p, true);
    push_work_beam(&s.rt, &w);
    BeamAnswer ans{};
    std::memcpy(&ans, data, std::min(size, sizeof ans));
    {
        basalt::LockGuard lock(s.p->job_lock);
        if (nonce_pop_handler_beam(s.p, &w, &ans, 1) != 0) return 0;
    }
    std::string line;
    stratum_prepare_upstream_work_beam(&w, s.p, line);
    return 0;
}
