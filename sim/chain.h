// A string of hashing chips on one UART line: command frames and work packets in, register
// replies and results out. Each chip type is one row of the chip-type table.
//
// The chips form a daisy chain: frames enter at chip 0 and are passed down, replies and
// results are passed up. A dead chip passes nothing on, so the chips behind it are cut
// off in both directions. Bytes take their time on the line at the chips' rate; bytes
// sent at one rate and sampled at another arrive as garbage.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sim/eaglesong.h"
#include "sim/vectors.h"

namespace basalt::sim {

class Chain;

// The known answers a board's chains have sent, by the work content they answered: a cycle
// is found once per work, however often the same work is pushed again, and on whichever
// chain it is pushed. Shared by the chains of a board (under the board's lock).
struct SentAnswers {
    std::set<std::pair<uint64_t, size_t>> sent;  // (work content hash, known answer)
};

// Line rates as the chips and the host know them; 0 means "no rate" (a chip that was
// given a line-rate word it does not know understands nothing until it is powered again).
uint32_t host_rate_for_register(uint32_t reg14);
uint32_t chip_rate_for_register(uint32_t reg1c);
// The power-on rates a host can reach; 0 for others.
uint32_t normalise_power_on_rate(uint32_t baud);

// What a UART listening at `rx_rate` makes of `bytes` sent at `tx_rate` (8N1, least
// significant bit first): it waits for a start bit, samples eight data bits in the middle
// of its own bit times and takes the byte whatever the stop bit. `phase` (0 to 1) is how
// far into the first sender bit the listener starts. Same rates: the bytes themselves.
std::vector<uint8_t> resample(std::span<const uint8_t> bytes, uint32_t tx_rate, uint32_t rx_rate,
                              double phase);

// Microseconds one byte (start, eight data bits, stop) takes at `rate`.
inline double byte_time_us(uint32_t rate) { return rate ? 10e6 / double(rate) : 0; }

// One work's search with the coin's own hash: what a chip's nonce hashes to. A chip's
// nonce is its top byte (the chip's address plus an offset within its range) and the
// `low_bits` bits below it.
class WorkSearch {
public:
    virtual ~WorkSearch() = default;
    virtual int low_bits() const = 0;
    // Leading zero bits of the hash of the work with this nonce, as the chips count them.
    virtual int zero_bits(uint8_t top, uint64_t low) const = 0;
    // The result packet that reports the nonce.
    virtual std::vector<uint8_t> result(uint8_t top, uint64_t low, int zeros) const = 0;
};

struct ChipType {
    const char* algo;
    uint16_t chip_id;  // register 0x00, two most significant bytes
    int default_chips;
    size_t work_len;  // work packet bytes, CRC-16 included
    // A work packet whose CRC-16 was good, in known-answer mode.
    void (*take_work)(Chain& chain, std::span<const uint8_t> packet);
    // One result that is well framed but does not verify (beam: one solution).
    void (*noise)(Chain& chain);
    // The search of a good work packet at the test ticket; null for the chip types that
    // send known answers only (their proofs cost far more than a simulator can pay).
    std::unique_ptr<WorkSearch> (*search)(std::span<const uint8_t> packet) = nullptr;
    // The chips send known answers only, never at a chip's rate (the cycle coins: a real
    // search of a graph costs far more than a simulator can pay, and their results are not
    // drawn at a rate as beam's are).
    bool known_answers_only = false;
    size_t wc_at = 0;  // where the work counter is in a work packet
    // A real chip's hashes per second per MHz with all its `cores` open, and its clock
    // when the host leaves the PLL alone.
    double hashes_per_mhz = 0;
    int cores = 1;
    double default_mhz = 0;
};

const ChipType* find_chip_type(const std::string& algo);

struct Chip {
    uint8_t address = 0;
    bool addressed = false;
    bool dead = false;
    uint32_t rate = 0;
    std::array<uint32_t, 256> regs{};
    uint32_t double_mode = 0;  // grin29 core register 0x02
    bool sensor_extended = false;
    uint8_t sensor_select = 0;  // 0 local, 1 remote
    // The thermal model's chip temperature; the board sensor next to the chip reads half
    // way between it and the ambient. `temp` pins a sensor to a value instead.
    double heat = 25;
    int temp_local = 45, temp_remote = 60;
    bool local_pinned = false, remote_pinned = false;
    enum class Sensor { ok, invalid, silent } sensor = Sensor::ok;
    uint64_t nonces = 0;      // results this chip sent (known answers included)
    uint64_t searched = 0;    // nonces hashed by the search
    uint64_t next_nonce = 0;  // where the search goes on within its range
    // When the chip's next nonce is due (-1: not drawn), and the nonce rate it was drawn at.
    double due_us = -1;
    double due_rate = 0;
    double rate_factor = 1;  // a slow chip finds nonces at this share of its rate

    double freq_mhz() const;  // from the PLL register 0x0C (0: PLL not set)
    int open_cores() const;   // set bits of the core enables 0x50 and 0x84
    int board_temp(double ambient) const;
    int chip_temp() const;
};

// How the simulated chips find nonces: at the rate a real chip finds nonces of its ticket
// mask (times `factor`), by a real search of the current work with the coin's own hash to
// the test ticket, which is far cheaper than the chips' 32 bits. Each nonce carries its
// true leading zero count. A test ticket of 0 sends known answers only.
struct HashScale {
    double factor = 1;    // nonces per second as a share of a real chip's
    int test_ticket = 0;  // leading zero bits of each nonce the search reports
};

struct PendingOutput {
    double due_us;
    std::vector<uint8_t> bytes;
    uint32_t rate;  // the rate the chip sends at
    bool golden;
    double start_us = -1;  // when its first byte went on the line (-1: not yet)
    double byte_us = 0;    // line time of one byte as the host receives them
    size_t sent = 0;       // bytes already in the host's receive buffer (or lost)
};

enum class CrcTarget { results, replies, both };

class Chain {
public:
    Chain(const ChipType& type, int chips, uint32_t power_on_rate, const Goldens* goldens,
          uint32_t seed);

    // Bytes the host sent at `host_rate` that reached chip 0 at time now_us. Replies go to
    // the output queue.
    void receive(std::span<const uint8_t> bytes, uint32_t host_rate, double now_us);
    // Runs the chips up to now_us: the search and the rate-driven results, and the line
    // back to the host: bytes that have arrived by now go to `sink`, bytes sent at a rate
    // other than host_rate arrive garbled, and bytes that find the sink full are lost
    // (counted in `dropped`).
    void deliver(double now_us, uint32_t host_rate, std::deque<uint8_t>& sink, size_t sink_cap);
    // The thermal model over `seconds`: `power` is 0 for an unpowered chain, `volts` the
    // core voltage as a share of the nominal one, `airflow` the fans' speed as a share of
    // their maximum.
    void heat(double seconds, double ambient, double airflow, double volts, bool power);
    // Power lost or reset held: every chip forgets its address, rate and registers.
    void power_reset();

    const ChipType& type() const { return type_; }
    std::vector<Chip>& chips() { return chips_; }
    const std::vector<Chip>& chips() const { return chips_; }
    int chips_addressed() const;
    uint32_t line_rate() const;  // the rate of chip 0 (0 when it is dead)
    // Chips the host reaches: those before the first dead chip.
    size_t reach() const;

    // Fault injection and tuning.
    bool dead = false;
    int crc_error_percent = 0;
    CrcTarget crc_target = CrcTarget::results;
    int result_delay_ms = 20;
    double noise_rate = 0;  // results per second that do not verify
    HashScale scale;
    double ambient = 25;  // the air around the board, degrees C
    double thermal_tau_s = 4;

    uint64_t frames = 0, bad_frames = 0, works = 0, bad_works = 0, results = 0, golden_results = 0;
    // Frames the chips refused: bad CRC (command frames and work packets), a length byte
    // that does not fit the command, a one-chip command to an address no chip has.
    uint64_t rejected_crc = 0, rejected_length = 0, rejected_address = 0;
    uint64_t dropped = 0;  // bytes lost to a full receive buffer

    // Used by the chip types: a result from the chip that owns nonce top byte `top`.
    // A solution sent as several packets counts once (`counts` on its first packet).
    void emit_result(uint8_t top, std::vector<uint8_t> packet, bool golden, uint64_t delay_ms,
                     bool counts = true);
    // A random live chip's nonce top byte (its address plus something within its range).
    bool random_top(uint8_t& top);
    bool cores_open() const;
    int ticket_mask() const;
    std::mt19937& rng() { return rng_; }
    const Goldens* goldens() const { return goldens_; }
    // Whether known answer `index` has not yet been sent for the work content `key` on
    // this board (and marks it sent). Without a shared memory every send is a first.
    bool first_send(std::span<const uint8_t> key, size_t index);
    SentAnswers* sent_answers = nullptr;
    // The last good work packet (the chip types' noise uses it).
    std::vector<uint8_t> last_work;
    uint64_t now() const { return uint64_t(now_us_ / 1000); }
    // Whether the chips search their work at a test ticket (else: known answers only).
    bool searching() const { return type_.search && scale.test_ticket > 0; }
    // A chip's nonce rate at its settings, per second.
    double nonce_rate(const Chip& c) const;
    double clock_mhz(const Chip& c) const;  // the PLL's clock, or the chip type's default

private:
    void frame(std::span<const uint8_t> f, uint32_t rate);
    void write_reg(Chip& c, uint8_t reg, uint32_t value);
    void reply_reg(const Chip& c, uint8_t reg);
    void reply_core(const Chip& c, uint8_t reg, uint8_t core);
    void queue(std::vector<uint8_t> bytes, uint32_t rate, double due_us, bool golden);
    bool spoil(bool reply);
    void search();
    void search_one(Chip& c);
    // A gap to the chip's next nonce, exponential at its nonce rate.
    double draw_gap_us(double rate);
    int owner(uint8_t top) const;
    int step() const;

    const ChipType& type_;
    std::vector<Chip> chips_;
    uint32_t power_on_rate_;
    const Goldens* goldens_;
    std::mt19937 rng_;
    std::vector<uint8_t> buf_;
    uint32_t buf_rate_ = 0;
    std::deque<PendingOutput> out_;  // by due time
    double line_free_us_ = 0;        // when the line to the host is free again
    double now_us_ = 0;
    double noise_last_us_ = 0;
    std::unique_ptr<WorkSearch> search_;
    double search_last_us_ = -1e9;  // when the chips last looked for due nonces
    double noise_owed_ = 0;
    int crc_acc_ = 0;
};

// Packet builders shared with the tests (the formats the chips send).
std::vector<uint8_t> ckb_result(const uint8_t nonce5[5], uint8_t zero_bits, uint8_t wc);
std::vector<uint8_t> vbk_result(uint32_t nonce, uint8_t zero_bits, uint8_t wc);
// Solution packets of 250 bytes each, numbered from 1.
std::vector<std::vector<uint8_t>> cycle_results(uint8_t wc, uint32_t header_word,
                                                std::span<const uint32_t> edges);
std::vector<uint8_t> beam_result(uint64_t nonce, uint8_t extra, uint8_t wc,
                                 std::span<const uint8_t> solution104);

}  // namespace basalt::sim
