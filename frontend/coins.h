// The table of coins: for each algorithm its --algo name, the back-end template every
// chain's runtime starts from and the constructor of its front-end table. Start-up and
// the runtimes read it; a coin joins the daemon by adding its row.
#pragma once

#include "base/option_values.h"
#include "pool/protocol.h"

struct BackendRuntime;
struct BackendTemplate;

struct Coin {
    AlgoType algo;
    const char* name;  // the --algo word
    const BackendTemplate* backend;
    FrontendRuntime* (*frontend)();  // none while the coin's pool protocol is not built
    bool json_rpc2;                  // its pools speak JSON-RPC 2.0 and have no extranonce
    // With the frequency switch on and frequency 0, a chain that passed its factory test at
    // a lower level may run one step faster.
    bool raise_tested_chain;
    // The rate unit the reports name beside a rate ("H", "g", "Sol").
    const char* rate_unit;
    // The chips of a cycle coin report graphs: a nonce's weight counts graphs, not 2^w hashes.
    bool reports_cycles;
    // The API's reports show a rate multiplied by this (giga units for the hash coins).
    double api_rate_scale;
    // The HTTP status service's theoretical rate: the runtimes' sum multiplied by this.
    double theory_rate_scale;
    // What the HTTP status service's "/rate" answers, or kRateFromTheory for 98 % of the
    // theoretical rate.
    int http_rate;
};

// A row's http_rate that asks for 98 % of the theoretical rate.
constexpr int kRateFromTheory = -1;

// The row of an algorithm value, or none for a value outside the table.
const Coin* coin_for(int algo);
// The row whose name is `name`, compared without case, or none.
const Coin* coin_named(const char* name);
// "beam", "grin29", "vbk", "ckb", "ae", and "unknow" for any other value.
const char* coin_name(int algo);

// A new runtime from the algorithm's template, registered with the next device number; an
// algorithm outside the table takes the grin29 template.
BackendRuntime* runtime_ctrl(int type);
