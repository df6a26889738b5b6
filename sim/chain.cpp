#include "sim/chain.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "sim/vblake.h"
#include "sim/wire.h"

namespace basalt::sim {
namespace {

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// Register replies and 10-byte results: CRC-5 over bytes 2-8 and the top three bits of
// byte 9, in the low five bits of byte 9.
void seal_crc5(std::vector<uint8_t>& p, uint8_t top3) {
    const size_t last = p.size() - 1;
    // The three top bits must be in place before the CRC is worked out, because it covers them. A
    // 10-byte packet gives 7 * 8 + 3 = 59 bits, and an 11-byte one gives 67.
    p[last] = top3 & 0xE0;
    p[last] =
        static_cast<uint8_t>(p[last] | crc5_bits(std::span(p).subspan(2), (p.size() - 3) * 8 + 3));
}

// Length byte of each command frame (bytes after the preamble, CRC byte included).
uint8_t command_length(uint8_t cmd) {
    // Returns 0 for an unknown command, which receive() rejects. A register write (0x41) has 9:
    // command, length, address, register, four value bytes and the CRC, so 11 bytes with the
    // preamble.
    switch (cmd) {
        case 0x40:
        case 0x42:
        case 0x52:
        case 0x53:
            return 0x05;
        case 0x41:
        case 0x51:
            return 0x09;
        case 0x44:
        case 0x54:
            return 0x0A;
        case 0x45:
        case 0x55:
            return 0x06;
        default:
            return 0;
    }
}

// FNV-1a over the packet between preamble and CRC, the work counter left out.
uint64_t work_content_hash(std::span<const uint8_t> f, size_t wc_at) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 2; i + 2 < f.size(); ++i)
        if (i != wc_at) h = (h ^ f[i]) * 1099511628211ull;
    return h;
}

// A 64-bit finaliser (splitmix64): nearby inputs give unrelated outputs.
uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The result packets keep seven bits of this count, so a larger one is held at 127; without the
// limit 128 would be sent as 0.
uint8_t zero_bits_field(int bits) { return static_cast<uint8_t>(std::min(bits, 127)); }

// --- per chip type: work packets in, results out -----------------------------------

void take_work_ckb(Chain& ch, std::span<const uint8_t> p) {
    // The span is the whole packet with its preamble. Byte 3 is echoed in every result, so that a
    // result can be matched to its work, and the 48-byte input follows it.
    const uint8_t wc = p[3];
    const uint8_t* input = p.data() + 4;
    for (const CkbGolden& g : ch.goldens()->ckb) {
        // The chips search the last five bytes of the 16-byte nonce.
        if (std::memcmp(input, g.input.data(), 43) != 0) continue;
        // A chip reports nothing below its ticket mask, so a known nonce with too few zero bits
        // stays silent too.
        if (g.zero_bits < ch.ticket_mask()) continue;
        // The nonce's top byte decides which chip sends the result, so the packet is lost if that
        // chip is dead, cut off or has its cores shut.
        ch.emit_result(g.input[43],
                       ckb_result(g.input.data() + 43, zero_bits_field(g.zero_bits), wc), true,
                       ch.result_delay_ms);
    }
}

void noise_ckb(Chain& ch) {
    uint8_t top;
    // Noise needs a stored work packet, whose byte 3 it echoes, and a chip able to send. The top
    // byte comes from that chip's own range, so that emit_result() finds the same chip again.
    if (ch.last_work.size() < 4 || !ch.random_top(top)) return;
    uint8_t nonce[5] = {top};
    for (int i = 1; i < 5; ++i) nonce[i] = static_cast<uint8_t>(ch.rng()());
    // The bytes are random but claim at least 32 zero bits, or the ticket mask if that is higher,
    // so the packet looks like a reportable result.
    ch.emit_result(
        top, ckb_result(nonce, zero_bits_field(std::max(32, ch.ticket_mask())), ch.last_work[3]),
        false, 0);
}

void take_work_vbk(Chain& ch, std::span<const uint8_t> p) {
    const uint8_t wc = p[4];
    const uint8_t* header = p.data() + 5;
    for (const VbkGolden& g : ch.goldens()->vbk) {
        // The first 60 bytes of the 64-byte header must match; the last four are the nonce, which
        // is taken from the stored header.
        if (std::memcmp(header, g.header.data(), 60) != 0) continue;
        if (g.zero_bits < ch.ticket_mask()) continue;
        const uint32_t nonce = be32(g.header.data() + 60);
        ch.emit_result(uint8_t(nonce >> 24), vbk_result(nonce, zero_bits_field(g.zero_bits), wc),
                       true, ch.result_delay_ms);
    }
}

void noise_vbk(Chain& ch) {
    uint8_t top;
    if (ch.last_work.size() < 5 || !ch.random_top(top)) return;
    const uint32_t nonce = uint32_t(top) << 24 | (ch.rng()() & 0xFFFFFF);
    ch.emit_result(
        top, vbk_result(nonce, zero_bits_field(std::max(32, ch.ticket_mask())), ch.last_work[4]),
        false, 0);
}

// Sends one cycle as several packets. They share the top byte and so the chip, and they share the
// due time, where queue() keeps the order they were made in. Only the first one counts, so a cycle
// is one result in the statistics.
void emit_cycle(Chain& ch, uint8_t wc, uint32_t header_word, std::span<const uint32_t> edges,
                bool golden, uint64_t delay) {
    bool first = true;
    for (auto& pkt : cycle_results(wc, header_word, edges)) {
        ch.emit_result(uint8_t(header_word >> 24), std::move(pkt), golden, delay, first);
        first = false;
    }
}

void take_work_grin29(Chain& ch, std::span<const uint8_t> p) {
    const uint8_t wc = p[4];
    const uint64_t start = be64(p.data() + 243);
    for (size_t i = 0; i < ch.goldens()->grin29.size(); ++i) {
        const Grin29Golden& g = ch.goldens()->grin29[i];
        // The chips search the lower half of the nonce; the upper half is the work's.
        if (std::memcmp(p.data() + 5, g.pre_pow.data(), 238) != 0 ||
            (g.nonce >> 32) != (start >> 32) || !ch.first_send(p.subspan(5, 242), i))
            continue;
        emit_cycle(ch, wc, uint32_t(g.nonce), g.edges, true, ch.result_delay_ms);
    }
}

void take_work_ae(Chain& ch, std::span<const uint8_t> p) {
    const uint8_t wc = p[4];
    const uint8_t* field = p.data() + 49;  // the header's 8-byte nonce field, as stored
    for (size_t k = 0; k < ch.goldens()->ae.size(); ++k) {
        const AeGolden& g = ch.goldens()->ae[k];
        const std::string text = base64_encode(g.header_hash);
        if (text.size() != 44 || std::memcmp(p.data() + 5, text.data(), 44) != 0) continue;
        // The upper nonce word the cycle belongs to leads the field, most significant byte
        // first (the pool's extranonce 1).
        uint8_t upper[4];
        for (int i = 0; i < 4; ++i) upper[i] = uint8_t(g.nonce >> (56 - 8 * i));
        if (std::memcmp(field, upper, 4) != 0 || !ch.first_send(p.subspan(5, 48), k)) continue;
        emit_cycle(ch, wc, uint32_t(g.nonce), g.edges, true, ch.result_delay_ms);
    }
}

void noise_cycle(Chain& ch) {
    uint8_t top;
    if (ch.last_work.size() < 5 || !ch.random_top(top)) return;
    // A made-up cycle keeps the outward form of a real one: 42 edges of 29 bits in ascending
    // order.
    std::vector<uint32_t> edges(42);
    for (auto& e : edges) e = ch.rng()() & 0x1FFFFFFF;
    std::sort(edges.begin(), edges.end());
    emit_cycle(ch, ch.last_work[4], uint32_t(top) << 24 | (ch.rng()() & 0xFFFFFF), edges, false, 0);
}

// Work of this type is matched against no stored solution; its results come only from
// noise_beam().
void take_work_beam(Chain&, std::span<const uint8_t>) {}

void noise_beam(Chain& ch) {
    uint8_t top;
    if (ch.last_work.size() < 5 || !ch.random_top(top)) return;
    uint8_t sol[104];
    for (auto& b : sol) b = static_cast<uint8_t>(ch.rng()());
    const uint64_t nonce = uint64_t(ch.rng()()) << 32 | ch.rng()();
    // Here the top byte only picks the sending chip; the nonce in the packet is drawn separately.
    ch.emit_result(top, beam_result(nonce, 0, ch.last_work[4], sol), false, 0);
}

// ckb: the last five bytes of the 16-byte nonce field, Eaglesong from the work's first
// block absorbed once.
class CkbWorkSearch : public WorkSearch {
public:
    explicit CkbWorkSearch(std::span<const uint8_t> p) : hash_(p.data() + 4), wc_(p[3]) {}
    int low_bits() const override { return 32; }
    int zero_bits(uint8_t top, uint64_t low) const override {
        const uint8_t nonce[5] = {top, uint8_t(low >> 24), uint8_t(low >> 16), uint8_t(low >> 8),
                                  uint8_t(low)};
        return hash_.zero_bits(nonce);
    }
    std::vector<uint8_t> result(uint8_t top, uint64_t low, int zeros) const override {
        const uint8_t nonce[5] = {top, uint8_t(low >> 24), uint8_t(low >> 16), uint8_t(low >> 8),
                                  uint8_t(low)};
        return ckb_result(nonce, zero_bits_field(zeros), wc_);
    }

private:
    CkbSearch hash_;
    uint8_t wc_;
};

// vbk: the header's last four bytes, most significant first, hashed with vBlake.
class VbkWorkSearch : public WorkSearch {
public:
    explicit VbkWorkSearch(std::span<const uint8_t> p) : wc_(p[4]) {
        std::memcpy(header_, p.data() + 5, 64);
    }
    int low_bits() const override { return 24; }
    int zero_bits(uint8_t top, uint64_t low) const override {
        uint8_t header[64], digest[24];
        std::memcpy(header, header_, 60);
        put_be32(header + 60, nonce(top, low));
        vblake(header, digest);
        return vblake_zero_bits(digest);
    }
    std::vector<uint8_t> result(uint8_t top, uint64_t low, int zeros) const override {
        return vbk_result(nonce(top, low), zero_bits_field(zeros), wc_);
    }

private:
    static uint32_t nonce(uint8_t top, uint64_t low) {
        return uint32_t(top) << 24 | uint32_t(low & 0xFFFFFF);
    }
    uint8_t header_[64];
    uint8_t wc_;
};

template <class S>
std::unique_ptr<WorkSearch> make_search(std::span<const uint8_t> packet) {
    return std::make_unique<S>(packet);
}

const ChipType kChipTypes[] = {
    {"beam", 0x1941, 1, 47, take_work_beam, noise_beam},
    {.algo = "grin29",
     .chip_id = 0x1941,
     .default_chips = 4,
     .work_len = 253,
     .take_work = take_work_grin29,
     .noise = noise_cycle,
     .known_answers_only = true},
    {.algo = "vbk",
     .chip_id = 0x1941,
     .default_chips = 4,
     .work_len = 71,
     .take_work = take_work_vbk,
     .noise = noise_vbk,
     .search = make_search<VbkWorkSearch>,
     .wc_at = 4,
     .hashes_per_mhz = 5e6,
     .cores = 5,
     .default_mhz = 350},
    {.algo = "ckb",
     .chip_id = 0x2040,
     .default_chips = 27,
     .work_len = 54,
     .take_work = take_work_ckb,
     .noise = noise_ckb,
     .search = make_search<CkbWorkSearch>,
     .wc_at = 3,
     .hashes_per_mhz = 2e7,
     .cores = 20,
     .default_mhz = 0},
    {.algo = "ae",
     .chip_id = 0x1941,
     .default_chips = 4,
     .work_len = 87,
     .take_work = take_work_ae,
     .noise = noise_cycle,
     .known_answers_only = true},
};

}  // namespace

// Only the low 16 bits select the rate. An unlisted value gives 0, at which resample() yields no
// bytes, so nothing gets through to a chip that has a rate.
uint32_t host_rate_for_register(uint32_t reg14) {
    switch (reg14 & 0xFFFF) {
        case 26:
            return 115200;
        case 6:
            return 460800;
        case 2:
            return 1041666;
        case 1:
            return 1562500;
        case 0:
            return 3125000;
        case 3:
            return 6250000;
        case 4:
            return 12500000;
        case 5:
            return 25000000;
        default:
            return 0;
    }
}

// The whole word must match. Any other value gives 0, and a chip with rate 0 hears no frame at all
// until power_reset() gives it its first rate back.
uint32_t chip_rate_for_register(uint32_t reg1c) {
    switch (reg1c) {
        case 0x27061:
            return 38400;
        case 0x7A61:
            return 115200;
        case 0x6661:
            return 460800;
        case 0x6261:
            return 1041666;
        case 0x6161:
            return 1562500;
        case 0x6061:
            return 3125000;
        default:
            return 0;
    }
}

uint32_t normalise_power_on_rate(uint32_t baud) {
    switch (baud) {
        case 115200:
        case 460800:
        case 1562500:
        case 3125000:
        case 6250000:
        case 12500000:
            return baud;
        case 921600:
        case 1041666:
            return 1041666;  // the host's "921600" setting runs at 1041666
        default:
            return 0;
    }
}

std::vector<uint8_t> resample(std::span<const uint8_t> bytes, uint32_t tx_rate, uint32_t rx_rate,
                              double phase) {
    // At equal rates the bytes pass unchanged. Otherwise the sender's waveform is sampled as a
    // listener at the other rate would do it, which gives wrong bytes and often a different number
    // of them.
    if (tx_rate == rx_rate) return {bytes.begin(), bytes.end()};
    std::vector<uint8_t> out;
    if (!tx_rate || !rx_rate || bytes.empty()) return out;
    const size_t bits = bytes.size() * 10;
    // The sender's line level at t sender bit times from the start: idle high, a low
    // start bit, eight data bits, a high stop bit.
    auto level = [&](double t) -> int {
        if (t < 0 || t >= double(bits)) return 1;
        const size_t bit = size_t(t), b = bit % 10;
        if (b == 0) return 0;
        if (b == 9) return 1;
        return (bytes[bit / 10] >> (b - 1)) & 1;
    };
    // Sending at 3125000 to a listener at 1562500 gives a ratio of 2. The bytes FF 00 with phase 0
    // then come out as the single byte F8: the start bit is found at 10, the samples at 13, 15 and
    // 17 are low, and from 19 on the line is high.
    const double ratio = double(tx_rate) / double(rx_rate);  // sender bits per listener bit
    // A quarter of the shorter bit time, so that the search for an edge cannot step over a bit.
    const double step = std::min(ratio, 1.0) / 4;            // edge search, in sender bits
    double t = std::clamp(phase, 0.0, 1.0);
    bool armed = false;  // the listener saw the line idle before the next start bit
    while (t < double(bits)) {
        const int l = level(t);
        if (l == 1) {
            armed = true;
            t += step;
            continue;
        }
        // A low level seen before any high one may be the middle of a byte, so it is not taken for
        // a start bit.
        if (!armed) {
            t += step;
            continue;
        }
        uint8_t v = 0;
        // Data bit k is read in its middle, 1.5 + k listener bits after the start edge, lowest bit
        // first. Samples past the last byte read the idle line as 1.
        for (int k = 0; k < 8; ++k) v = uint8_t(v | level(t + (1.5 + k) * ratio) << k);
        out.push_back(v);
        t += 9.5 * ratio;  // the middle of the stop bit
        // If the stop bit reads low the byte is still kept, but the line must go high before
        // another start bit counts.
        armed = level(t) == 1;
    }
    return out;
}

const ChipType* find_chip_type(const std::string& algo) {
    for (const ChipType& t : kChipTypes)
        if (algo == t.algo) return &t;
    return nullptr;
}

std::vector<uint8_t> ckb_result(const uint8_t nonce5[5], uint8_t zero_bits, uint8_t wc) {
    std::vector<uint8_t> p{0xAA,      0x55,      nonce5[0], nonce5[1],
                           nonce5[2], nonce5[3], nonce5[4], static_cast<uint8_t>(zero_bits & 0x7F),
                           wc,        0};
    // The top bits of the last byte differ by kind of packet: 0x80 for these results, 0x00 for
    // register replies and 0x40 for core replies.
    seal_crc5(p, 0x80);
    return p;
}

std::vector<uint8_t> vbk_result(uint32_t nonce, uint8_t zero_bits, uint8_t wc) {
    std::vector<uint8_t> p{0xAA, 0x55, 0x08, 0, 0, 0, 0, static_cast<uint8_t>(zero_bits & 0x7F),
                           wc,   0};
    put_be32(p.data() + 3, nonce);
    seal_crc5(p, 0x80);
    return p;
}

std::vector<std::vector<uint8_t>> cycle_results(uint8_t wc, uint32_t header_word,
                                                std::span<const uint32_t> edges) {
    std::vector<uint8_t> data(edges.size() * 4);
    for (size_t i = 0; i < edges.size(); ++i) put_be32(data.data() + 4 * i, edges[i]);
    // Three packets for a 42-edge cycle, so that the reassembly is exercised.
    constexpr size_t kChunk = 64;
    // 42 edges are 168 bytes and make three packets with 64, 64 and 40 bytes of edges. The minimum
    // of 1 means that an empty list still sends the header word.
    const size_t count = std::max<size_t>(1, (data.size() + kChunk - 1) / kChunk);
    std::vector<std::vector<uint8_t>> out;
    for (size_t k = 0; k < count; ++k) {
        const size_t off = k * kChunk, len = std::min(kChunk, data.size() - off);
        std::vector<uint8_t> p(250, 0);
        p[0] = 0xAA, p[1] = 0x55, p[3] = wc, p[4] = uint8_t(count), p[5] = uint8_t(k + 1);
        size_t at = 6;
        // Only the first packet carries the header word, so its edges start at byte 10 instead of
        // 6.
        if (k == 0) put_be32(p.data() + 6, header_word), at = 10;
        std::memcpy(p.data() + at, data.data() + off, len);
        const size_t L = at + len;
        // Byte 2 holds the offset of the CRC, and the CRC covers everything from byte 2 up to
        // there. For a 42-edge cycle the offsets are 74, 70 and 46; the rest of the 250 bytes
        // stays zero. emit_result() relies on this byte to find the CRC.
        p[2] = uint8_t(L);
        const uint16_t crc = crc16_ccitt(std::span(p).subspan(2, L - 2));
        p[L] = uint8_t(crc >> 8), p[L + 1] = uint8_t(crc);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<uint8_t> beam_result(uint64_t nonce, uint8_t extra, uint8_t wc,
                                 std::span<const uint8_t> solution104) {
    std::vector<uint8_t> p(119, 0);
    p[0] = 0xAA, p[1] = 0x55, p[2] = 0x75;
    put_be32(p.data() + 3, uint32_t(nonce >> 32));
    put_be32(p.data() + 7, uint32_t(nonce));
    p[11] = extra, p[12] = wc;
    // A shorter solution leaves zeros behind it and a longer one is cut at 104 bytes, so the CRC
    // always sits at byte 117, the 0x75 in byte 2.
    std::memcpy(p.data() + 13, solution104.data(), std::min<size_t>(104, solution104.size()));
    const uint16_t crc = crc16_ccitt(std::span(p).subspan(2, 115));
    p[117] = uint8_t(crc >> 8), p[118] = uint8_t(crc);
    return p;
}

// --- the chips ---------------------------------------------------------------------

double Chip::freq_mhz() const {
    // The clock is 25 MHz times the multiplier in bits 16-27, divided by both low nibbles.
    // 0x80E00042 gives 224 * 25 / 4 / 2 = 700 MHz. With bit 31 clear or a divider of zero the
    // clock counts as stopped, which also avoids dividing by zero.
    const uint32_t v = regs[0x0C];
    const uint32_t fb = (v >> 16) & 0xFFF, p1 = (v >> 4) & 0xF, p2 = v & 0xF;
    if (!(v & 0x80000000u) || !p1 || !p2) return 0;
    return double(fb) * 25 / p1 / p2;
}

// A core open in either register counts once. The two words can hold more than 20 set bits, so
// users of this count cap it at 20.
int Chip::open_cores() const { return std::popcount(regs[0x50] | regs[0x84]); }

int Chip::chip_temp() const { return remote_pinned ? temp_remote : int(std::lround(heat)); }

int Chip::board_temp(double ambient) const {
    // Unless pinned, the board sensor sits halfway between the air and the chip: 25 outside and 65
    // in the chip read 45.
    return local_pinned ? temp_local : int(std::lround(ambient + (heat - ambient) / 2));
}

// --- the chain ---------------------------------------------------------------------

Chain::Chain(const ChipType& type, int chips, uint32_t power_on_rate, const Goldens* goldens,
             uint32_t seed)
    : type_(type),
      chips_(static_cast<size_t>(chips)),
      power_on_rate_(power_on_rate),
      goldens_(goldens),
      rng_(seed) {
    // The shared empty set spares the work handlers a null check. A set passed in is kept only as
    // a pointer, so it must outlive the chain.
    static const Goldens kNone;
    if (!goldens_) goldens_ = &kNone;
    power_reset();
}

void Chain::power_reset() {
    for (Chip& c : chips_) {
        c.address = 0;
        c.addressed = false;
        c.rate = power_on_rate_;
        c.regs.fill(0);
        c.double_mode = 0;
        c.sensor_extended = false;
        c.sensor_select = 0;
        c.next_nonce = 0;
        c.due_us = -1;
    }
    buf_.clear();
    out_.clear();
    last_work.clear();
    search_.reset();
    line_free_us_ = 0;
    noise_owed_ = 0;
}

bool Chain::first_send(std::span<const uint8_t> key, size_t index) {
    if (!sent_answers) return true;
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (uint8_t b : key) h = (h ^ b) * 1099511628211ull;
    // A bound on the memory of a long run; forgetting lets an old answer go out once more.
    if (sent_answers->sent.size() >= 4096) sent_answers->sent.clear();
    return sent_answers->sent.insert({h, index}).second;
}

// The number of chips before the first dead one, since each chip passes the line on to the next.
// With chip 2 dead only chips 0 and 1 can be reached, and with chip 0 dead nothing can.
size_t Chain::reach() const {
    for (size_t i = 0; i < chips_.size(); ++i)
        if (chips_[i].dead) return i;
    return chips_.size();
}

int Chain::chips_addressed() const {
    return static_cast<int>(
        std::count_if(chips_.begin(), chips_.end(), [](const Chip& c) { return c.addressed; }));
}

uint32_t Chain::line_rate() const { return reach() > 0 ? chips_[0].rate : 0; }

int Chain::step() const {
    // The width of each chip's share of the top nonce byte: 64 chips get 4 values each. It never
    // falls below 1, because random_top() and search() divide by it.
    return std::max(1, 256 / std::max<int>(1, static_cast<int>(chips_.size())));
}

int Chain::owner(uint8_t top) const {
    int best = -1;
    // The chip with the highest address not above the byte owns it. With addresses 0, 64, 128 and
    // 192, byte 80 belongs to chip 1. On equal addresses the first chip wins, so before addressing
    // everything belongs to chip 0. Dead chips are included, and emit_result() drops what falls to
    // them.
    for (size_t i = 0; i < chips_.size(); ++i)
        if (chips_[i].address <= top && (best < 0 || chips_[i].address > chips_[best].address))
            best = int(i);
    return best;
}

double Chain::clock_mhz(const Chip& c) const {
    const double f = c.freq_mhz();
    return f > 0 ? f : type_.default_mhz;
}

double Chain::nonce_rate(const Chip& c) const {
    // A real chip finds a nonce every 2^mask hashes at its clock and open cores.
    const int mask = std::clamp(static_cast<int>(c.regs[0x14]), 0, 64);
    const int cores = std::max(1, type_.cores);
    const double hashes =
        clock_mhz(c) * type_.hashes_per_mhz * std::min(cores, c.open_cores()) / cores;
    return scale.factor * c.rate_factor * hashes / std::ldexp(1.0, mask);
}

bool Chain::cores_open() const {
    for (const Chip& c : chips_)
        if (c.regs[0x50] || c.regs[0x84]) return true;
    return false;
}

// The mask is set per chip, but the first chip that is not dead speaks for the whole chain.
int Chain::ticket_mask() const {
    for (const Chip& c : chips_)
        if (!c.dead) return static_cast<int>(c.regs[0x14]);
    return 0;
}

bool Chain::random_top(uint8_t& top) {
    std::vector<int> live;
    for (size_t i = 0; i < reach(); ++i)
        if (!chips_[i].dead && (chips_[i].regs[0x50] || chips_[i].regs[0x84]))
            live.push_back(int(i));
    if (live.empty()) return false;
    const Chip& c = chips_[live[rng_() % live.size()]];
    // Stays within the chosen chip's share, so that owner() leads back to it when the addresses
    // are at least one step apart.
    top = static_cast<uint8_t>(
        std::min<unsigned>(255u, c.address + unsigned(rng_() % unsigned(step()))));
    return true;
}

void Chain::queue(std::vector<uint8_t> bytes, uint32_t rate, double due_us, bool golden) {
    // Output that nobody reads piles up no further than a few thousand packets.
    if (out_.size() >= 4096) return;
    // Inserting behind equal due times keeps the packets of one cycle in order. A packet already
    // going out stays in front as long as time does not run backwards, because new ones are due no
    // earlier than now.
    auto at = std::upper_bound(out_.begin(), out_.end(), due_us,
                               [](double due, const PendingOutput& o) { return due < o.due_us; });
    out_.insert(at, PendingOutput{due_us, std::move(bytes), rate, golden});
}

bool Chain::spoil(bool reply) {
    // Packets of a kind that is not targeted leave the running sum alone. The errors are evenly
    // spaced rather than random: at 25 percent every fourth targeted packet is spoiled.
    if (crc_target != CrcTarget::both && (crc_target == CrcTarget::replies) != reply) return false;
    crc_acc_ += crc_error_percent;
    if (crc_acc_ < 100) return false;
    crc_acc_ -= 100;
    return true;
}

void Chain::emit_result(uint8_t top, std::vector<uint8_t> packet, bool golden, uint64_t delay_ms,
                        bool counts) {
    if (dead) return;
    const int i = owner(top);
    if (i < 0 || size_t(i) >= reach()) return;  // a dead chip on the way passes nothing up
    Chip& c = chips_[size_t(i)];
    if (c.dead || !(c.regs[0x50] || c.regs[0x84])) return;
    if (spoil(false)) {
        // Spoil the check value: CRC-5 in the last byte, CRC-16 after the meaningful part.
        size_t at = packet.size() - 1;
        // Cycle packets are 250 bytes with padding at the end, so their check value is found
        // through byte 2: an offset of 74 puts the low CRC byte at 75. Changing the last byte
        // would only touch padding.
        if (packet.size() == 250) at = size_t(packet[2]) + 1;
        packet[at] ^= 0x01;
    }
    // A spoiled result still counts as one the chip found, and so does one that a full queue then
    // drops.
    if (counts) {
        ++results;
        ++c.nonces;
        if (golden) ++golden_results;
    }
    queue(std::move(packet), c.rate, now_us_ + double(delay_ms) * 1000, golden);
}

void Chain::reply_reg(const Chip& c, uint8_t reg) {
    uint32_t value = c.regs[reg];
    if (reg == 0x00) {
        value = uint32_t(type_.chip_id) << 16;
    } else if (reg == 0x20) {
        // A silent sensor sends no reply at all, so the host has to time out.
        if (c.sensor == Chip::Sensor::silent) return;
        int t = c.sensor_select ? c.chip_temp() : c.board_temp(ambient);
        // The extended range shifts the reading by 64, so that 30 degrees read 94 and -10 read 54.
        // Without it anything below zero is sent as 0.
        if (c.sensor_extended) t += 64;
        // An invalid sensor reads -64 once the daemon takes the extended range off.
        if (c.sensor == Chip::Sensor::invalid) t = 0;
        value = (value & 0xFFFFFF00) | uint32_t(std::clamp(t, 0, 255));
    }
    std::vector<uint8_t> p{0xAA, 0x55, 0, 0, 0, 0, c.address, reg, 0x00, 0};
    put_be32(p.data() + 2, value);
    seal_crc5(p, 0x00);
    if (spoil(true)) p.back() ^= 0x01;
    queue(std::move(p), c.rate, now_us_, false);
}

void Chain::reply_core(const Chip& c, uint8_t reg, uint8_t core) {
    std::vector<uint8_t> p{0xAA, 0x55, 0x09, core, 0, 0, 0, 0, c.address, reg, 0};
    // Only core register 0x02 is modelled; the others read 0. One value per chip stands for all
    // its cores.
    put_be32(p.data() + 4, reg == 0x02 ? c.double_mode : 0);
    seal_crc5(p, 0x40);
    if (spoil(true)) p.back() ^= 0x01;
    queue(std::move(p), c.rate, now_us_, false);
}

void Chain::write_reg(Chip& c, uint8_t reg, uint32_t value) {
    switch (reg) {
        case 0x1C:
            // Takes effect at once: the chip hears later frames only at the new rate. Packets
            // already queued keep the rate they were queued with.
            c.rate = chip_rate_for_register(value);
            break;
        case 0x44:
            if (value == 1) {
                // A soft reset clears the hashing state; address and line rate stay.
                const uint32_t misc = c.regs[0x1C];
                c.regs.fill(0);
                // Put back so that the register still agrees with the line rate, which the reset
                // does not change. The early return keeps the 1 from being stored in 0x44.
                c.regs[0x1C] = misc;
                c.double_mode = 0;
                c.sensor_extended = false;
                return;
            }
            break;
        case 0x20: {
            const uint8_t op = uint8_t(value >> 16), sreg = uint8_t(value >> 8),
                          data = uint8_t(value);
            // The value is a command to the temperature sensor: 0x00990904 switches the extended
            // range on, and 0x00980100 selects the chip's own sensor over the board's.
            if (op == 0x99 && sreg == 0x09) c.sensor_extended = (data & 0x04) != 0;
            if (op == 0x98) c.sensor_select = sreg ? 1 : 0;
            break;
        }
        default:
            break;
    }
    c.regs[reg] = value;
}

void Chain::frame(std::span<const uint8_t> f, uint32_t rate) {
    const uint8_t cmd = f[2];
    const size_t reachable = reach();
    // A chip hears a frame when every chip before it passes it on and it runs at the
    // frame's rate.
    auto hears = [&](size_t i) { return i < reachable && chips_[i].rate == rate && rate != 0; };
    bool anyone = false;
    for (size_t i = 0; i < chips_.size(); ++i) anyone = anyone || hears(i);
    if (cmd == 0x20 || cmd == 0x30) {
        const size_t n = f.size();
        const uint16_t crc = crc16_ccitt(f.subspan(2, n - 4));
        if (crc != uint16_t(f[n - 2] << 8 | f[n - 1])) {
            ++bad_works;
            if (anyone) ++rejected_crc;
            return;
        }
        if (!anyone) return;
        ++works;
        last_work.assign(f.begin(), f.end());
        if (noise_last_us_ == 0) noise_last_us_ = now_us_;
        if (searching()) {
            // The chips drop the old work and search the new one from its start: a real chip's
            // first nonces of 32 bits lie anywhere in its range, so the search of a work
            // starts at a place of its own, which the work's content decides (the same work
            // again is the same search again, its nonces the same nonces).
            search_ = type_.search(f);
            const uint64_t start = work_content_hash(f, type_.wc_at);
            for (Chip& c : chips_) c.next_nonce = mix64(start ^ c.address);
            return;
        }
        type_.take_work(*this, f);
        return;
    }
    const uint8_t crc = f.back();
    if ((crc & 0xE0) || crc5_bits(f.subspan(2), (f.size() - 3) * 8) != crc) {
        ++bad_frames;
        if (anyone) ++rejected_crc;
        return;
    }
    if (!anyone) return;
    ++frames;
    const bool all = cmd & 0x10;
    const uint8_t addr = f[4];
    auto targets = [&](size_t i) { return hears(i) && (all || chips_[i].address == addr); };
    if (!all && cmd != 0x40) {
        bool owned = false;
        for (size_t i = 0; i < chips_.size(); ++i)
            owned = owned || (targets(i) && chips_[i].addressed);
        if (!owned) {
            ++rejected_address;
            return;
        }
    }
    switch (cmd) {
        case 0x40:
            // The first chip without an address takes it; the others see the frame only
            // after it, so a dead chip ends the addressing.
            for (size_t i = 0; i < chips_.size(); ++i)
                if (hears(i) && !chips_[i].addressed) {
                    chips_[i].address = addr;
                    chips_[i].addressed = true;
                    break;
                }
            break;
        case 0x53:
            for (size_t i = 0; i < chips_.size(); ++i)
                if (hears(i)) chips_[i].addressed = false;
            break;
        case 0x41:
        case 0x51:
            for (size_t i = 0; i < chips_.size(); ++i)
                if (targets(i)) write_reg(chips_[i], f[5], be32(f.data() + 6));
            break;
        case 0x42:
        case 0x52:
            for (size_t i = 0; i < chips_.size(); ++i)
                if (targets(i)) reply_reg(chips_[i], f[5]);
            break;
        case 0x44:
        case 0x54:
            for (size_t i = 0; i < chips_.size(); ++i)
                if (targets(i) && f[5] == 0x02) chips_[i].double_mode = be32(f.data() + 7);
            break;
        case 0x45:
        case 0x55:
            for (size_t i = 0; i < chips_.size(); ++i)
                if (targets(i)) reply_core(chips_[i], f[5], f[6]);
            break;
        default:
            break;
    }
}

void Chain::receive(std::span<const uint8_t> bytes, uint32_t host_rate, double now_us) {
    now_us_ = now_us;
    if (dead) return;
    // Chip 0 samples the line at its own rate: at another rate it hears garbage.
    const uint32_t chip_rate = line_rate();
    std::vector<uint8_t> heard;
    uint32_t rate = host_rate;
    if (chip_rate && chip_rate != host_rate) {
        // The random phase stands for the unknown moment at which the listener samples, so the
        // same bytes can turn into different garbage each time.
        heard = resample(bytes, host_rate, chip_rate, double(rng_() % 1000) / 1000.0);
        bytes = heard;
        // Garbage is no frame for anyone: the parser sees it, nobody acts on it.
        if (bytes.empty()) return;
    }
    // The start of a frame sent at the old rate must not be joined to bytes sent at the new one.
    if (rate != buf_rate_) {
        buf_.clear();
        buf_rate_ = rate;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    size_t pos = 0;
    while (pos < buf_.size()) {
        const size_t left = buf_.size() - pos;
        const uint8_t* b = buf_.data() + pos;
        if (b[0] != 0x55) {
            ++pos;
            continue;
        }
        // When too few bytes are there to decide, parsing stops and the rest waits in buf_ for the
        // next call. The same holds for the length checks below.
        if (left < 2) break;
        if (b[1] != 0xAA) {
            ++pos;
            continue;
        }
        if (left < 3) break;
        size_t len;
        if (b[2] == 0x20 || b[2] == 0x30) {
            // Work packets carry no length byte, so the chip type supplies the length.
            len = type_.work_len;
        } else {
            if (left < 4) break;
            const uint8_t want = command_length(b[2]);
            if (!want || b[3] != want) {
                ++bad_frames;
                if (chip_rate == rate && reach() > 0) ++rejected_length;
                ++pos;
                continue;
            }
            len = size_t(want) + 2;
        }
        if (left < len) break;
        const uint64_t before = bad_frames + bad_works;
        // The frame points straight into buf_, so nothing called from here may change that buffer.
        frame(std::span<const uint8_t>(b, len), rate);
        // A frame that failed its check may have been noise: look for the next preamble
        // inside it rather than skipping it whole.
        pos += (bad_frames + bad_works != before) ? 1 : len;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
}

double Chain::draw_gap_us(double rate) {
    std::exponential_distribution<double> gap(rate);
    return gap(rng_) * 1e6;
}

void Chain::search_one(Chip& c) {
    // The chip's share of the nonce space: top byte from its address up to the next
    // chip's. A nonce below the test ticket is not reported; the chip goes on.
    const int low = search_->low_bits();
    const uint64_t span = uint64_t(step()) << low;
    const uint64_t low_mask = (uint64_t(1) << low) - 1;
    for (;;) {
        const uint64_t n = c.next_nonce++ % span;
        const uint8_t top = uint8_t(std::min<uint64_t>(255, c.address + (n >> low)));
        ++c.searched;
        const int zeros = search_->zero_bits(top, n & low_mask);
        if (zeros < scale.test_ticket) continue;
        emit_result(top, search_->result(top, n & low_mask, zeros), false, 0);
        return;
    }
}

void Chain::search() {
    if (!search_ || scale.factor <= 0) return;
    // The board runs the chips on every register access; a millisecond is fine enough for
    // nonces a few per second per chip, and spares the look at every chip each time.
    if (now_us_ - search_last_us_ < 1000) return;
    search_last_us_ = now_us_;
    const size_t reachable = reach();
    // A bound on the nonces one call may find, so that a host that stops reading for a
    // while does not stall the board when it comes back.
    int budget = 16;
    for (size_t i = 0; i < reachable; ++i) {
        Chip& c = chips_[i];
        const double rate = c.dead || !c.open_cores() ? 0 : nonce_rate(c);
        if (rate <= 0) {
            c.due_us = -1;
            continue;
        }
        // Gaps are exponential, so a chip whose rate changed (its clock, its ticket mask)
        // may draw its next nonce afresh; one that starts draws its first gap from now,
        // with no burst. A backlog of more than a quarter second is dropped.
        if (c.due_us < 0 || rate != c.due_rate || now_us_ - c.due_us > 250e3) {
            c.due_us = now_us_ + draw_gap_us(rate);
            c.due_rate = rate;
        }
        while (c.due_us <= now_us_ && budget > 0) {
            --budget;
            search_one(c);
            c.due_us += draw_gap_us(rate);
        }
    }
}

void Chain::heat(double seconds, double ambient_c, double airflow, double volts, bool power) {
    ambient = ambient_c;
    // Each chip: heat from its clock and voltage (some leakage even with the cores shut),
    // carried away by the air; a first-order lag of a few seconds towards the balance.
    const double k = 1 - std::exp(-std::max(0.0, seconds) / std::max(0.01, thermal_tau_s));
    for (Chip& c : chips_) {
        double load = 0;
        if (power && !c.dead) {
            // A stopped clock counts as 0.2 of the 700 MHz reference.
            const double clock = c.freq_mhz() > 0 ? c.freq_mhz() / 700.0 : 0.2;
            load = (0.15 + 0.85 * clock * std::min(20, c.open_cores()) / 20.0) * volts * volts;
        }
        // At 700 MHz, 20 open cores and 1 V the load is 1, which is 40 degrees above the air at
        // full airflow and 400 with none; the target is then held at 150.
        const double rise = load * 40.0 / (0.1 + 0.9 * std::clamp(airflow, 0.0, 1.0));
        const double target = std::min(ambient_c + rise, 150.0);
        c.heat += (target - c.heat) * k;
    }
}

void Chain::deliver(double now_us, uint32_t host_rate, std::deque<uint8_t>& sink, size_t sink_cap) {
    now_us_ = now_us;
    if (noise_rate > 0 && !last_work.empty() && !dead) {
        noise_owed_ += (now_us - noise_last_us_) * noise_rate / 1e6;
        noise_owed_ = std::min(noise_owed_, 100.0);
        while (noise_owed_ >= 1) {
            type_.noise(*this);
            noise_owed_ -= 1;
        }
    }
    noise_last_us_ = now_us;
    if (!dead) search();
    // The line back to the host carries one packet after the other at the chips' rate.
    while (!out_.empty()) {
        PendingOutput& o = out_.front();
        if (o.start_us < 0) {
            if (o.due_us > now_us) break;
            o.start_us = std::max(o.due_us, line_free_us_);
            if (o.start_us > now_us) break;
            const double duration = byte_time_us(o.rate) * double(o.bytes.size());
            if (o.rate != host_rate) {
                o.bytes = resample(o.bytes, o.rate, host_rate, double(rng_() % 1000) / 1000.0);
            }
            o.byte_us = o.bytes.empty() ? 0 : duration / double(o.bytes.size());
            line_free_us_ = o.start_us + duration;
        }
        while (o.sent < o.bytes.size() && o.start_us + o.byte_us * double(o.sent + 1) <= now_us) {
            // The receive buffer is full: the byte is lost, as the logic would lose it.
            if (sink.size() < sink_cap)
                sink.push_back(o.bytes[o.sent]);
            else
                ++dropped;
            ++o.sent;
        }
        if (o.sent < o.bytes.size()) break;
        out_.pop_front();
    }
}

}  // namespace basalt::sim
