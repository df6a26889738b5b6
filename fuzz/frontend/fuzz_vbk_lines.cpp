// Feeds arbitrary pool lines to the VBK method and response handlers, the way the
// stratum thread does, and then runs the work and submission steps on whatever job the
// lines left behind.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "backend/runtime.h"
#include "backend/vbk.h"
#include "frontend/vbk.h"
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
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s;
    // Lines as the transport hands them over: split at newlines, NUL-terminated.
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        if (!stratum_handle_method_vbk(s.p, line.c_str()))
            stratum_handle_response_vbk(line.c_str(), s.p);
        start = end + 1;
    }
    PoolWork w;
    {
        basalt::LockGuard lock(s.p->job_lock);
        check_job_vbk(&w, s.p);
        w = s.p->work;
    }
    pre_push_work_vbk(&w, s.p, true);
    push_work_vbk(&s.rt, &w);
    pre_push_work_vbk(&w, s.p, false);
    push_work_vbk(&s.rt, &w);
    VbkAnswer ans{};
    std::memcpy(&ans, data, std::min(size, sizeof ans));
    {
        basalt::LockGuard lock(s.p->job_lock);
        nonce_pop_handler_vbk(s.p, &w, &ans, 1);
    }
    std::string line;
    stratum_prepare_upstream_work_vbk(&w, s.p, line);
    return 0;
}
