#include "api/board_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

BoardState where(const BoardSnapshot& b) {
    BoardState s;
    const bool pool_usable =
        b.pools_active &&
        std::any_of(b.pools.begin(), b.pools.end(), [](const PoolSnapshot& p) { return p.alive; });
    if (b.powered_off) {
        s.name = "powered_off";
        s.since = b.powered_off_at ? b.powered_off_at : b.stage_since;
        s.reason = b.power_off_reason;
    } else if (b.stage == StartStage::no_pool) {
        s.name = "no_pool";
        s.since = b.stage_since;
    } else if (b.pools_lost) {
        s.name = "no_pool";
        s.since = b.pools_lost_since ? b.pools_lost_since : b.stage_since;
    } else if (b.stage == StartStage::mining && pool_usable) {
        s.name = "mining";
        s.since = b.stage_since;
    } else if (b.stage == StartStage::mining) {
        // Every pool is down: the board mines nothing from now on, before the protection
        // counts the pools lost.
        s.name = "no_pool";
        s.since = b.pools_usable_at ? b.pools_usable_at : b.stage_since;
    } else {
        s.name = "starting";
        s.since = b.stage_since;
    }
    return s;
}

// A temperature this close to its power-off limit makes the board degraded.
constexpr int kNearLimitDegrees = 5;
// A reading older than this is stale: it says what the sensor read then, not now.
constexpr double kStaleReadingSeconds = 30;

bool current(double age) { return age >= 0 && age <= kStaleReadingSeconds; }
// More rejected shares than this share of all makes the board degraded: of the shares judged
// in the last kRecentShareMinutes, once at least kRejectJudgedShares were (one reject among
// the first few shares says nothing yet). A pool that rejected for a while and accepts again
// leaves the board well once its rejects are older than the window.
constexpr double kRejectRatioLimit = 0.02;
constexpr int64_t kRejectJudgedShares = 20;

// A mining chain is without nonces when none of its rate samples of the last two minutes
// counts one, or, when it never had one (the monitor takes samples only from a chain's first
// nonce on), when the board has mined for two minutes. An empty five-second sample alone is
// no fault: a chain with few chips, or a simulated one, often has one.
constexpr size_t kNoNonceSamples = 24;
constexpr int64_t kNoNonceSeconds = 120;

bool no_nonce_for_a_while(const ChainSnapshot& c, int64_t mined_seconds) {
    if (c.nonces == 0 && c.rate_samples.empty()) return mined_seconds >= kNoNonceSeconds;
    return c.rate_samples.size() >= kNoNonceSamples &&
           std::all_of(c.rate_samples.end() - kNoNonceSamples, c.rate_samples.end(),
                       [](float s) { return s <= 0; });
}

template <typename... Args>
std::string text_of(const char* format, Args... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

std::vector<std::string> degraded_reasons(const BoardSnapshot& b, const BoardState& state) {
    std::vector<std::string> why;
    const bool mining = std::strcmp(state.name, "mining") == 0;
    for (const ChainSnapshot& c : b.chains) {
        if (c.silent)
            why.push_back(text_of("chain %d: its chips answer no register read", chain_number(c)));
        if (mining && !b.rate_not_measured && no_nonce_for_a_while(c, b.now - state.since))
            why.push_back(text_of("chain %d: no nonce for 2 minutes", chain_number(c)));
        const std::string chips = chip_status_chars(c.chip_status);
        const auto bad = std::count_if(chips.begin(), chips.end(), [](char s) { return s != 'o'; });
        if (bad > 0)
            why.push_back(text_of("chain %d: %d of %d chips not good", chain_number(c),
                                  static_cast<int>(bad), static_cast<int>(chips.size())));
        const int chip_limit = b.limits.chip_power_off;
        if (chip_limit > 0 && current(c.chip_temp_age) &&
            c.max_chip_temp >= chip_limit - kNearLimitDegrees)
            why.push_back(text_of("chain %d: chip temperature %d °C, power-off above %d °C",
                                  chain_number(c), c.max_chip_temp, chip_limit));
        int board_max = 0;
        for (const SensorSnapshot& sensor : c.sensors)
            board_max = std::max(board_max, sensor.board);
        const int board_limit = b.limits.board_power_off;
        if (board_limit > 0 && current(c.board_temp_age) &&
            board_max >= board_limit - kNearLimitDegrees)
            why.push_back(text_of("chain %d: board temperature %d °C, power-off above %d °C",
                                  chain_number(c), board_max, board_limit));
    }
    int64_t accepted = 0, rejected = 0;
    for (const PoolSnapshot& p : b.pools) {
        accepted += p.recent_accepted;
        rejected += p.recent_rejected;
    }
    const int64_t shares = accepted + rejected;
    if (shares >= kRejectJudgedShares &&
        static_cast<double>(rejected) > kRejectRatioLimit * static_cast<double>(shares))
        why.push_back(text_of("%.1f %% of the shares rejected (%lld of %lld)",
                              100.0 * static_cast<double>(rejected) / static_cast<double>(shares),
                              static_cast<long long>(rejected), static_cast<long long>(shares)));
    return why;
}

}  // namespace

BoardState board_state(const BoardSnapshot& b) {
    BoardState s = where(b);
    s.degraded = degraded_reasons(b, s);
    return s;
}
