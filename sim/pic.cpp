/*
 * Plays a controller that takes checksummed command frames one byte at a time and hands its
 * replies back the same way. write_byte gathers a frame, handle checks it and finds the command's
 * row in kOps, and the row's function changes the state and fills out_, which read_byte drains.
 * There is a single reply buffer, so a reply has to be read before the next complete frame
 * arrives. tick supplies the clock: it records the time heartbeats are stamped with and switches
 * the power stage off when they stay away too long.
 */
#include "sim/pic.h"

#include <cstring>

#include "sim/wire.h"

namespace basalt::sim {

Pic::Pic() {
    // Test data at flash address 0: frequency 700, voltage 820, rate 99.0 (little-endian).
    const uint8_t test[6] = {0xBC, 0x02, 0x34, 0x03, 99, 0};
    // Low byte first: BC 02 is 0x02BC = 700 and 34 03 is 0x0334 = 820.
    std::memcpy(flash.data(), test, sizeof test);
    // The value kErase leaves behind, so program memory that was never written reads as erased.
    program_.fill(0xFF);
}

// The length byte L counts itself, the command, the data and two checksum bytes, but not the 55 AA
// in front. A frame is therefore complete at L + 2 bytes; the smallest, L = 4, is a command
// without data in six bytes.
void Pic::write_byte(uint8_t b) {
    if (silent) return;
    in_.push_back(b);
    if (in_.size() == 1 && b != 0x55) {
        in_.clear();
        return;
    }
    if (in_.size() == 2 && b != 0xAA) {
        in_.clear();
        // The byte that was not AA may itself begin a frame, so 55 55 AA still synchronises.
        if (b == 0x55) in_.push_back(b);
        return;
    }
    if (in_.size() == 3 && (b < 4 || b > 38)) {
        // The longest request (flash data write) fits a 40-byte frame.
        ++bad_requests;
        in_.clear();
        return;
    }
    if (in_.size() >= 3 && in_.size() == static_cast<size_t>(in_[2]) + 2) {
        std::vector<uint8_t> frame;
        // Leaves in_ empty, so the next byte starts a new frame.
        frame.swap(in_);
        handle(frame);
    }
}

// Reads past the end of a reply give 00, which is also what follows a frame that handle refused. A
// silent controller gives FF and keeps its place in the reply.
uint8_t Pic::read_byte() {
    if (silent) return 0xFF;
    if (out_pos_ < out_.size()) return out_[out_pos_++];
    return 0x00;
}

// True only on the call that trips the watchdog; the stage is off afterwards, so later calls
// return early. With watchdog_s = 60 and the last heartbeat at 5 s, the trip comes at the first
// tick at or after 65 s. A watchdog_s of 0 disables it.
bool Pic::tick(double now_us) {
    now_us_ = now_us;
    if (!dc_dc_on || !armed_ || watchdog_s <= 0 || now_us - fed_us_ < watchdog_s * 1e6)
        return false;
    dc_dc_on = false;
    ++watchdog_trips;
    return true;
}

void Pic::set_dc_dc(bool on) {
    // Going from off to on disarms the watchdog until the next heartbeat, so an old fed_us_ cannot
    // trip it at once. Repeating "on" while the stage is on leaves it armed.
    if (on && !dc_dc_on) armed_ = false;
    dc_dc_on = on;
}

// Just the command and 1 or 0, without the length and checksum that data_reply adds.
void Pic::ack(uint8_t cmd, bool ok) { out_ = {cmd, static_cast<uint8_t>(ok ? 1 : 0)}; }

// The length byte counts itself, the command, the data and the two checksum bytes: two data bytes
// give 6. The sum is taken before its own bytes are appended, high byte first.
void Pic::data_reply(uint8_t cmd, std::span<const uint8_t> data) {
    out_.clear();
    out_.push_back(static_cast<uint8_t>(data.size() + 4));
    out_.push_back(cmd);
    out_.insert(out_.end(), data.begin(), data.end());
    const uint16_t s = sum16(out_);
    out_.push_back(static_cast<uint8_t>(s >> 8));
    out_.push_back(static_cast<uint8_t>(s));
}

// Regulator pass-through: 8-bit I2C address of the regulator (odd = read), then the
// PMBus command and its bytes. Only PAGE and VOUT_COMMAND are understood.
void Pic::regulator(std::span<const uint8_t> d) {
    int domain = -1;
    // The shift drops the read bit, so A0 and A1 both select domain 0. Empty data gives 0, which
    // matches no regulator.
    switch (d.empty() ? 0 : d[0] >> 1) {
        case 0x50:
            domain = 0;
            break;
        case 0x51:
            domain = 1;
            break;
        case 0x54:
            domain = 2;
            break;
        default:
            break;
    }
    // The refusal, with 0 as its third byte, stands unless a branch below replaces it.
    out_ = {0x05, 0x32, 0x00, 0x00, 0x00};
    if (domain < 0 || d.size() < 2) return;
    const bool read = d[0] & 1;
    const uint8_t pm = d[1];
    if (!read && pm == 0x00 && d.size() >= 3) {
        out_ = {0x05, 0x32, 0x01, 0x00, 0x38};
    } else if (!read && pm == 0x21 && d.size() >= 4) {
        // Low byte first, as PMBus sends words: 34 03 sets 820.
        vout_mv[domain] = d[2] | d[3] << 8;
        out_ = {0x05, 0x32, 0x01, 0x00, 0x38};
    } else if (read && pm == 0x21) {
        const int mv = vout_mv[domain];
        out_ = {0x05, 0x32, 0x01, static_cast<uint8_t>(mv), static_cast<uint8_t>(mv >> 8)};
    }
}

namespace {

// The controller's command bytes.
enum PicCmd : uint8_t {
    kSetPointer = 0x01,
    kSendPage = 0x02,
    kReadPage = 0x03,
    kErase = 0x04,
    kWritePage = 0x05,
    kJumpToApp = 0x06,
    kReset = 0x07,
    kGetPointer = 0x08,
    kSetVoltage = 0x10,
    kSetHashId = 0x12,
    kGetHashId = 0x13,
    kSetDcDc = 0x15,
    kHeartbeat = 0x16,
    kGetVersion = 0x17,
    kGetVoltage = 0x18,
    kSetTempOffsets = 0x22,
    kGetTempOffsets = 0x23,
    kSetFreq = 0x24,
    kGetFreq = 0x25,
    kRegulator = 0x32,
    kFlashWrite = 0x33,
    kFlashRead = 0x34,
};

constexpr size_t kPageBytes = 16;
constexpr size_t kEraseBytes = 64;
constexpr unsigned kPageWords = 8;
constexpr unsigned kEraseWords = 32;
constexpr size_t kFlashReadMax = 35;  // the reply is read as 40 bytes: n + 5 carry it

}  // namespace

// The pointer counts 16-bit words, hence the doubling. The remainder stays below the memory size
// less span, so span bytes from the returned address lie inside program_.
uint8_t* Pic::program_at(size_t span) {
    return program_.data() + ((pointer_h << 8 | pointer_l) * 2u) % (program_.size() - span);
}

void Pic::advance_pointer(unsigned words) {
    // Only the low 16 bits are kept, so the pointer wraps from 0xFFF8 to 0 after a page of 8
    // words.
    const unsigned next = (pointer_h << 8 | pointer_l) + words;
    pointer_h = static_cast<uint8_t>(next >> 8), pointer_l = static_cast<uint8_t>(next);
}

// handle compares the data length with data_len before calling run, so rows with a fixed length
// index d without a check. Rows with kAnyLength have to check d themselves.
const Pic::Op Pic::kOps[] = {
    {.cmd = kSetPointer,
     .data_len = 2,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t> d) {
             p.pointer_h = d[0], p.pointer_l = d[1];
             p.ack(cmd);
         }},
    {.cmd = kSendPage,
     .data_len = int(kPageBytes),
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t> d) {
             // Only staged here; program memory changes when kWritePage copies page_ to the
             // pointer.
             std::memcpy(p.page_.data(), d.data(), kPageBytes);
             p.ack(cmd);
         }},
    {.cmd = kReadPage,
     .data_len = 0,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t>) {
             p.data_reply(cmd, std::span<const uint8_t>(p.program_at(kPageBytes), kPageBytes));
         }},
    {.cmd = kErase,
     .data_len = 0,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t>) {
             std::memset(p.program_at(kEraseBytes), 0xFF, kEraseBytes);
             // Moving on by the 32 words just erased lets a host clear a region with repeated
             // commands. kReadPage, in contrast, leaves the pointer where it is.
             p.advance_pointer(kEraseWords);
             p.ack(cmd);
         }},
    {.cmd = kWritePage,
     .data_len = 0,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t>) {
             std::memcpy(p.program_at(kPageBytes), p.page_.data(), kPageBytes);
             p.advance_pointer(kPageWords);
             p.ack(cmd);
         }},
    {.cmd = kJumpToApp,
     .data_len = 0,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t>) {
             p.in_app = true;
             p.ack(cmd);
         }},
    // A reset restarts the controller in its loader with the power stage off.
    {.cmd = kReset,
     .data_len = 0,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t>) {
             p.in_app = false;
             p.set_dc_dc(false);
             p.ack(cmd);
         }},
    {.cmd = kGetPointer,
     .data_len = 0,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t>) {
             const uint8_t r[2] = {p.pointer_h, p.pointer_l};
             p.data_reply(cmd, r);
         }},
    {.cmd = kSetVoltage,
     .data_len = 1,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t> d) {
             p.voltage_code = d[0];
             p.ack(cmd);
         }},
    {.cmd = kSetHashId,
     .data_len = 12,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t> d) {
             std::memcpy(p.hash_id.data(), d.data(), p.hash_id.size());
             p.ack(cmd);
         }},
    {.cmd = kGetHashId,
     .data_len = 0,
     .run = [](Pic& p, uint8_t cmd, std::span<const uint8_t>) { p.data_reply(cmd, p.hash_id); }},
    {.cmd = kSetDcDc,
     .data_len = 1,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t> d) {
             p.set_dc_dc(d[0] != 0);
             p.ack(cmd);
         }},
    {.cmd = kHeartbeat,
     .data_len = 0,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t>) {
             ++p.heartbeats;
             // The time is that of the last tick, so the watchdog's precision depends on how often
             // tick is called.
             p.fed_us_ = p.now_us_;
             p.armed_ = true;
             const uint8_t r[2] = {0x01, 0x00};
             p.data_reply(cmd, r);
         }},
    {.cmd = kGetVersion,
     .data_len = 0,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t>) {
             p.data_reply(cmd, std::span<const uint8_t>(&p.version, 1));
         }},
    {.cmd = kGetVoltage,
     .data_len = 0,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t>) {
             p.data_reply(cmd, std::span<const uint8_t>(&p.voltage_code, 1));
         }},
    {.cmd = kSetTempOffsets,
     .data_len = 8,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t> d) {
             std::memcpy(p.temp_offsets.data(), d.data(), p.temp_offsets.size());
             p.ack(cmd);
         }},
    {.cmd = kGetTempOffsets,
     .data_len = 0,
     .run = [](Pic& p, uint8_t cmd,
               std::span<const uint8_t>) { p.data_reply(cmd, p.temp_offsets); }},
    {.cmd = kSetFreq,
     .data_len = 2,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t> d) {
             // High byte first, unlike the values in flash: 02 BC is 700.
             p.freq = static_cast<uint16_t>(d[0] << 8 | d[1]);
             p.ack(cmd);
         }},
    {.cmd = kGetFreq,
     .data_len = 0,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t>) {
             const uint8_t r[2] = {static_cast<uint8_t>(p.freq >> 8), static_cast<uint8_t>(p.freq)};
             p.data_reply(cmd, r);
         }},
    {.cmd = kRegulator,
     .data_len = kAnyLength,
     .run = [](Pic& p, uint8_t, std::span<const uint8_t> d) { p.regulator(d); }},
    // Flash data: address, count, then the bytes; the reply says whether they were taken.
    {.cmd = kFlashWrite,
     .data_len = kAnyLength,
     .sum_skips_address = true,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t> d) {
             // The size test comes first because it guards d[1] and keeps the unsigned subtraction
             // from wrapping. The count must match the bytes present, and the range may end
             // exactly at 256: address 248 takes 8 bytes, not 9.
             const bool ok = d.size() >= 2 && d[1] == d.size() - 2 && d[0] + d[1] <= 256;
             if (ok) std::memcpy(p.flash.data() + d[0], d.data() + 2, d[1]);
             const uint8_t r[1] = {static_cast<uint8_t>(ok ? 1 : 0)};
             p.data_reply(cmd, r);
         }},
    // Address and count; the reply is 1 and the bytes, or 0 for a request out of range.
    {.cmd = kFlashRead,
     .data_len = kAnyLength,
     .sum_skips_address = true,
     .run =
         [](Pic& p, uint8_t cmd, std::span<const uint8_t> d) {
             if (d.size() != 2) ++p.bad_requests;
             if (d.size() != 2 || d[1] > kFlashReadMax || d[0] + d[1] > 256) {
                 const uint8_t r[1] = {0};
                 p.data_reply(cmd, r);
                 return;
             }
             // The fill sets the leading status byte to 1; the copy then overwrites the rest.
             std::vector<uint8_t> r(size_t(d[1]) + 1, 0x01);
             std::memcpy(r.data() + 1, p.flash.data() + d[0], d[1]);
             p.data_reply(cmd, r);
         }},
};

const Pic::Op* Pic::op_for(uint8_t cmd) {
    for (const Op& op : kOps)
        if (op.cmd == cmd) return &op;
    return nullptr;
}

void Pic::handle(std::span<const uint8_t> f) {
    // f: 55 AA L cmd data... sum_hi sum_lo
    const uint8_t cmd = f[3];
    // write_byte admits no L below 4, so the frame has at least six bytes and this length cannot
    // wrap.
    const std::span<const uint8_t> data = f.subspan(4, f.size() - 6);
    const Op* op = op_for(cmd);
    // Covers the length byte through the last data byte, leaving out 55 AA and the checksum
    // itself.
    uint16_t expect = sum16(f.subspan(2, f.size() - 4));
    if (op && op->sum_skips_address && !data.empty())
        expect = static_cast<uint16_t>(expect - data[0]);
    const uint16_t got = static_cast<uint16_t>(f[f.size() - 2] << 8 | f[f.size() - 1]);
    // Cleared before the checks, so a refused frame leaves no reply and the unread rest of an
    // earlier one is dropped.
    out_.clear();
    out_pos_ = 0;
    if (got != expect || !op) {
        ++bad_requests;
        return;
    }
    ++requests;
    // A known command with the wrong data length counts in both requests and bad_requests.
    if (op->data_len != kAnyLength && data.size() != size_t(op->data_len)) {
        ++bad_requests;
        return;
    }
    op->run(*this, cmd, data);
}

}  // namespace basalt::sim
