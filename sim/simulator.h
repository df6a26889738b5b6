// A simulated control board: the FPGA register window behind a Unix-domain socket, one
// voltage controller per chain behind the FPGA's I2C master, strings of hashing chips
// behind the UART channels, fans, and a fake sysfs GPIO tree for the front panel.
//
// The simulator shares only wire formats with the daemon: its frame parsers, CRCs and
// packet builders are its own, so that it can catch the daemon's mistakes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace basalt::sim {

// The voltage controllers' watchdog: the daemon beats every 10 seconds, and a controller
// that misses three beats turns its chain's power off.
constexpr double kDefaultWatchdogS = 30;
constexpr long kMaxWatchdogS = 3600;

struct SimOptions {
    std::string dir;                  // where fpga.sock, control.sock, gpio/, config/, env go
    std::string algo = "ckb";         // beam, grin29, vbk, ckb, ae
    int chains = 4;                   // plugged chains, 0 .. 4
    int chips_per_chain = 0;          // 0: the chip type's usual count (ckb 27, beam 1, else 4)
    uint32_t power_on_baud = 115200;  // line rate of the chips after power-on
    int result_delay_ms = 20;         // from a work packet to its golden results
    double bad_result_rate = 0;  // well-framed results that do not verify, per second per chain
    // beam solutions per second per chain: the chip's theoretical rate (200 MHz, 32 cores,
    // 32e6 hashes per second per MHz) over its ticket mask of 27 bits, about 47.7.
    double beam_solution_rate = 200 * 32e6 / double(1 << 27);
    int fan_count = 2;  // 0 .. 6
    int fan_max_rpm = 6000;
    bool k5 = false;  // plug bits 24-31 and the k5 register map
    uint16_t hw_version = 0x0106;
    std::string vectors_dir;                // empty: the directory baked in at build time
    std::vector<std::string> vector_files;  // more known-answer files (any coin's format)
    bool vectors_only = false;              // only vector_files, not the vectors directory
    uint32_t seed = 1;                      // random numbers (bad results, beam solutions)
    double ambient_c = 25;                  // the air around the board
    double thermal_tau_s = 4;               // the chips' thermal time constant
    // Nonce rate as a share of a real chip's (ckb and vbk, which search at the test ticket).
    double hash_scale = 1;
    // The test ticket: the leading zero bits the ckb and vbk chips search their work to and
    // the simulator announces to the daemon (0: 10 for up to 2 chains, 8 for more).
    int test_ticket = 0;
    // Known answers only: no search, no test ticket announced (the golden tests).
    bool known_answers = false;
    // Seconds without a heartbeat after which a voltage controller that has heard one turns
    // its chain off (0: never).
    double watchdog_s = kDefaultWatchdogS;
};

struct ChipState {
    int address = 0;
    bool addressed = false;
    bool dead = false;
    int temp = 0;         // chip (remote) sensor
    int board_temp = 0;   // board (local) sensor
    uint64_t nonces = 0;  // results sent, known answers included
};

struct ChainState {
    bool plugged = false;
    bool powered = false;  // DC-DC on and out of reset
    bool dc_dc_on = false;
    bool in_reset = false;
    uint64_t watchdog_trips = 0;       // times the controller's watchdog turned the chain off
    std::array<int, 3> voltages_mv{};  // regulator domains 0x50, 0x51, 0x54
    uint32_t baud = 0;                 // line rate of the first live chip (0: none understands)
    int chips_addressed = 0;
    uint64_t frames = 0;            // command frames understood by the chips
    uint64_t works = 0;             // work packets with a good CRC-16
    uint64_t bad_works = 0;         // work packets with a bad CRC-16
    uint64_t results = 0;           // results sent (a multi-packet solution counts once)
    uint64_t golden_results = 0;    // of those, known answers
    uint64_t dropped = 0;           // bytes lost to a full receive buffer
    uint64_t rejected_crc = 0;      // frames the chips refused: bad CRC,
    uint64_t rejected_length = 0;   // a length byte that does not fit the command,
    uint64_t rejected_address = 0;  // a one-chip command to an address no chip has
    std::vector<ChipState> chips;
};

struct BoardState {
    std::vector<ChainState> chains;
    uint32_t host_baud = 0;  // the rate register 14 selects
    int pwm = 0;             // fan duty, percent
    bool fan_power = false;  // both fan power lines read 1
    std::vector<int> fan_rpm;
    std::vector<int> fan_duty;  // the duty each fan follows (-1: fixed or stopped)
    double ambient_c = 0;
    double hash_scale = 0;
    int test_ticket = 0;  // announced on fpga.sock (0: none)
    int red = 0, green = 0;
    uint64_t red_toggles = 0, green_toggles = 0;
};

class Board;

class Simulator {
public:
    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Creates the directory tree and the sockets and starts serving. False (with a line
    // on stderr) when an option is invalid or a file cannot be created.
    bool start(const SimOptions& options);
    // Stops serving, joins every thread and removes the sockets. Safe to call twice.
    void stop();
    bool running() const;

    // One control command, the same answer as a line on control.sock (without newline).
    std::string control(const std::string& line);

    // What the control command `state` reports, as a record.
    BoardState state();

    // A register access as one socket request would do it (physical word index).
    uint32_t fpga_read(uint32_t index);
    void fpga_write(uint32_t index, uint32_t value);

    const SimOptions& options() const { return options_; }
    std::string fpga_socket_path() const;
    std::string control_socket_path() const;
    std::string gpio_root() const;
    std::string config_dir() const;  // holds hal_conf.json
    std::string env_path() const;
    // The same settings as KEY=value lines, for systemd's EnvironmentFile=.
    std::string unit_env_path() const;
    std::string lcd_path() const;

    // GPIO line numbers that the written board description names.
    static constexpr int kLedRed = 941;
    static constexpr int kLedGreen = 942;
    static constexpr int kKeyReset = 943;
    static constexpr int kKeyIpReport = 944;
    static constexpr int kFanPower0 = 954;
    static constexpr int kFanPower1 = 955;

private:
    class Server;
    SimOptions options_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<Server> server_;
};

// The test ticket a board of these options announces: 0 in known-answer mode and for the
// chip types that send known answers only.
int announced_test_ticket(const SimOptions& o);
// Whether a board of these options announces that its chips send known answers only (so
// that its rate cannot be measured): the chip types that send nothing else, and known-answer
// mode for those that search.
bool announced_known_answers(const SimOptions& o);
constexpr int kTestTicketFew = 10;  // up to kFewChains chains
constexpr int kTestTicketMany = 8;  // more chains: keeps the search cheap
constexpr int kFewChains = 2;

// The text of `basalt-sim --help`.
const char* usage_text();

}  // namespace basalt::sim
