// One chain's voltage controller as the I2C master sees it: request frames come in a
// byte at a time, the reply of the last complete request goes out a byte at a time.
//
// The controller keeps a watchdog on its power stage, so that a chain does not stay
// powered when the program that drives it has died: once it has heard a heartbeat with
// the stage on, a controller that hears none for the watchdog's time turns the stage off.
// Until the first heartbeat after power-on the watchdog waits (the chips are set up before
// the daemon beats). The board tells the controller the time (`tick`) before each byte and
// whenever it looks at the power.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace basalt::sim {

class Pic {
public:
    Pic();

    void write_byte(uint8_t b);
    uint8_t read_byte();
    // The board's clock (microseconds) has reached `now_us`: a watchdog that ran out turns
    // the power stage off. True when it did so now.
    bool tick(double now_us);

    // A silent controller takes no request and reads as an idle bus.
    bool silent = false;

    bool dc_dc_on = false;
    bool in_app = false;
    std::array<int, 3> vout_mv{};  // regulators 0x50, 0x51, 0x54
    uint8_t voltage_code = 0;
    uint16_t freq = 700;
    uint8_t version = 0x03;
    uint8_t pointer_h = 0, pointer_l = 0;
    std::array<uint8_t, 256> flash{};
    std::array<uint8_t, 12> hash_id{};
    std::array<uint8_t, 8> temp_offsets{};
    uint64_t requests = 0;      // well-formed requests taken
    uint64_t bad_requests = 0;  // framing or checksum errors
    uint64_t heartbeats = 0;
    // Seconds without a heartbeat after which the power stage goes off (0: never), counted
    // from the last heartbeat once one came after the stage went on.
    double watchdog_s = 0;
    uint64_t watchdog_trips = 0;  // times the watchdog turned the power stage off

private:
    // A request the controller takes: its command byte, the data it must carry
    // (kAnyLength: the handler checks), whether its checksum leaves the address byte out,
    // and what it does.
    struct Op {
        uint8_t cmd;
        int data_len;
        bool sum_skips_address = false;
        void (*run)(Pic& pic, uint8_t cmd, std::span<const uint8_t> data);
    };
    static constexpr int kAnyLength = -1;
    static const Op kOps[];
    static const Op* op_for(uint8_t cmd);

    void handle(std::span<const uint8_t> frame);
    void ack(uint8_t cmd, bool ok = true);
    void data_reply(uint8_t cmd, std::span<const uint8_t> data);
    void regulator(std::span<const uint8_t> data);
    void set_dc_dc(bool on);
    // The program memory at the pointer (a word address), `span` bytes from its end at most.
    uint8_t* program_at(size_t span);
    void advance_pointer(unsigned words);

    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    size_t out_pos_ = 0;
    double now_us_ = 0;   // the board's clock at the last tick
    double fed_us_ = 0;   // the last heartbeat
    bool armed_ = false;  // a heartbeat came since the power stage went on
    std::array<uint8_t, 16> page_{};
    std::array<uint8_t, 0x2000> program_{};
};

}  // namespace basalt::sim
