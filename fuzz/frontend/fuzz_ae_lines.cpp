// Feeds arbitrary pool lines to the AE method and response handlers, the way the stratum
// thread does, and then runs the work and submission steps on whatever job, difficulty
// and extranonce the lines left behind, with an answer made of the input's first bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "backend/ae.h"
#include "backend/runtime.h"
#include "frontend/ae.h"
#include "main/base/log.h"
#include "pool/pool.h"

namespace {

int discard_push(BackendRuntime*, const void*) { return 0; }

struct Setup {
    struct pool* p;
    BackendRuntime rt{};
    Setup() {
        opt_log_level = 0;  // the handlers log every bad line
        p = add_pool();
        p->rpc_user = strdup("worker");
        p->rpc_pass = strdup("x");
        rt.push_work = discard_push;
        rt.device_id = 3;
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
        if (!stratum_handle_method_ae(s.p, line.c_str()))
            stratum_handle_response_ae(line.c_str(), s.p);
        start = end + 1;
    }
    PoolWork w;
    {
        basalt::LockGuard lock(s.p->job_lock);
        check_job_ae(&w, s.p);
        w = s.p->work;
    }
    pre_push_work_ae(&w, s.p, true);
    push_work_ae(&s.rt, &w);
    AeAnswer ans{};
    std::memcpy(&ans, data, std::min(size, sizeof ans));
    {
        basalt::LockGuard lock(s.p->job_lock);
        nonce_pop_handler_ae(s.p, &w, &ans, 1);
    }
    std::string line;
    stratum_prepare_upstream_work_ae(&w, s.p, line);
    uint8_t target[32];
    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        diff_to_target_ae(d, target);
    }
    return 0;
}
