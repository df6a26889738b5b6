/*
 * Plays the register window of a mining board to a host that reads and writes numbered 32-bit
 * words, and takes text commands that inspect it or inject faults. The constructor assigns roles
 * to the words; read_locked and write_locked then act by role. Host bytes go from staged to tx to
 * a chain, and answers come back through rx to requested. Time moves when somebody looks: pump
 * works out from the clock what went over the lines, how the fans turned and how the chips warmed
 * since the last call. Register accesses, state queries and commands share all this under mu_.
 */
#include "sim/board.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace basalt::sim {
namespace {

// The flag's sense depends on the register: set means finished for I2C, but still busy for the
// handshake and tx_ready words. In host writes to tx_ready, rx_request and handshake it is the
// start bit.
constexpr uint32_t kBit31 = 0x80000000u;
// One I2C byte at 400 kHz: eight bits and the acknowledge, and a little for the master.
constexpr double kI2cByteUs = 25;
// Seconds a fan takes from standstill to full speed.
constexpr double kFanRamp = 1.5;

// Accepts a decimal number that fills the whole string and lies in [lo, hi]; out stays untouched
// on failure. The empty string needs its own test, because strtol would return 0 with end at the
// terminator and it would pass as a number.
bool parse_int(const std::string& s, long lo, long hi, long& out) {
    if (s.empty() || s.size() > 12) return false;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (*end != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

// "*" or a number below `count`: the list of indexes it names.
bool parse_index(const std::string& s, int count, std::vector<int>& out) {
    // for_chips reuses one vector for several chains, so old indexes must go first. With a count
    // of 0, "*" succeeds with an empty list, while any number fails because the upper limit is -1.
    out.clear();
    if (s == "*") {
        for (int i = 0; i < count; ++i) out.push_back(i);
        return true;
    }
    long v;
    if (!parse_int(s, 0, count - 1, v)) return false;
    out.push_back(int(v));
    return true;
}

// Returns -1 when the file is missing or holds no number. Callers test for 1 or for a positive
// value, so an unreadable line counts as off.
int read_gpio(const std::string& path) {
    std::ifstream f(path);
    int v = 0;
    if (!(f >> v)) return -1;
    return v;
}

}  // namespace

// Translates a logical register number into a word index, which differs between the two board
// layouts. Logical 20 lies in 17-23 with base 32, so it becomes 32 + 3 = 35 on both. Logical 95
// becomes 152 + 1 = 153 with k5 and has no word of its own without it. The result 0 also stands
// for "no such register", so a caller has to tell logical 0 apart itself.
int physical_index(int logical, bool k5) {
    struct Range {
        int from, to, base_k6, base_k5;  // base -1: maps to word 0
    };
    static const Range kRanges[] = {
        {0, 0, 0, 0},       {1, 4, 1, 1},        {5, 15, 6, 6},     {16, 16, 16, 32},
        {17, 23, 32, 32},   {24, 24, -1, -1},    {25, 26, 48, 48},  {27, 27, 60, 60},
        {28, 32, 62, 62},   {33, 38, 68, 68},    {39, 41, 76, 76},  {42, 42, 80, 80},
        {43, 66, 96, 96},   {67, 71, 124, 124},  {72, 73, -1, 129}, {74, 93, 132, 132},
        {94, 101, -1, 152}, {102, 109, -1, 164},
    };
    for (const Range& r : kRanges) {
        if (logical < r.from || logical > r.to) continue;
        const int base = k5 ? r.base_k5 : r.base_k6;
        return base < 0 ? 0 : base + (logical - r.from);
    }
    return 0;
}

Board::Board(const SimOptions& options, Goldens goldens, std::string gpio_root)
    : options_(options),
      test_ticket_(announced_test_ticket(options)),
      known_answers_(announced_known_answers(options)),
      gpio_root_(std::move(gpio_root)),
      goldens_(std::move(goldens)) {
    // Gives one word its role. The first claim on a word wins, so the order of the calls below
    // matters: with k5, logical 16 and 17 both map to word 32, and the handshake at 17 keeps it
    // because the plain registers are assigned last.
    auto set = [&](int logical, Role role, int channel) {
        const int idx = physical_index(logical, options_.k5);
        // Word 0 is the version register; logical numbers that map there are not wired.
        if (idx == 0 && logical != 0) return;
        if (slots_[size_t(idx)].logical >= 0) return;
        slots_[size_t(idx)] = Slot{role, channel, logical};
    };
    set(0, Role::version, -1);
    set(1, Role::tacho, -1);
    set(2, Role::plug, -1);
    set(11, Role::i2c, -1);
    set(12, Role::reset, -1);
    set(14, Role::baud, -1);
    set(17, Role::handshake, -1);
    set(18, Role::pwm, -1);
    // One tx_space word serves four channels and one rx_count word serves two, so these are
    // claimed by the first channel of each group, whose number the slot then holds.
    for (int ch = 0; ch < kUartChannels; ++ch) {
        if (ch % 4 == 0) set(43 + ch / 4, Role::tx_space, ch);
        if (ch % 2 == 0) set(67 + ch / 2, Role::rx_count, ch);
        // The per-channel register pairs lie in two blocks that split at channel 10. Channel 9 has
        // its ready word at 47 + 18 = 65 and its request word at 92; channel 10 continues at 94
        // and 102. Without k5 that second block maps to word 0, so set skips it and those channels
        // have no such registers.
        const int ready = ch < 10 ? 47 + 2 * ch : 94 + 2 * (ch - 10);
        const int request = ch < 10 ? 74 + 2 * ch : 102 + 2 * (ch - 10);
        set(ready, Role::tx_ready, ch);
        set(ready + 1, Role::tx_data, ch);
        set(request, Role::rx_request, ch);
        set(request + 1, Role::rx_data, ch);
    }
    // Has to come after all special roles, since it claims whatever words are left. Numbers above
    // 109 map to 0 and are dropped by set.
    for (int logical = 0; logical < 165; ++logical) set(logical, Role::plain, -1);

    const ChipType* type = find_chip_type(options_.algo);
    const int chips = options_.chips_per_chain > 0 ? options_.chips_per_chain : type->default_chips;
    LockGuard lock(mu_);
    // Chains and controllers are created in pairs, so one index serves both vectors throughout.
    // The seed grows by one per chain, so that chains do not share a seed.
    for (int i = 0; i < options_.chains; ++i) {
        auto chain =
            std::make_unique<Chain>(*type, chips, normalise_power_on_rate(options_.power_on_baud),
                                    &goldens_, options_.seed + uint32_t(i));
        chain->result_delay_ms = options_.result_delay_ms;
        chain->noise_rate =
            options_.algo == "beam" ? options_.beam_solution_rate : options_.bad_result_rate;
        chain->scale.factor = options_.hash_scale;
        chain->scale.test_ticket = test_ticket_;
        // The chain keeps a pointer to a member of this board, so the board must stay at its
        // address for as long as its chains exist.
        chain->sent_answers = &sent_answers_;
        chain->ambient = options_.ambient_c;
        chain->thermal_tau_s = options_.thermal_tau_s;
        // Chips start at room temperature, so the heat model begins from a cold board.
        for (Chip& c : chain->chips()) c.heat = options_.ambient_c;
        chains_.push_back(std::move(chain));
        pics_.push_back(std::make_unique<Pic>());
        pics_.back()->watchdog_s = options_.watchdog_s;
    }
    fans_.resize(size_t(options_.fan_count));
    ambient_ = options_.ambient_c;
    // The heat and fan model measures its first step from here.
    model_us_ = now_us();
}

// Microseconds with a fractional part, taken from the steady clock so that a change of the wall
// clock cannot make bytes or watchdogs jump. Only differences between two calls mean anything.
double Board::now_us() const {
    using namespace std::chrono;
    return double(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) / 1e3;
}

uint64_t Board::now_ms() const {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A chain runs when its controller has the converter on and its reset bit is clear. With
// reset_lines_ at 0x2, chain 1 is held off and chain 0 is not.
bool Board::powered(int chain) const {
    return pics_[size_t(chain)]->dc_dc_on && !((reset_lines_ >> chain) & 1u);
}

// Watchdogs are polled from update_power, with no timer of their own, so a time-out takes effect
// at the next access that gets here and the message appears then.
void Board::watch_controllers() {
    const double now = now_us();
    for (size_t i = 0; i < pics_.size(); ++i) {
        if (!pics_[i]->tick(now)) continue;
        std::fprintf(stderr,
                     "basalt-sim: chain %zu: no heartbeat for %g s, its voltage controller turned "
                     "the power off\n",
                     i, pics_[i]->watchdog_s);
    }
}

void Board::update_power() {
    // Must run before the comparison below, so that a watchdog that has just run out shows up as a
    // loss of power in this same pass.
    watch_controllers();
    for (int i = 0; i < int(chains_.size()); ++i) {
        const bool p = powered(i);
        // Acts on both edges: a chain that loses power forgets its state and the bytes on its
        // lines, and one that gains power starts fresh. Calls that find no change leave the chain
        // alone.
        if (p != was_powered_[size_t(i)]) {
            chains_[size_t(i)]->power_reset();
            uarts_[size_t(i)].rx.clear();
            uarts_[size_t(i)].tx.clear();
        }
        was_powered_[size_t(i)] = p;
    }
}

// Brings the serial lines up to the present: first host bytes go out, then chain answers come in,
// then fans and heat advance. With drain set, queued bytes leave at once however little time has
// passed. The caller holds mu_.
void Board::pump(bool drain) {
    update_power();
    const double now = now_us();
    const uint32_t rate = host_rate_for_register(baud_reg_);
    const double byte_us = byte_time_us(rate);
    for (size_t ch = 0; ch < uarts_.size(); ++ch) {
        Uart& u = uarts_[ch];
        if (u.tx.empty()) continue;
        // A rate the logic does not know sends nothing that anyone could read.
        size_t n = byte_us > 0 && !drain ? size_t(std::max(0.0, (now - u.tx_start_us) / byte_us))
                                         : u.tx.size();
        // After a long pause the elapsed time covers more bytes than are queued.
        n = std::min(n, u.tx.size());
        if (n == 0) continue;
        std::vector<uint8_t> out(u.tx.begin(), u.tx.begin() + std::ptrdiff_t(n));
        u.tx.erase(u.tx.begin(), u.tx.begin() + std::ptrdiff_t(n));
        // Moves the start by the time of the bytes sent, not to now, so the part of a byte already
        // under way is kept. With 10 us per byte and 25 us elapsed, two bytes leave and the start
        // moves 20 us; the other 5 us count towards the third.
        u.tx_start_us += double(n) * byte_us;
        // The bytes have already left tx. If the channel has no chain, the chain is off or the
        // rate is unknown, they are lost, as on a wire with nobody listening.
        if (ch < chains_.size() && was_powered_[ch] && byte_us > 0)
            chains_[ch]->receive(out, rate, u.tx_start_us);
    }
    // Comes after the sending loop, so that a chain has seen the latest bytes before it is asked
    // for answers.
    for (size_t i = 0; i < chains_.size(); ++i)
        if (was_powered_[i]) chains_[i]->deliver(now, rate, uarts_[i].rx, kRxCapacity);
    advance_fans_and_heat(now);
}

// Mean fan speed as a share of the maximum: fans at 3000 and 1500 RPM with a maximum of 6000 give
// 2250 / 6000 = 0.375. A stopped fan still counts in the mean, and a fan pinned above the maximum
// can push the result past 1.
double Board::airflow() {
    if (fans_.empty() || options_.fan_max_rpm <= 0) return 0;
    double sum = 0;
    for (size_t f = 0; f < fans_.size(); ++f) sum += fan_rpm(int(f));
    return sum / double(fans_.size()) / options_.fan_max_rpm;
}

void Board::advance_fans_and_heat(double now) {
    const double dt = (now - model_us_) / 1e6;
    // Steps under a millisecond are put off. model_us_ stays where it was, so the time is not lost
    // but adds to the next step.
    if (dt < 0.001) return;
    model_us_ = now;
    const bool power = fans_powered();
    // The duty in percent sits in the upper half of the PWM word: 0x00320000 is 50, and anything
    // above 100 counts as 100. The limit is applied while the value is unsigned, before the
    // conversion to int.
    const int duty = int(std::min<uint32_t>(100, pwm_reg_ >> 16));
    const double target = power ? double(options_.fan_max_rpm) * duty / 100 : 0;
    // The rotors speed up or slow down across their whole range in kFanRamp seconds.
    const double step = double(options_.fan_max_rpm) * dt / kFanRamp;
    for (Fan& f : fans_)
        f.spin =
            f.spin < target ? std::min(target, f.spin + step) : std::max(target, f.spin - step);
    // Taken after the rotors have moved, so the chips are cooled by the speed at the end of this
    // step.
    const double air = airflow();
    for (size_t i = 0; i < chains_.size(); ++i) {
        // Only the first voltage feeds the heat model, as a ratio to 820: 410 gives 0.5. A voltage
        // of 0 counts as a ratio of 1.0.
        const int mv = pics_[i]->vout_mv[0];
        chains_[i]->heat(dt, ambient_, air, mv > 0 ? mv / 820.0 : 1.0, was_powered_[i]);
    }
}

// Both supply lines must read 1 for the fans to run; without a GPIO tree they always have power.
// The answer is kept for 100 ms, because pump comes through here often and each check opens two
// files.
bool Board::fans_powered() {
    if (gpio_root_.empty()) return true;
    const uint64_t now = now_ms();
    if (now - fan_power_checked_ms_ >= 100) {
        fan_power_checked_ms_ = now;
        fan_power_ =
            read_gpio(gpio_root_ + "/gpio" + std::to_string(Simulator::kFanPower0) + "/value") ==
                1 &&
            read_gpio(gpio_root_ + "/gpio" + std::to_string(Simulator::kFanPower1) + "/value") == 1;
    }
    return fan_power_;
}

// The speed the tachometer shows. A pinned or stopped fan hides the modelled spin, which goes on
// following the PWM underneath.
int Board::fan_rpm(int fan) {
    const Fan& f = fans_[size_t(fan)];
    switch (f.mode) {
        case Fan::Mode::fixed:
            return f.rpm;
        case Fan::Mode::stopped:
            return 0;
        case Fan::Mode::automatic:
            break;
    }
    return int(std::lround(f.spin));
}

uint32_t Board::read(uint32_t index) {
    LockGuard lock(mu_);
    return read_locked(index);
}

void Board::write(uint32_t index, uint32_t value) {
    LockGuard lock(mu_);
    write_locked(index, value);
}

// Reads can change state: they step the tachometer to the next fan, count down the handshake, take
// bytes out of a request and run the pump. The caller holds mu_. An index beyond the slots reads
// as 0.
uint32_t Board::read_locked(uint32_t index) {
    if (index >= slots_.size()) return 0;
    const Slot& s = slots_[index];
    switch (s.role) {
        case Role::version:
            // The host can set the upper 16 bits, but the version in the lower half comes from the
            // options whatever was written.
            return (reg0_ & 0xFFFF0000u) | options_.hw_version;
        case Role::tacho: {
            if (fans_.empty()) return 7u << 8;  // no fan number ever matches
            // The tachometer shows the fans in turn, one per read.
            advance_fans_and_heat(now_us());
            // The fan number and its speed go out in one word, so the host has to read repeatedly
            // to see all fans. The empty case above also keeps this modulo from dividing by zero.
            const unsigned fan = tacho_next_++ % unsigned(fans_.size());
            // Speed is in units of 120 RPM: fan 1 at 4200 RPM gives 35, so the word is 0x123. The
            // field ends at 255, which is 30600 RPM and the highest value the fan command accepts.
            return fan << 8 | uint32_t(std::min(255, fan_rpm(int(fan)) / 120));
        }
        case Role::plug: {
            // One bit per chain, from bit 0, or from bit 24 with k5. Three chains give 0x7 or
            // 0x07000000.
            const uint32_t bits = (1u << options_.chains) - 1;
            return options_.k5 ? bits << 24 : bits;
        }
        case Role::i2c:
            // The finished flag appears once the byte time set by the last write has passed; until
            // then the host must keep polling. While the bus is stuck the flag never comes.
            return (i2c_stuck_ || now_us() < i2c_ready_us_ ? 0 : kBit31) | (i2c_last_ & 0xFF);
        case Role::reset:
            return reset_lines_;
        case Role::baud:
            return baud_reg_;
        case Role::handshake:
            if (handshake_stuck_) return kBit31;
            // A start request loads this count with 2, so the first two reads answer busy and the
            // third returns the stored word.
            if (handshake_busy_reads_ > 0) {
                --handshake_busy_reads_;
                return kBit31;
            }
            // The stored word still carries the start bit the host wrote, which would read as busy
            // for ever if it were not masked out.
            return words_[index] & ~kBit31;
        case Role::pwm:
            return pwm_reg_;
        case Role::tx_space: {
            pump();
            uint32_t v = 0;
            for (int k = 0; k < 4 && s.channel + k < kUartChannels; ++k) {
                const Uart& u = uarts_[size_t(s.channel + k)];
                // Staged bytes take up room as well as queued ones, because both share one buffer;
                // tx_data applies the same sum as its limit.
                const size_t used = std::min(kTxCapacity, u.staged.size() + u.tx.size());
                const uint32_t space = u.full ? 0 : uint32_t(kTxCapacity - used);
                // The first channel of the group goes into the top byte: free room of 16, 0, 0 and
                // 1 would read as 0x10000001.
                v |= space << (24 - 8 * k);
            }
            return v;
        }
        case Role::tx_ready:
            pump();
            // Only bytes already released for sending make the channel busy; staged ones do not.
            return uarts_[size_t(s.channel)].busy || !uarts_[size_t(s.channel)].tx.empty() ? kBit31
                                                                                           : 0;
        case Role::rx_count: {
            pump();
            uint32_t v = 0;
            // The even channel is in the upper half: 5 and 7 waiting bytes read as 0x00050007.
            // Bytes already moved out by a request are no longer counted.
            for (int k = 0; k < 2 && s.channel + k < kUartChannels; ++k) {
                const size_t n = std::min(kRxCapacity, uarts_[size_t(s.channel + k)].rx.size());
                v |= uint32_t(n) << (k == 0 ? 16 : 0);
            }
            return v;
        }
        case Role::rx_data: {
            // Takes the next four requested bytes, first byte on top, filled up with zeros: 11 22
            // 33 reads as 0x11223300. The host has to make an rx_request first and must remember
            // how many bytes it asked for, as padding looks like data.
            auto& q = uarts_[size_t(s.channel)].requested;
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
                uint8_t b = 0;
                if (!q.empty()) b = q.front(), q.pop_front();
                v |= uint32_t(b) << (24 - 8 * k);
            }
            return v;
        }
        case Role::tx_data:
        case Role::rx_request:
            return 0;
        case Role::plain:
            break;
    }
    return words_[index];
}

// The counterpart of read_locked, with mu_ held by the caller. Writes to words that only report
// something are ignored, and so is an index beyond the slots.
void Board::write_locked(uint32_t index, uint32_t value) {
    if (index >= slots_.size()) return;
    const Slot& s = slots_[index];
    switch (s.role) {
        case Role::version:
            reg0_ = value & 0xFFFF0000u;
            return;
        case Role::i2c: {
            if (i2c_stuck_) return;
            i2c_ready_us_ = now_us() + kI2cByteUs;
            // The word packs a whole bus transfer: bus in bits 26-31, read flag in bit 25, address
            // in bits 20-23 and 16-18, data in the low byte. 0x00A10055 writes 0x55 to the
            // controller of chain 1, and 0x02A10000 reads a byte from it.
            const uint32_t bus = value >> 26, hi = (value >> 20) & 0xF, lo = (value >> 16) & 7;
            const bool is_read = value & (1u << 25);
            Pic* pic = (bus == 0 && hi == 0xA && lo < pics_.size()) ? pics_[lo].get() : nullptr;
            if (is_read) {
                // With no controller at the address the byte is 0xFF, what an undriven I2C bus
                // reads as. The host fetches it with a later read of this register.
                i2c_last_ = pic ? pic->read_byte() : 0xFF;
            } else if (pic) {
                // A heartbeat that comes after the watchdog ran out does not bring the power back.
                update_power();
                pic->write_byte(uint8_t(value));
                // Applies at once what the byte switched, so a chain whose power has just changed
                // is reset before further serial traffic.
                update_power();
            }
            return;
        }
        case Role::reset:
            reset_lines_ = value;
            // Handled on each write, so that a short pulse on a reset line is seen; if the board
            // waited for the next pump, a line that went on and off in between would leave the
            // chain untouched.
            update_power();
            return;
        case Role::baud:
            // The host gives the bytes it queued time to go out before it changes its rate:
            // they go at the old one, however late this process gets to the two writes (on
            // a loaded machine it may see them at once).
            pump(true);
            // pump reads baud_reg_, so the new value may be stored only after it has run.
            baud_reg_ = value;
            return;
        case Role::handshake:
            // The logic reports busy for a moment after the start-up request.
            if (value & kBit31) handshake_busy_reads_ = 2;
            words_[index] = value;
            return;
        case Role::pwm:
            pwm_reg_ = value;
            return;
        case Role::tx_data: {
            // Sends what is due first, so that its room in the buffer is free for the new bytes.
            pump();
            Uart& u = uarts_[size_t(s.channel)];
            // Bytes beyond the buffer's room are lost.
            for (int k = 0; k < 4 && u.staged.size() + u.tx.size() < kTxCapacity; ++k)
                u.staged.push_back(uint8_t(value >> (24 - 8 * k)));
            return;
        }
        case Role::tx_ready: {
            if (!(value & kBit31)) return;
            pump();
            Uart& u = uarts_[size_t(s.channel)];
            // The low 10 bits say how many staged bytes are real. Data arrives in words of four,
            // so a 6-byte message takes two writes and stages 8 bytes; a count of 6 sends the
            // message without its padding.
            const size_t n = std::min<size_t>(value & 0x3FF, u.staged.size());
            // The bytes queue behind any still on their way; the line starts now if idle.
            if (u.tx.empty()) u.tx_start_us = now_us();
            u.tx.insert(u.tx.end(), u.staged.begin(), u.staged.begin() + std::ptrdiff_t(n));
            // Drops the padding left beyond the count, which would otherwise lead the next
            // message.
            u.staged.clear();
            return;
        }
        case Role::rx_request: {
            if (!(value & kBit31)) return;
            pump();
            Uart& u = uarts_[size_t(s.channel)];
            // A request for more than has arrived yields just what is there, so the host should
            // read rx_count first.
            size_t n = std::min<size_t>(value & 0x3FF, u.rx.size());
            // What the host left unread from the last request is thrown away, so the next rx_data
            // read starts at the first byte of this one.
            u.requested.clear();
            while (n--) u.requested.push_back(u.rx.front()), u.rx.pop_front();
            return;
        }
        case Role::tacho:
        case Role::plug:
        case Role::tx_space:
        case Role::rx_count:
        case Role::rx_data:
            return;
        case Role::plain:
            break;
    }
    words_[index] = value;
}

// Follows the LEDs through the GPIO files. Toggles are counted between samples, so a blink that
// begins and ends between two calls is not seen.
void Board::sample_panel() {
    if (gpio_root_.empty()) return;
    const int red = read_gpio(gpio_root_ + "/gpio" + std::to_string(Simulator::kLedRed) + "/value");
    const int green =
        read_gpio(gpio_root_ + "/gpio" + std::to_string(Simulator::kLedGreen) + "/value");
    // Locked only after the files have been read, so that slow file access does not hold up
    // register traffic.
    LockGuard lock(mu_);
    const int now[2] = {red > 0 ? 1 : 0, green > 0 ? 1 : 0};
    for (int i = 0; i < 2; ++i) {
        if (now[i] != led_[size_t(i)]) ++led_toggles_[size_t(i)];
        led_[size_t(i)] = now[i];
    }
}

BoardState Board::state() {
    LockGuard lock(mu_);
    return state_locked();
}

// Collects a snapshot with mu_ held by the caller. The pump at the start brings counters, power
// flags and temperatures up to date, so the fields describe one moment.
BoardState Board::state_locked() {
    pump();
    BoardState st;
    for (size_t i = 0; i < chains_.size(); ++i) {
        const Chain& c = *chains_[i];
        const Pic& p = *pics_[i];
        ChainState cs;
        cs.plugged = true;
        cs.powered = was_powered_[i];
        cs.dc_dc_on = p.dc_dc_on;
        cs.watchdog_trips = p.watchdog_trips;
        cs.in_reset = (reset_lines_ >> i) & 1u;
        cs.voltages_mv = p.vout_mv;
        // Rate and address count show 0 while the chain is off, whatever the chain object still
        // holds.
        cs.baud = cs.powered ? c.line_rate() : 0;
        cs.chips_addressed = cs.powered ? c.chips_addressed() : 0;
        cs.frames = c.frames;
        cs.works = c.works;
        cs.bad_works = c.bad_works;
        cs.results = c.results;
        cs.golden_results = c.golden_results;
        cs.dropped = c.dropped;
        cs.rejected_crc = c.rejected_crc;
        cs.rejected_length = c.rejected_length;
        cs.rejected_address = c.rejected_address;
        for (const Chip& chip : c.chips())
            cs.chips.push_back(ChipState{chip.address, chip.addressed, chip.dead, chip.chip_temp(),
                                         chip.board_temp(ambient_), chip.nonces});
        st.chains.push_back(std::move(cs));
    }
    st.host_baud = host_rate_for_register(baud_reg_);
    st.pwm = int(std::min<uint32_t>(100, pwm_reg_ >> 16));
    st.fan_power = fans_powered();
    for (size_t f = 0; f < fans_.size(); ++f) {
        st.fan_rpm.push_back(fan_rpm(int(f)));
        // A duty of -1 marks a fan that a command has pinned or stopped, since it does not follow
        // the PWM.
        st.fan_duty.push_back(fans_[f].mode == Fan::Mode::automatic ? st.pwm : -1);
    }
    st.ambient_c = ambient_;
    st.hash_scale = options_.hash_scale;
    st.test_ticket = test_ticket_;
    st.red = led_[0];
    st.green = led_[1];
    st.red_toggles = led_toggles_[0];
    st.green_toggles = led_toggles_[1];
    return st;
}

// Uses state_locked, not state, because control already holds mu_ when it runs a command.
std::string Board::state_json() {
    const BoardState st = state_locked();
    std::ostringstream o;
    o << "{\"chains\":[";
    for (size_t i = 0; i < st.chains.size(); ++i) {
        const ChainState& c = st.chains[i];
        o << (i ? "," : "") << "{\"powered\":" << (c.powered ? "true" : "false")
          << ",\"dc_dc\":" << (c.dc_dc_on ? "true" : "false")
          << ",\"watchdog_trips\":" << c.watchdog_trips << ",\"voltages_mv\":[" << c.voltages_mv[0]
          << "," << c.voltages_mv[1] << "," << c.voltages_mv[2] << "],\"baud\":" << c.baud
          << ",\"chips_addressed\":" << c.chips_addressed << ",\"frames\":" << c.frames
          << ",\"works\":" << c.works << ",\"bad_works\":" << c.bad_works
          << ",\"results\":" << c.results << ",\"golden_results\":" << c.golden_results
          << ",\"dropped\":" << c.dropped << ",\"rejected\":{\"crc\":" << c.rejected_crc
          << ",\"length\":" << c.rejected_length << ",\"address\":" << c.rejected_address
          << "},\"chips\":[";
        for (size_t k = 0; k < c.chips.size(); ++k) {
            const ChipState& p = c.chips[k];
            o << (k ? "," : "") << "{\"address\":" << p.address
              << ",\"addressed\":" << (p.addressed ? "true" : "false")
              << ",\"dead\":" << (p.dead ? "true" : "false") << ",\"temp\":" << p.temp
              << ",\"board_temp\":" << p.board_temp << ",\"nonces\":" << p.nonces << "}";
        }
        o << "]}";
    }
    o << "],\"host_baud\":" << st.host_baud << ",\"fans\":{\"pwm\":" << st.pwm
      << ",\"power\":" << (st.fan_power ? 1 : 0) << ",\"rpm\":[";
    for (size_t f = 0; f < st.fan_rpm.size(); ++f) o << (f ? "," : "") << st.fan_rpm[f];
    o << "],\"duty\":[";
    for (size_t f = 0; f < st.fan_duty.size(); ++f) o << (f ? "," : "") << st.fan_duty[f];
    char scale[160];
    std::snprintf(scale, sizeof scale,
                  "\"ambient\":%g,\"hash_scale\":{\"factor\":%g,\"test_ticket\":%d},", st.ambient_c,
                  st.hash_scale, st.test_ticket);
    // Closes the duty array and the fans object. The text in scale brings its own trailing comma,
    // so the LED object follows directly.
    o << "]}," << scale << "\"leds\":{\"red\":" << st.red << ",\"green\":" << st.green
      << ",\"red_toggles\":" << st.red_toggles << ",\"green_toggles\":" << st.green_toggles << "}}";
    return o.str();
}

std::string Board::control(const std::string& line) {
    // A line over 512 characters is treated as empty and gets the same error.
    std::istringstream in(line.size() > 512 ? std::string() : line);
    std::vector<std::string> words;
    // Stops at eight words. The longest command has five, so an overlong line still fails the word
    // count and is not cut down to something valid.
    for (std::string w; in >> w && words.size() < 8;) words.push_back(w);
    if (words.empty()) return "error: empty command";
    LockGuard lock(mu_);
    return command(words);
}

// In the order "help" lists them.
const Board::Command Board::kCommands[] = {
    {.name = "state", .min_words = 1, .max_words = 1, .run = &Board::state_command},
    {.name = "temp", .min_words = 5, .max_words = 5, .run = &Board::temp_command},
    {.name = "ambient", .min_words = 2, .max_words = 2, .run = &Board::ambient_command},
    {.name = "sensor", .min_words = 4, .max_words = 4, .run = &Board::sensor_command},
    {.name = "fan", .min_words = 3, .max_words = 3, .run = &Board::fan_command},
    {.name = "chip", .min_words = 4, .max_words = 5, .run = &Board::chip_command},
    {.name = "chain", .min_words = 3, .max_words = 3, .run = &Board::chain_command},
    {.name = "crc", .min_words = 3, .max_words = 4, .run = &Board::crc_command},
    {.name = "pic", .min_words = 3, .max_words = 3, .run = &Board::pic_command},
    {.name = "watchdog", .min_words = 3, .max_words = 3, .run = &Board::watchdog_command},
    {.name = "uart", .min_words = 3, .max_words = 3, .run = &Board::uart_command},
    {.name = "i2c", .min_words = 2, .max_words = 2, .run = &Board::i2c_command},
    {.name = "handshake", .min_words = 2, .max_words = 2, .run = &Board::handshake_command},
    {.name = "key", .min_words = 3, .max_words = 3, .run = &Board::key_command},
    {.name = "chipinfo", .min_words = 3, .max_words = 3, .run = &Board::chipinfo_command},
    {.name = "pic-state", .min_words = 2, .max_words = 2, .run = &Board::pic_state_command},
    {.name = "help", .min_words = 1, .max_words = 1, .run = &Board::help_command},
};

// Finds the command by name and number of words. The handlers index w up to their min_words
// without a check, so the limits in kCommands must match what each handler uses; optional words
// are tested by the handlers themselves.
std::string Board::command(const std::vector<std::string>& w) {
    for (const Command& c : kCommands)
        if (w[0] == c.name && w.size() >= c.min_words && w.size() <= c.max_words)
            return (this->*c.run)(w);
    return "error: unknown command or wrong arguments (try help)";
}

bool Board::chains_named(const std::string& word, std::vector<int>& out) {
    return parse_index(word, int(chains_.size()), out);
}

// Applies set to the named chips of each chain. The constructor gives all chains the same number
// of chips, so a bad index already fails on the first chain, before anything has changed.
std::string Board::for_chips(const std::vector<int>& chains, const std::string& word,
                             const std::function<void(Chip&)>& set) {
    std::vector<int> chips;
    for (int c : chains) {
        std::vector<Chip>& all = chains_[size_t(c)]->chips();
        if (!parse_index(word, int(all.size()), chips)) return "error: bad chip";
        for (int k : chips) set(all[size_t(k)]);
    }
    return "ok";
}

std::string Board::state_command(const Words&) { return state_json(); }

std::string Board::help_command(const Words&) {
    std::string names = "ok:";
    for (const Command& c : kCommands)
        if (c.run != &Board::help_command) names += std::string(" ") + c.name;
    return names;
}

// temp CHAIN CHIP local|remote C|auto: pins a chip's sensor reading, or lets it follow
// the heat again.
std::string Board::temp_command(const Words& w) {
    std::vector<int> chains;
    long t = 0;
    if (!chains_named(w[1], chains)) return "error: bad chain";
    if (w[3] != "local" && w[3] != "remote") return "error: expected local or remote";
    const bool local = w[3] == "local";
    const bool pin = w[4] != "auto";
    // With "auto" nothing is parsed; the lambda then clears the pin and leaves the temperature
    // field as it was.
    if (pin && !parse_int(w[4], -64, 191, t)) return "error: bad temperature";
    return for_chips(chains, w[2], [&](Chip& chip) {
        (local ? chip.local_pinned : chip.remote_pinned) = pin;
        if (pin) (local ? chip.temp_local : chip.temp_remote) = int(t);
    });
}

std::string Board::ambient_command(const Words& w) {
    long t;
    if (!parse_int(w[1], -40, 80, t)) return "error: bad temperature (-40 to 80)";
    // The time up to now is modelled with the old room temperature before the new one takes over.
    pump();
    ambient_ = double(t);
    return "ok";
}

std::string Board::sensor_command(const Words& w) {
    Chip::Sensor s;
    if (w[3] == "invalid")
        s = Chip::Sensor::invalid;
    else if (w[3] == "silent")
        s = Chip::Sensor::silent;
    else if (w[3] == "ok")
        s = Chip::Sensor::ok;
    else
        return "error: expected invalid, silent or ok";
    std::vector<int> chains;
    if (!chains_named(w[1], chains)) return "error: bad chain";
    return for_chips(chains, w[2], [&](Chip& chip) { chip.sensor = s; });
}

std::string Board::fan_command(const Words& w) {
    std::vector<int> ids;
    if (!parse_index(w[1], int(fans_.size()), ids)) return "error: bad fan";
    long rpm = 0;
    Fan f;
    if (w[2] == "stop")
        f.mode = Fan::Mode::stopped;
    else if (w[2] == "auto")
        f.mode = Fan::Mode::automatic;
    else if (parse_int(w[2], 0, 30600, rpm))
        f.mode = Fan::Mode::fixed, f.rpm = int(rpm);
    else
        return "error: expected RPM (0-30600), stop or auto";
    // Replaces the whole record, so the modelled spin starts again from its default too, even for
    // a fan that is already automatic.
    for (int id : ids) fans_[size_t(id)] = f;
    return "ok";
}

// chip CHAIN CHIP dead|alive, chip CHAIN CHIP rate F
std::string Board::chip_command(const Words& w) {
    std::vector<int> chains;
    if (w[3] == "rate") {
        char* end = nullptr;
        // When the number is missing, f is -1 and end stays null, and both are refused. The
        // negated range test below also refuses "nan", which strtod accepts and which fails both
        // comparisons.
        const double f = w.size() == 5 ? std::strtod(w[4].c_str(), &end) : -1;
        if (w.size() != 5 || !end || *end || !(f >= 0 && f <= 100))
            return "error: expected rate F (0 to 100)";
        if (!chains_named(w[1], chains)) return "error: bad chain";
        return for_chips(chains, w[2], [&](Chip& chip) { chip.rate_factor = f; });
    }
    // The command table allows five words for the sake of rate, so an extra word after dead or
    // alive has to be caught here.
    if (w.size() != 4 || (w[3] != "dead" && w[3] != "alive"))
        return "error: expected dead, alive or rate F";
    if (!chains_named(w[1], chains)) return "error: bad chain";
    const bool dead = w[3] == "dead";
    return for_chips(chains, w[2], [&](Chip& chip) { chip.dead = dead; });
}

std::string Board::chain_command(const Words& w) {
    if (w[2] != "dead" && w[2] != "alive") return "error: expected dead or alive";
    std::vector<int> chains;
    if (!chains_named(w[1], chains)) return "error: bad chain";
    // Sets the chain's own flag and leaves the flags of its chips alone, so reviving the chain
    // does not revive chips that were marked dead one by one.
    for (int c : chains) chains_[size_t(c)]->dead = w[2] == "dead";
    return "ok";
}

// crc CHAIN PERCENT [results|replies|both]
std::string Board::crc_command(const Words& w) {
    long pct;
    std::vector<int> chains;
    if (!chains_named(w[1], chains)) return "error: bad chain";
    if (!parse_int(w[2], 0, 100, pct)) return "error: bad percent";
    // Applies when the fourth word is left out. Each crc command sets both percentage and target,
    // so an earlier choice of target does not carry over.
    CrcTarget target = CrcTarget::results;
    if (w.size() == 4) {
        if (w[3] == "replies")
            target = CrcTarget::replies;
        else if (w[3] == "both")
            target = CrcTarget::both;
        else if (w[3] != "results")
            return "error: expected results, replies or both";
    }
    for (int c : chains)
        chains_[size_t(c)]->crc_error_percent = int(pct), chains_[size_t(c)]->crc_target = target;
    return "ok";
}

std::string Board::pic_command(const Words& w) {
    if (w[2] != "silent" && w[2] != "ok") return "error: expected silent or ok";
    std::vector<int> chains;
    if (!chains_named(w[1], chains)) return "error: bad chain";
    for (int c : chains) pics_[size_t(c)]->silent = w[2] == "silent";
    return "ok";
}

// watchdog CHAIN SECONDS|off: the time-out of the chain's voltage controller.
std::string Board::watchdog_command(const Words& w) {
    std::vector<int> chains;
    if (!chains_named(w[1], chains)) return "error: bad chain";
    // "off" skips the parsing and leaves 0, which is the value that goes to the controller for no
    // time-out.
    long s = 0;
    if (w[2] != "off" && !parse_int(w[2], 1, kMaxWatchdogS, s))
        return "error: expected seconds (1-3600) or off";
    // The time-out as it stood ran until now; the new one then applies.
    update_power();
    for (int c : chains) pics_[size_t(c)]->watchdog_s = double(s);
    // The new time-out may be shorter than the silence so far, so it is checked now and not at the
    // next access.
    update_power();
    return "ok";
}

std::string Board::uart_command(const Words& w) {
    std::vector<int> chs;
    if (!parse_index(w[1], kUartChannels, chs)) return "error: bad channel";
    if (w[2] != "busy" && w[2] != "full" && w[2] != "ok") return "error: expected busy, full or ok";
    // One word sets both flags, so busy and full exclude each other and ok clears both. They
    // change what the host reads in tx_ready and tx_space; bytes it writes all the same are still
    // queued and sent.
    for (int ch : chs)
        uarts_[size_t(ch)].busy = w[2] == "busy", uarts_[size_t(ch)].full = w[2] == "full";
    return "ok";
}

namespace {

// "stuck" or "ok" into `flag`.
std::string set_stuck(const std::string& word, bool& flag) {
    if (word != "stuck" && word != "ok") return "error: expected stuck or ok";
    flag = word == "stuck";
    return "ok";
}

}  // namespace

// While stuck, I2C writes are dropped before they reach a controller, heartbeats included, so a
// watchdog that is running can run out.
std::string Board::i2c_command(const Words& w) { return set_stuck(w[1], i2c_stuck_); }

std::string Board::handshake_command(const Words& w) { return set_stuck(w[1], handshake_stuck_); }

std::string Board::chipinfo_command(const Words& w) {
    std::vector<int> chains, chips;
    // The report covers a single chip, so "*" passes only where it names exactly one chain, and
    // likewise for the chip below.
    if (!chains_named(w[1], chains) || chains.size() != 1) return "error: bad chain";
    const auto& all = chains_[size_t(chains[0])]->chips();
    if (!parse_index(w[2], int(all.size()), chips) || chips.size() != 1) return "error: bad chip";
    const Chip& c = all[size_t(chips[0])];
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"address\":%u,\"addressed\":%s,\"baud\":%u,\"pll\":%u,\"ticket_mask\":%u,"
                  "\"cores\":%u,"
                  "\"work_mode\":%u,\"sensor_extended\":%s,\"double_mode\":%u}",
                  c.address, c.addressed ? "true" : "false", c.rate, c.regs[0x0C], c.regs[0x14],
                  c.regs[0x50] | c.regs[0x84], c.regs[0xFC], c.sensor_extended ? "true" : "false",
                  c.double_mode);
    return buf;
}

std::string Board::pic_state_command(const Words& w) {
    std::vector<int> chains;
    if (!chains_named(w[1], chains) || chains.size() != 1) return "error: bad chain";
    // Lets an overdue watchdog trip first, so that the report does not show power that is already
    // due to be off.
    update_power();
    const Pic& p = *pics_[size_t(chains[0])];
    char buf[320];
    // The casts make the counters match %llu whatever their own integer type is.
    std::snprintf(buf, sizeof buf,
                  "{\"dc_dc\":%d,\"in_app\":%d,\"voltage_code\":%u,\"freq\":%u,\"heartbeats\":%llu,"
                  "\"requests\":%llu,\"bad_requests\":%llu,\"watchdog_s\":%g,"
                  "\"watchdog_trips\":%llu}",
                  p.dc_dc_on ? 1 : 0, p.in_app ? 1 : 0, p.voltage_code, p.freq,
                  (unsigned long long)p.heartbeats, (unsigned long long)p.requests,
                  (unsigned long long)p.bad_requests, p.watchdog_s,
                  (unsigned long long)p.watchdog_trips);
    return buf;
}

// key reset|ipreport press|release: the front-panel key's GPIO line.
std::string Board::key_command(const Words& w) {
    // The key exists only as a file in the GPIO tree, so without a tree there is nothing to press.
    if (gpio_root_.empty()) return "error: no GPIO tree";
    int line;
    if (w[1] == "reset")
        line = Simulator::kKeyReset;
    else if (w[1] == "ipreport")
        line = Simulator::kKeyIpReport;
    else
        return "error: expected reset or ipreport";
    if (w[2] != "press" && w[2] != "release") return "error: expected press or release";
    // The level stays in the file until another command changes it, so a press lasts until the
    // matching release is sent.
    std::ofstream f(gpio_root_ + "/gpio" + std::to_string(line) + "/value", std::ios::trunc);
    f << (w[2] == "press" ? "1\n" : "0\n");
    return f ? "ok" : "error: cannot write the key line";
}

}  // namespace basalt::sim
