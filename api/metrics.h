// The operator's view of the board: one snapshot of the monitor records, counters, pools
// and fans, and the two texts made from it, the Prometheus exposition and the JSON that
// the status page draws. The formatters are pure functions of the snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

struct ChainSnapshot {
    int index = 0;      // chain index 0 to 3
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
    std::vector<float> rate_samples;  // oldest first, one per 5 seconds
};

struct FanSnapshot {
    int id = 0;
    int rpm = 0;
};

struct PoolSnapshot {
    int number = 0;
    std::string url;
    std::string user;
    bool alive = false;
    bool current = false;
    int priority = 0;
    int64_t accepted = 0;
    int64_t rejected = 0;
    int64_t stale = 0;
    double diff_accepted = 0;
    double diff_rejected = 0;
    double diff_stale = 0;
    double difficulty = 0;  // the pool's current share difficulty
};

struct BoardSnapshot {
    std::string algo;
    std::string rate_unit;  // "H", "g", "Sol"
    std::string version;
    std::string miner_type;
    std::string compile_time;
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
};

// The chip characters of a monitor status text: the spaces that group eight chips are
// dropped, so the n-th character is chip n.
std::string chip_status_chars(const std::string& text);

// The state name of a chip status character: "ok", "dead", "no_nonce", "slow", "unknown".
const char* chip_state_name(char status);

// The Prometheus text exposition (format version 0.0.4) of the snapshot.
std::string format_metrics(const BoardSnapshot& board);

// The snapshot as one JSON object (the status page's data).
std::string format_status_json(const BoardSnapshot& board);

// Reads the daemon's state: monitor records and rate samples, runtimes, pools, share
// counters, fans and the protection state. Nothing is changed.
BoardSnapshot take_board_snapshot();
