// Feeds arbitrary pool lines to the GRIN29 method and response handlers, the way the
// stratum thread does (the login reply through rpc2_login_decode), then builds work and a
// submission from whatever job they left.
#include <cstdint>
#include <cstring>
#include <string>

#include "backend/grin29.h"
#include "backend/runtime.h"
#include "frontend/grin29.h"
#include "main/base/log.h"
#include "pool/pool.h"

namespace {

// Plays pool lines into one static pool, then takes the resulting job through work preparation,
// the push and the answer handler to the submission line. The push ends in a stub that drops the
// work, so no device is needed. Pool state lasts across inputs, so a job left by one input can be
// used by a later one.
int discard_push(BackendRuntime*, const void*) { return 0; }

struct Setup {
    struct pool* p;
    BackendRuntime rt{};
    Setup() {
        opt_log_level = 0;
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
    // With <= an empty input still gives one empty line, and "a\n" gives "a" and then "".
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        if (stratum_handle_method_grin29(s.p, line.c_str())) {
        } else if (json_t* v = json_loads(line.c_str(), 0, nullptr);
                   v && json_is_object(v) && json_object_get(v, "login")) {
            // The login value is borrowed from v, so v is released only after the decoder has used
            // it.
            rpc2_login_decode(json_object_get(v, "login"), s.p);
            json_decref(v);
        } else {
            // Here v is null for text that is not JSON, which json_decref accepts.
            json_decref(v);
            stratum_handle_response_grin29(line.c_str(), s.p);
        }
        start = end + 1;
    }
    PoolWork w;
    {
        // The job is copied under the lock; the steps below use the copy without it.
        basalt::LockGuard lock(s.p->job_lock);
        w = s.p->work;
    }
    pre_push_work_grin29(&w, s.p, true);
    push_work_grin29(&s.rt, &w);
    Grin29Answer ans{};
    // A short input leaves the rest of the answer zero.
    std::memcpy(&ans, data, std::min(size, sizeof ans));
    {
        basalt::LockGuard lock(s.p->job_lock);
        // A nonzero result ends the run before a submission is built.
        if (nonce_pop_handler_grin29(s.p, &w, &ans, 1) != 0) return 0;
    }
    std::string line;
    stratum_prepare_upstream_work_grin29(&w, s.p, line);
    return 0;
}
