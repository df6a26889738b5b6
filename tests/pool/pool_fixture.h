// Fresh pool records and runtimes for one test. Records are never freed by the daemon;
// a test simply starts a new list.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "backend/runtime.h"
#include "base/log.h"
#include "base/option_values.h"
#include "pool/pool.h"
#include "pool/stratum.h"

inline struct pool* make_pool(const std::string& url, const char* user = "worker",
                              const char* pass = "x") {
    struct pool* p = add_pool();
    p->rpc_url = strdup(url.c_str());
    p->stratum_url = strdup(url.c_str());
    p->rpc_user = strdup(user);
    p->rpc_pass = strdup(pass);
    return p;
}

// Frees the records and runtimes of the previous test; its threads have been joined.
inline void reset_pools() {
    set_current_pool(nullptr);
    for (int i = 0; i < total_pools; ++i) {
        struct pool* p = pools[i];
        stratum_disconnect(p);
        for (char* s : {p->rpc_url, p->rpc_user, p->rpc_pass, p->rpc_userpass, p->stratum_url})
            free(s);
        delete p;
    }
    total_pools = 0;
    int count = 0;
    BackendRuntime** rts = get_all_created_runtime(&count);
    for (int i = 0; i < count; ++i) delete rts[i];
    backend_registry_reset_for_tests();
}

inline void set_idle(struct pool* p, bool idle) {
    basalt::LockGuard lock(p->pool_lock);
    p->idle = idle;
}

// Captures what the log writes to stderr while alive.
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStderr(); }
    std::string text() {
        if (!done_) out_ = testing::internal::GetCapturedStderr();
        done_ = true;
        return out_;
    }
    ~LogCapture() { text(); }

private:
    bool done_ = false;
    std::string out_;
};

inline int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}
