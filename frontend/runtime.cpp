#include "frontend/runtime.h"

#include <cstdio>
#include <memory>

#include "base/log.h"
#include "base/option_values.h"
#include "frontend/coins.h"
#include "frontend/pipeline.h"
#include "pool/session.h"

std::atomic<int64_t> local_work{0};
std::atomic<time_t> last_getwork{0};
std::atomic<int64_t> total_getworks{0};
std::atomic<int64_t> send_job_timer{0};
std::atomic<int64_t> max_timeout_value[kTimeoutSlots];
std::atomic<int64_t> total_stale{0};
std::atomic<double> total_diff_stale{0};

namespace {

// Set once at start-up, before any thread that reads it exists.
std::unique_ptr<FrontendRuntime> g_frontend;

}  // namespace

// An unknown type or a coin without a table gives null and leaves the former choice in place. On
// success g_frontend owns the table, so callers must not delete it.
FrontendRuntime* set_frontend_runtime_type(int type) {
    const Coin* coin = coin_for(type);
    if (!coin || !coin->frontend) return nullptr;
    FrontendRuntime* table = coin->frontend();
    if (!table) return nullptr;
    table->runtime_type = type;
    set_pool_protocol(table);
    set_pool_dead_hook(mark_pool_dead);
    g_frontend.reset(table);
    return table;
}

FrontendRuntime* frontend_runtime_instance() {
    if (!g_frontend) applog(LOG_ERR, "frontend runtime type not set");
    return g_frontend.get();
}

void get_currentalgo(char* buf, std::size_t size) {
    std::snprintf(buf, size, "%s", coin_name(opt_algo));
}

double dump_target_diff(double value, double difficulty) {
    applog(LOG_DEBUG, "%s, Targetdiff: %f", "dump_target_diff", difficulty);
    return value;
}
