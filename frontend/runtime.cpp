#include "frontend/runtime.h"

#include <cstdio>
#include <memory>

#include "main/log.h"
#include "main/options.h"

std::atomic<int64_t> local_work{0};
std::atomic<time_t> last_getwork{0};
std::atomic<int64_t> total_getworks{0};
std::atomic<int64_t> send_job_timer{0};
std::atomic<int64_t> max_timeout_value[kTimeoutSlots];
std::atomic<int64_t> total_stale{0};
std::atomic<double> total_diff_stale{0};

namespace {

using Constructor = FrontendRuntime* (*)();
// Indexed by AlgoType; a coin joins by filling its row.
constexpr Constructor kConstructors[ALGO_COUNT] = {
    nullptr,               // beam
    nullptr,               // grin29
    nullptr,               // vbk
    frontend_runtime_ckb,  // ckb
    nullptr,               // ae
};

// Set once at start-up, before any thread that reads it exists.
std::unique_ptr<FrontendRuntime> g_frontend;

}  // namespace

FrontendRuntime* set_frontend_runtime_type(int type)
{
    if (type < 0 || type >= ALGO_COUNT || !kConstructors[type]) return nullptr;
    FrontendRuntime* table = kConstructors[type]();
    if (!table) return nullptr;
    table->runtime_type = type;
    g_frontend.reset(table);
    return table;
}

FrontendRuntime* frontend_runtime_instance()
{
    if (!g_frontend) applog(LOG_ERR, "frontend runtime type not set");
    return g_frontend.get();
}

void get_currentalgo(char* buf, std::size_t size)
{
    const int algo = opt_algo >= 0 && opt_algo <= ALGO_COUNT ? opt_algo : ALGO_UNKNOWN;
    std::snprintf(buf, size, "%s", algo_names[algo]);
}

double dump_target_diff(double value, double difficulty)
{
    applog(LOG_DEBUG, "%s, Targetdiff: %f", "dump_target_diff", difficulty);
    return value;
}
