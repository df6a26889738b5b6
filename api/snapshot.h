// The operator's view of the board, as gathered: one snapshot of the monitor records,
// counters, pools and fans. api/board_state.h decides from it where the board is and what
// is wrong; the writers (api/metrics.h, api/status_json.h) only format the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/start_stage.h"
#include "api/stats.h"

// What one chip has done and how the last chip test judged it.
struct ChipSnapshot {
    uint64_t nonces = 0;     // valid nonces (shares and results below the pool target)
    uint64_t hw_errors = 0;  // hardware errors, difficulty mismatches, repeats, CRC errors
    char status = '?';       // the chip status character: o good, # dead, X no nonce, x slow
};

// One temperature sensor position of a chain: the board and the chip reading there.
struct SensorSnapshot {
    std::string name;  // "in0", "in1", "out0", "out1"
    int board = 0;     // degrees Celsius
    int chip = 0;
};

// The kinds of hardware error a chain's chips count, in the order of kHwErrorKindNames.
enum class HwErrorKind { crc, below_target, repeat, difficulty_mismatch };
constexpr int kHwErrorKinds = 4;
// The kind label of /metrics: "crc", "below_target", "repeat", "difficulty_mismatch".
const char* hw_error_kind_name(HwErrorKind kind);

// The number /metrics and the page give a chain: 1-based in the board's chain order, as the
// API's statistics number them (chain_acn1 is the first chain).
struct ChainSnapshot;
int chain_number(const ChainSnapshot& chain);

struct ChainSnapshot {
    int index = 0;      // chain index 0 to 3, the board's chain order
    int chain_id = 0;   // physical chain number, as the log messages print it
    float rate_5s = 0;  // newest rate sample (over about 5 seconds), per second
    float rate_2min = 0;
    float rate_lifetime = 0;
    double theory_rate = 0;
    int frequency_mhz = 0;
    uint64_t hw_errors = 0;
    uint64_t works_sent = 0;
    uint64_t nonces = 0;
    int chips_good = 0;
    std::string chip_status;  // the monitor's text, "?" before the first chip pass
    int max_chip_temp = 0;
    int min_pcb_temp = 0;
    std::vector<SensorSnapshot> sensors;
    std::vector<ChipSnapshot> chips;
    std::vector<float> rate_samples;          // oldest first, one per 5 seconds
    uint64_t hw_by_kind[kHwErrorKinds] = {};  // by HwErrorKind
    double work = 0;       // hashes done (graphs for the cycle coins), see work_unit
    int voltage_mv = 0;    // the voltage set on the chain's regulators, 0 before power-on
    bool dcdc_on = false;  // the chain's DC-DC converters are on
    // Seconds since the chip and the board sensors last answered, -1 before they ever did:
    // the temperatures above are those of that reading.
    double chip_temp_age = -1;
    double board_temp_age = -1;
    bool silent = false;    // the chain's chips answer no register read
    int64_t accepted = -1;  // shares of the chain the pools accepted; -1: not counted
};

struct FanSnapshot {
    int id = 0;
    int rpm = 0;
};

// The recent shares of a pool that the board's judgement weighs: those judged in the last
// this many minutes (and at most one minute more, the history keeps whole minutes).
constexpr int kRecentShareMinutes = 5;

// A pool as the operator sees it: its share figures (PoolShares) for the life of the process
// and the rest.
struct PoolSnapshot : PoolShares {
    int number = 0;
    std::string url;
    std::string user;
    bool alive = false;
    bool current = false;
    int priority = 0;
    double difficulty = 0;  // the pool's current share difficulty
    // Counted for the life of the process.
    uint64_t connect_failures = 0;
    uint64_t reconnects = 0;
    uint64_t switches = 0;      // times the board switched to this pool
    uint64_t unanswered = 0;    // submissions the pool never answered in time
    int64_t last_accepted = 0;  // wall-clock seconds of the last accepted share, 0: none
    // The shares judged in the last kRecentShareMinutes (on the monotonic clock).
    int64_t recent_accepted = 0;
    int64_t recent_rejected = 0;
};

// A reject reason the pools gave, with how often.
struct RejectSnapshot {
    std::string reason;
    int64_t count = 0;
};

// The temperature limits the protection acts on, in degrees Celsius.
struct LimitsSnapshot {
    int chip_power_off = 0;       // a chip above it (3 samples in a row) powers the board off
    int chip_warning = 0;         // from here the fans run at full duty
    int board_power_off = 0;      // a board sensor above it powers the board off
    int board_low_power_off = 0;  // a board sensor below it powers the board off
};

// What the process itself uses, read from /proc/self.
struct ProcessSnapshot {
    double cpu_seconds = 0;
    uint64_t resident_bytes = 0;
    uint64_t virtual_bytes = 0;
    int64_t open_fds = 0;
    int64_t max_fds = 0;
};

struct BoardSnapshot {
    std::string algo;
    std::string rate_unit;  // "H", "g", "Sol": the unit of the chains' rates
    std::string work_unit;  // "hashes", "graphs", "solutions": the unit of the work counters
    std::string version;
    std::string miner_type;
    std::string compile_time;
    std::string program_version;  // the daemon's own version
    std::string build_time;       // ISO 8601
    std::string host;
    int64_t process_start = 0;   // wall-clock seconds
    int64_t process_uptime = 0;  // seconds, on a clock the wall clock's steps leave alone
    ProcessSnapshot process;
    StartStage stage = StartStage::options;
    int64_t stage_since = 0;  // wall-clock seconds the stage began
    int64_t powered_off_at = 0;
    int64_t pools_lost_since = 0;
    int64_t pools_usable_at = 0;  // wall-clock seconds a pool was last usable, 0: unknown
    LimitsSnapshot limits;
    std::vector<RejectSnapshot> rejects;
    double uptime_seconds = 0;
    int64_t now = 0;  // wall-clock seconds at the snapshot
    std::vector<ChainSnapshot> chains;
    int fan_duty_percent = 0;
    std::vector<FanSnapshot> fans;
    std::vector<PoolSnapshot> pools;
    bool pools_active = false;
    bool protection_active = true;
    bool powered_off = false;
    bool low_temp_off = false;
    bool pools_lost = false;
    std::string power_off_reason;
    // A simulated board's test ticket, which the nonce checks take in place of the chips'
    // 32 bits (0: a real board): its figures are a simulation's.
    uint32_t test_ticket = 0;
    // A simulated board whose chips send known answers only, at no chip's rate: its rate is
    // "simulated: not measured", and nothing is judged by it (false: a real board).
    bool rate_not_measured = false;
};

// The text cut to at most max_bytes of well formed UTF-8: every byte that is not part of a
// well formed sequence becomes U+FFFD, and the cut never splits a character.
std::string valid_utf8(std::string_view text, size_t max_bytes = SIZE_MAX);

// The chip characters of a monitor status text: the spaces that group eight chips are
// dropped, so the n-th character is chip n.
std::string chip_status_chars(const std::string& text);

// The state name of a chip status character: "ok", "dead", "no_nonce", "slow", "unknown".
const char* chip_state_name(char status);

// Reads the daemon's state: monitor records and rate samples, runtimes, pools, share
// counters, fans and the protection state. Nothing is changed. Safe at any moment from the
// end of option parsing on: what start-up has not built yet is left empty (no chains before
// the runtimes exist, no chip tables before the mining threads run, no monitor figures
// before the monitor's records are set up).
BoardSnapshot take_board_snapshot();
