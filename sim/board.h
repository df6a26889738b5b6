// The simulated control board behind the FPGA window: registers, UART channels, the I2C
// master with one voltage controller per chain, the fans and the chains of chips. One
// mutex guards the whole model; every access is short.
//
// The board has no clock thread: time moves on whenever the model is looked at. Bytes go
// out on a UART at the line rate (the channel reads busy and its send space stays taken
// until the last one has left), replies come back at the chips' rate into a receive
// buffer that loses what does not fit, an I2C byte takes its transfer time, the fans ramp
// towards their duty and the chips warm or cool towards the balance of their heat and the
// fans' air.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "sim/chain.h"
#include "sim/pic.h"
#include "sim/simulator.h"
#include "sim/vectors.h"

namespace basalt::sim {

constexpr int kUartChannels = 14;
constexpr int kMaxChains = 4;
constexpr size_t kRxCapacity = 1023;  // the receive count field is 10 bits wide
constexpr size_t kTxCapacity = 255;

// Logical register number -> physical word index, for the two FPGA layouts.
int physical_index(int logical, bool k5);

class Board {
public:
    // `gpio_root` may be empty (no GPIO files: fans always powered, LEDs read 0).
    Board(const SimOptions& options, Goldens goldens, std::string gpio_root);

    uint32_t read(uint32_t index) EXCLUDES(mu_);
    void write(uint32_t index, uint32_t value) EXCLUDES(mu_);
    std::string control(const std::string& line) EXCLUDES(mu_);
    BoardState state() EXCLUDES(mu_);
    // What the board answers the test-ticket request on fpga.sock.
    uint32_t test_ticket() const { return uint32_t(test_ticket_); }
    // What it answers the known-answers request: 1 when its chips send known answers only.
    uint32_t known_answers_only() const { return known_answers_ ? 1 : 0; }
    // The front-panel lines are sampled from the GPIO files by the simulator's thread.
    void sample_panel() EXCLUDES(mu_);

private:
    enum class Role : uint8_t {
        plain,
        version,
        tacho,
        plug,
        i2c,
        reset,
        baud,
        handshake,
        pwm,
        tx_space,
        tx_ready,
        tx_data,
        rx_count,
        rx_request,
        rx_data
    };
    struct Slot {
        Role role = Role::plain;
        int channel = -1;
        int logical = -1;
    };
    struct Uart {
        std::vector<uint8_t> staged;  // written, not yet sent
        std::deque<uint8_t> tx;       // sent, going out at the line rate
        double tx_start_us = 0;       // when the front byte of `tx` began
        std::deque<uint8_t> rx;
        std::deque<uint8_t> requested;
        bool busy = false, full = false;
    };
    struct Fan {
        enum class Mode { automatic, fixed, stopped } mode = Mode::automatic;
        int rpm = 0;      // a fixed speed
        double spin = 0;  // the rotor's speed while it follows the duty
    };

    uint32_t read_locked(uint32_t index) REQUIRES(mu_);
    void write_locked(uint32_t index, uint32_t value) REQUIRES(mu_);
    // Moves the bytes whose time on the line has come (every queued byte when `drain`).
    void pump(bool drain = false) REQUIRES(mu_);
    void advance_fans_and_heat(double now) REQUIRES(mu_);
    double airflow() REQUIRES(mu_);
    // Gives every voltage controller the time; one whose watchdog ran out turns its power
    // stage off.
    void watch_controllers() REQUIRES(mu_);
    // Works out which chains have power; a chain that gained or lost it starts again.
    void update_power() REQUIRES(mu_);
    bool powered(int chain) const REQUIRES(mu_);
    int fan_rpm(int fan) REQUIRES(mu_);
    bool fans_powered() REQUIRES(mu_);
    uint64_t now_ms() const;
    double now_us() const;
    std::string state_json() REQUIRES(mu_);
    BoardState state_locked() REQUIRES(mu_);
    std::string command(const std::vector<std::string>& w) REQUIRES(mu_);

    // A control command: its name, how many words it takes (its name among them) and its
    // handler, which gets the words and returns the reply.
    using Words = std::vector<std::string>;
    struct Command {
        const char* name;
        size_t min_words;
        size_t max_words;
        std::string (Board::*run)(const Words& w);
    };
    static const Command kCommands[];
    std::string state_command(const Words& w) REQUIRES(mu_);
    std::string help_command(const Words& w) REQUIRES(mu_);
    std::string temp_command(const Words& w) REQUIRES(mu_);
    std::string ambient_command(const Words& w) REQUIRES(mu_);
    std::string sensor_command(const Words& w) REQUIRES(mu_);
    std::string fan_command(const Words& w) REQUIRES(mu_);
    std::string chip_command(const Words& w) REQUIRES(mu_);
    std::string chain_command(const Words& w) REQUIRES(mu_);
    std::string crc_command(const Words& w) REQUIRES(mu_);
    std::string pic_command(const Words& w) REQUIRES(mu_);
    std::string watchdog_command(const Words& w) REQUIRES(mu_);
    std::string uart_command(const Words& w) REQUIRES(mu_);
    std::string i2c_command(const Words& w) REQUIRES(mu_);
    std::string handshake_command(const Words& w) REQUIRES(mu_);
    std::string key_command(const Words& w) REQUIRES(mu_);
    std::string chipinfo_command(const Words& w) REQUIRES(mu_);
    std::string pic_state_command(const Words& w) REQUIRES(mu_);
    // The chains a word names ("*" or an index).
    bool chains_named(const std::string& word, std::vector<int>& out) REQUIRES(mu_);
    // Runs `set` on the chips `word` names on each of `chains`: "ok", or "error: bad chip"
    // at the first chain where it names none.
    std::string for_chips(const std::vector<int>& chains, const std::string& word,
                          const std::function<void(Chip&)>& set) REQUIRES(mu_);

    const SimOptions options_;
    const int test_ticket_;
    const bool known_answers_;
    const std::string gpio_root_;
    std::array<Slot, 1152> slots_{};
    Mutex mu_;
    Goldens goldens_ GUARDED_BY(mu_);
    std::array<uint32_t, 1152> words_ GUARDED_BY(mu_){};
    std::vector<std::unique_ptr<Chain>> chains_ GUARDED_BY(mu_);
    SentAnswers sent_answers_ GUARDED_BY(mu_);
    std::vector<std::unique_ptr<Pic>> pics_ GUARDED_BY(mu_);
    std::array<bool, kMaxChains> was_powered_ GUARDED_BY(mu_){};
    std::array<Uart, kUartChannels> uarts_ GUARDED_BY(mu_);
    std::vector<Fan> fans_ GUARDED_BY(mu_);
    uint32_t reg0_ GUARDED_BY(mu_) = 0;
    uint32_t reset_lines_ GUARDED_BY(mu_) = 0;
    uint32_t baud_reg_ GUARDED_BY(mu_) = 26;
    uint32_t pwm_reg_ GUARDED_BY(mu_) = 0;
    int handshake_busy_reads_ GUARDED_BY(mu_) = 0;
    bool handshake_stuck_ GUARDED_BY(mu_) = false;
    bool i2c_stuck_ GUARDED_BY(mu_) = false;
    uint32_t i2c_last_ GUARDED_BY(mu_) = 0;
    double i2c_ready_us_ GUARDED_BY(mu_) = 0;
    double model_us_ GUARDED_BY(mu_) = 0;  // fans and heat are worked out up to here
    double ambient_ GUARDED_BY(mu_) = 25;
    unsigned tacho_next_ GUARDED_BY(mu_) = 0;
    uint64_t fan_power_checked_ms_ GUARDED_BY(mu_) = 0;
    bool fan_power_ GUARDED_BY(mu_) = true;
    std::array<int, 2> led_ GUARDED_BY(mu_){};
    std::array<uint64_t, 2> led_toggles_ GUARDED_BY(mu_){};
};

}  // namespace basalt::sim
