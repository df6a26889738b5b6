#include "sim/pic.h"

#include <cstring>

#include "sim/wire.h"

namespace basalt::sim {

Pic::Pic() {
    // Test data at flash address 0: frequency 700, voltage 820, rate 99.0 (little-endian).
    const uint8_t test[6] = {0xBC, 0x02, 0x34, 0x03, 99, 0};
    std::memcpy(flash.data(), test, sizeof test);
    program_.fill(0xFF);
}

void Pic::write_byte(uint8_t b) {
    if (silent) return;
    in_.push_back(b);
    if (in_.size() == 1 && b != 0x55) {
        in_.clear();
        return;
    }
    if (in_.size() == 2 && b != 0xAA) {
        in_.clear();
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
        frame.swap(in_);
        handle(frame);
    }
}

uint8_t Pic::read_byte() {
    if (silent) return 0xFF;
    if (out_pos_ < out_.size()) return out_[out_pos_++];
    return 0x00;
}

void Pic::ack(uint8_t cmd, bool ok) { out_ = {cmd, static_cast<uint8_t>(ok ? 1 : 0)}; }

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
    out_ = {0x05, 0x32, 0x00, 0x00, 0x00};
    if (domain < 0 || d.size() < 2) return;
    const bool read = d[0] & 1;
    const uint8_t pm = d[1];
    if (!read && pm == 0x00 && d.size() >= 3) {
        out_ = {0x05, 0x32, 0x01, 0x00, 0x38};
    } else if (!read && pm == 0x21 && d.size() >= 4) {
        vout_mv[domain] = d[2] | d[3] << 8;
        out_ = {0x05, 0x32, 0x01, 0x00, 0x38};
    } else if (read && pm == 0x21) {
        const int mv = vout_mv[domain];
        out_ = {0x05, 0x32, 0x01, static_cast<uint8_t>(mv), static_cast<uint8_t>(mv >> 8)};
    }
}

void Pic::handle(std::span<const uint8_t> f) {
    // f: 55 AA L cmd data... sum_hi sum_lo
    const uint8_t cmd = f[3];
    const std::span<const uint8_t> data = f.subspan(4, f.size() - 6);
    uint16_t expect = sum16(f.subspan(2, f.size() - 4));
    // The flash-data commands leave their address byte out of the sum.
    if ((cmd == 0x33 || cmd == 0x34) && !data.empty())
        expect = static_cast<uint16_t>(expect - data[0]);
    const uint16_t got = static_cast<uint16_t>(f[f.size() - 2] << 8 | f[f.size() - 1]);
    out_.clear();
    out_pos_ = 0;
    if (got != expect) {
        ++bad_requests;
        return;
    }
    auto need = [&](size_t n) {
        if (data.size() == n) return true;
        ++bad_requests;
        return false;
    };
    ++requests;
    switch (cmd) {
        case 0x01:
            if (need(2)) pointer_h = data[0], pointer_l = data[1], ack(cmd);
            break;
        case 0x02:
            if (need(16)) std::memcpy(page_.data(), data.data(), 16), ack(cmd);
            break;
        case 0x03:
            if (need(0)) {
                const size_t at = ((pointer_h << 8 | pointer_l) * 2u) % (program_.size() - 16);
                data_reply(cmd, std::span<const uint8_t>(program_.data() + at, 16));
            }
            break;
        case 0x04:
            if (need(0)) {
                const size_t at = ((pointer_h << 8 | pointer_l) * 2u) % (program_.size() - 64);
                std::memset(program_.data() + at, 0xFF, 64);
                const unsigned next = (pointer_h << 8 | pointer_l) + 32;
                pointer_h = static_cast<uint8_t>(next >> 8), pointer_l = static_cast<uint8_t>(next);
                ack(cmd);
            }
            break;
        case 0x05:
            if (need(0)) {
                const size_t at = ((pointer_h << 8 | pointer_l) * 2u) % (program_.size() - 16);
                std::memcpy(program_.data() + at, page_.data(), 16);
                const unsigned next = (pointer_h << 8 | pointer_l) + 8;
                pointer_h = static_cast<uint8_t>(next >> 8), pointer_l = static_cast<uint8_t>(next);
                ack(cmd);
            }
            break;
        case 0x06:
            if (need(0)) in_app = true, ack(cmd);
            break;
        case 0x07:
            // A reset restarts the controller in its loader with the power stage off.
            if (need(0)) in_app = false, dc_dc_on = false, ack(cmd);
            break;
        case 0x08:
            if (need(0)) {
                const uint8_t p[2] = {pointer_h, pointer_l};
                data_reply(cmd, p);
            }
            break;
        case 0x10:
            if (need(1)) voltage_code = data[0], ack(cmd);
            break;
        case 0x12:
            if (need(12)) std::memcpy(hash_id.data(), data.data(), 12), ack(cmd);
            break;
        case 0x13:
            if (need(0)) data_reply(cmd, hash_id);
            break;
        case 0x15:
            if (need(1)) dc_dc_on = data[0] != 0, ack(cmd);
            break;
        case 0x16:
            if (need(0)) {
                ++heartbeats;
                const uint8_t p[2] = {0x01, 0x00};
                data_reply(cmd, p);
            }
            break;
        case 0x17:
            if (need(0)) data_reply(cmd, std::span<const uint8_t>(&version, 1));
            break;
        case 0x18:
            if (need(0)) data_reply(cmd, std::span<const uint8_t>(&voltage_code, 1));
            break;
        case 0x22:
            if (need(8)) std::memcpy(temp_offsets.data(), data.data(), 8), ack(cmd);
            break;
        case 0x23:
            if (need(0)) data_reply(cmd, temp_offsets);
            break;
        case 0x24:
            if (need(2)) freq = static_cast<uint16_t>(data[0] << 8 | data[1]), ack(cmd);
            break;
        case 0x25:
            if (need(0)) {
                const uint8_t p[2] = {static_cast<uint8_t>(freq >> 8), static_cast<uint8_t>(freq)};
                data_reply(cmd, p);
            }
            break;
        case 0x32:
            regulator(data);
            break;
        case 0x33: {
            const bool ok =
                data.size() >= 2 && data[1] == data.size() - 2 && data[0] + data[1] <= 256;
            if (ok) std::memcpy(flash.data() + data[0], data.data() + 2, data[1]);
            const uint8_t p[1] = {static_cast<uint8_t>(ok ? 1 : 0)};
            data_reply(cmd, p);
            break;
        }
        case 0x34: {
            // The reply is read as 40 bytes: n + 5 of them carry it.
            if (!need(2) || data[1] > 35 || data[0] + data[1] > 256) {
                const uint8_t p[1] = {0};
                data_reply(cmd, p);
                break;
            }
            std::vector<uint8_t> p(size_t(data[1]) + 1, 0x01);
            std::memcpy(p.data() + 1, flash.data() + data[0], data[1]);
            data_reply(cmd, p);
            break;
        }
        default:
            --requests;
            ++bad_requests;
            break;
    }
}

}  // namespace basalt::sim
