/*
 * Holds one constant row per algorithm and answers look-ups by value or by name. Rows are found by
 * using the algorithm value as the index, which is why their order is checked at compile time.
 * Creating a back-end runtime goes through the same look-up and then registers a runtime made from
 * the row's template.
 */
#include "frontend/coins.h"

#include <strings.h>

#include <array>

#include "backend/ae.h"
#include "backend/beam.h"
#include "backend/ckb.h"
#include "backend/grin29.h"
#include "backend/runtime.h"
#include "backend/vbk.h"
#include "frontend/coin_tables.h"

namespace {

// In AlgoType order.
constexpr std::array<Coin, ALGO_COUNT> kCoins = {{
    {.algo = ALGO_BEAM,
     .name = "beam",
     .backend = &backend_template_beam,
     .frontend = frontend_runtime_beam,
     .json_rpc2 = true,
     .raise_tested_chain = false,
     .rate_unit = "Sol",
     .reports_cycles = false,
     .api_rate_scale = 1e-9,
     .theory_rate_scale = 0.0,
     .http_rate = kRateFromTheory},
    {.algo = ALGO_GRIN29,
     .name = "grin29",
     .backend = &backend_template_grin29,
     .frontend = frontend_runtime_grin29,
     .json_rpc2 = true,
     .raise_tested_chain = false,
     .rate_unit = "g",
     .reports_cycles = true,
     .api_rate_scale = 1.0,
     .theory_rate_scale = 1.0,
     .http_rate = kRateFromTheory},
    {.algo = ALGO_VBK,
     .name = "vbk",
     .backend = &backend_template_vbk,
     .frontend = frontend_runtime_vbk,
     .json_rpc2 = false,
     .raise_tested_chain = false,
     .rate_unit = "H",
     .reports_cycles = false,
     .api_rate_scale = 1e-9,
     .theory_rate_scale = 1e-6,
     .http_rate = kRateFromTheory},
    {.algo = ALGO_CKB,
     .name = "ckb",
     .backend = &backend_template_ckb,
     .frontend = frontend_runtime_ckb,
     .json_rpc2 = false,
     .raise_tested_chain = true,
     .rate_unit = "H",
     .reports_cycles = false,
     .api_rate_scale = 1e-9,
     .theory_rate_scale = 1e-9,
     .http_rate = 1130},
    {.algo = ALGO_AE,
     .name = "ae",
     .backend = &backend_template_ae,
     .frontend = frontend_runtime_ae,
     .json_rpc2 = false,
     .raise_tested_chain = false,
     .rate_unit = "H",
     .reports_cycles = true,
     .api_rate_scale = 1.0,
     .theory_rate_scale = 1.0,
     .http_rate = kRateFromTheory},
}};

// Guards the direct indexing in coin_for: with the vbk and ckb rows swapped, each would be served
// for the other, so the build stops instead. A forgotten last row is caught too, because the array
// fills it with zeros and its algo no longer equals its index.
constexpr bool rows_in_algo_order() {
    for (std::size_t i = 0; i < kCoins.size(); ++i)
        if (kCoins[i].algo != static_cast<AlgoType>(i)) return false;
    return true;
}
static_assert(rows_in_algo_order(), "a coin's row sits at its algorithm value");

}  // namespace

// The range test must precede the cast, since a negative value would become a huge index. The row
// is static and is not to be freed.
const Coin* coin_for(int algo) {
    if (algo < 0 || algo >= ALGO_COUNT) return nullptr;
    return &kCoins[static_cast<std::size_t>(algo)];
}

const Coin* coin_named(const char* name) {
    if (!name) return nullptr;
    for (const Coin& c : kCoins)
        if (strcasecmp(name, c.name) == 0) return &c;
    return nullptr;
}

// Gives text for every value, so callers can print the result without a null test.
const char* coin_name(int algo) {
    const Coin* c = coin_for(algo);
    return c ? c->name : "unknow";
}

// Only the template falls back to grin29; the type is passed on as given, even when it has no row.
BackendRuntime* runtime_ctrl(int type) {
    const Coin* c = coin_for(type);
    return runtime_register(c ? *c->backend : backend_template_grin29, type);
}
