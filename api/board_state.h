// Where the board is and what is wrong with it, decided once from a snapshot. The
// Prometheus text, /status.json and the page all show this decision; none of them decides
// anything of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/snapshot.h"

// "powered_off" once the protection powered the board off, else "no_pool" while start-up
// found no pool or no pool has been usable for 60 s, "mining" while the mining threads run
// and a pool is usable, else "starting"; since when, and the power-off reason (empty for
// the other states).
//
// degraded says why a working board is not at its best, one sentence each (empty when
// nothing is wrong): a mining chain without a nonce for 2 minutes (also one that never
// had one since the board began mining 2 minutes ago), chips the last chip test judged not
// good, a temperature near its power-off limit, more than 2 % of the shares of the last 5
// minutes rejected (once at least 20 were judged in them). On a simulated board whose rate
// is not measured (its chips send known answers only) a chain without nonces is no reason:
// nothing judges what cannot be measured.
struct BoardState {
    const char* name = "starting";
    int64_t since = 0;
    std::string reason;
    std::vector<std::string> degraded;
};
BoardState board_state(const BoardSnapshot& board);

// The four state names, in the order /metrics lists them.
constexpr const char* kBoardStateNames[] = {"starting", "mining", "no_pool", "powered_off"};
