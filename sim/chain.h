// A string of hashing chips on one UART line: command frames and work packets in, register
// replies and results out. Each chip type is one row of the chip-type table.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/vectors.h"

namespace basalt::sim {

class Chain;

// Line rates as the chips and the host know them; 0 means "no rate" (a chip that was
// given a line-rate word it does not know understands nothing until it is powered again).
uint32_t host_rate_for_register(uint32_t reg14);
uint32_t chip_rate_for_register(uint32_t reg1c);
// The power-on rates a host can reach; 0 for others.
uint32_t normalise_power_on_rate(uint32_t baud);

struct ChipType {
    const char* algo;
    uint16_t chip_id;      // register 0x00, two most significant bytes
    int default_chips;
    size_t work_len;       // work packet bytes, CRC-16 included
    // A work packet whose CRC-16 was good.
    void (*take_work)(Chain& chain, std::span<const uint8_t> packet);
    // One result that is well framed but does not verify (beam: one solution).
    void (*noise)(Chain& chain);
};

const ChipType* find_chip_type(const std::string& algo);

struct Chip {
    uint8_t address = 0;
    bool addressed = false;
    bool dead = false;
    uint32_t rate = 0;
    std::array<uint32_t, 256> regs{};
    uint32_t double_mode = 0;       // grin29 core register 0x02
    bool sensor_extended = false;
    uint8_t sensor_select = 0;      // 0 local, 1 remote
    int temp_local = 45, temp_remote = 60;
    enum class Sensor { ok, invalid, silent } sensor = Sensor::ok;
};

struct PendingOutput {
    uint64_t due_ms;
    std::vector<uint8_t> bytes;
    uint32_t rate;  // the rate the chip sends at
    bool golden;
};

class Chain {
public:
    Chain(const ChipType& type, int chips, uint32_t power_on_rate, const Goldens* goldens, uint32_t seed);

    // Bytes the host sent at `host_rate`, at time now_ms. Replies go to the output queue.
    void receive(std::span<const uint8_t> bytes, uint32_t host_rate, uint64_t now_ms);
    // Moves the output that is due by now_ms to `sink`; bytes sent at a rate other than
    // host_rate arrive garbled. Also emits the rate-driven results.
    void deliver(uint64_t now_ms, uint32_t host_rate, std::deque<uint8_t>& sink, size_t sink_cap);
    // Power lost or reset held: every chip forgets its address, rate and registers.
    void power_reset();

    const ChipType& type() const { return type_; }
    std::vector<Chip>& chips() { return chips_; }
    const std::vector<Chip>& chips() const { return chips_; }
    int chips_addressed() const;
    uint32_t line_rate() const;  // the first live chip's rate

    // Fault injection and tuning.
    bool dead = false;
    int crc_error_percent = 0;
    int result_delay_ms = 20;
    double noise_rate = 0;  // results per second that do not verify

    uint64_t frames = 0, bad_frames = 0, works = 0, bad_works = 0, results = 0, golden_results = 0;

    // Used by the chip types: a result from the chip that owns nonce top byte `top`.
    // A solution sent as several packets counts once (`counts` on its first packet).
    void emit_result(uint8_t top, std::vector<uint8_t> packet, bool golden, uint64_t delay_ms, bool counts = true);
    // A random live chip's nonce top byte (its address plus something within its range).
    bool random_top(uint8_t& top);
    bool cores_open() const;
    int ticket_mask() const;
    std::mt19937& rng() { return rng_; }
    const Goldens* goldens() const { return goldens_; }
    // The last good work packet (the chip types' noise uses it).
    std::vector<uint8_t> last_work;
    uint64_t now() const { return now_ms_; }

private:
    void frame(std::span<const uint8_t> f, uint32_t rate);
    void write_reg(Chip& c, uint8_t reg, uint32_t value);
    void reply_reg(const Chip& c, uint8_t reg);
    void reply_core(const Chip& c, uint8_t reg, uint8_t core);
    void queue(std::vector<uint8_t> bytes, uint32_t rate, uint64_t due, bool golden);
    int owner(uint8_t top) const;
    int step() const;

    const ChipType& type_;
    std::vector<Chip> chips_;
    uint32_t power_on_rate_;
    const Goldens* goldens_;
    std::mt19937 rng_;
    std::vector<uint8_t> buf_;
    uint32_t buf_rate_ = 0;
    std::deque<PendingOutput> out_;
    uint64_t now_ms_ = 0;
    uint64_t noise_last_ms_ = 0;
    double noise_owed_ = 0;
    int crc_acc_ = 0;
};

// Packet builders shared with the tests (the formats the chips send).
std::vector<uint8_t> ckb_result(const uint8_t nonce5[5], uint8_t zero_bits, uint8_t wc);
std::vector<uint8_t> vbk_result(uint32_t nonce, uint8_t zero_bits, uint8_t wc);
// Solution packets of 250 bytes each, numbered from 1.
std::vector<std::vector<uint8_t>> cycle_results(uint8_t wc, uint32_t header_word, std::span<const uint32_t> edges);
std::vector<uint8_t> beam_result(uint64_t nonce, uint8_t extra, uint8_t wc, std::span<const uint8_t> solution104);

}  // namespace basalt::sim
