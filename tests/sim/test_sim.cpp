// The simulated board seen from outside: raw register requests on fpga.sock and control
// lines on control.sock, as the daemon and the end-to-end tests use them.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "sim/chain.h"
#include "sim/eaglesong.h"
#include "sim/simulator.h"
#include "sim/vblake.h"
#include "sim/wire.h"
#include "tests/e2e/process.h"
#include "tests/emulator.h"
#include "tests/sim/sim_client.h"

using namespace basalt::sim;
using simtest::Control;
using simtest::Fpga;
using Bytes = std::vector<uint8_t>;

namespace {

// Despite its name this is the deleter; the owning pointer is Json below. It drops the one
// reference that a jansson load or parse call hands to its caller. Pointers got from
// json_object_get or json_array_get are borrowed, so they are good only while the Json they came
// from lives.
struct JsonPtr {
    void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonPtr>;

// Gives a null Json when the file is missing or malformed, without saying why, as no error struct
// is passed. Looking up a key in null gives null again and looping over it runs zero times, so a
// test that loops over a file needs a check that it really loaded or that entries were counted.
Json load_json(const std::string& path) { return Json(json_load_file(path.c_str(), 0, nullptr)); }
Json parse_json(const std::string& text) { return Json(json_loads(text.c_str(), 0, nullptr)); }

Bytes hex(const std::string& h) {
    std::string raw;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. A bad string marks the test failed and the caller
    // goes on with whatever was decoded.
    EXPECT_TRUE(hex_decode(h, raw)) << h;
    return Bytes(raw.begin(), raw.end());
}

std::string vectors_dir() { return BASALT_TEST_VECTORS_DIR; }

// A command frame: preamble, command, length, body, CRC-5 byte.
Bytes frame(uint8_t cmd, Bytes body) {
    // The length byte counts the frame without its two preamble bytes: command, the length byte
    // itself, body and CRC. A body of two bytes gives 2 + 3 = 5, as in 55 AA 53 05 00 00 03.
    Bytes f{0x55, 0xAA, cmd, uint8_t(body.size() + 3)};
    f.insert(f.end(), body.begin(), body.end());
    // The CRC covers the command, the length and the body, in bits. It has to be worked out before
    // it is appended: for a two-byte body f holds six bytes at this point, so (6 - 2) * 8 = 32
    // bits.
    f.push_back(crc5_bits(std::span(f).subspan(2), (f.size() - 2) * 8));
    return f;
}
// The value goes out most significant byte first. Command 0x51 reaches all chips and carries 0 in
// the place of the address; write_chip() uses 0x41 and a real address in the same layout.
Bytes write_all_chips(uint8_t reg, uint32_t v) {
    return frame(0x51, {0, reg, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
Bytes write_chip(uint8_t addr, uint8_t reg, uint32_t v) {
    return frame(0x41,
                 {addr, reg, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
Bytes read_all_chips(uint8_t reg) { return frame(0x52, {0, reg}); }
Bytes read_chip(uint8_t addr, uint8_t reg) { return frame(0x42, {addr, reg}); }

// Work packet: preamble, command, body, CRC-16 over everything after the preamble.
Bytes work_packet(Bytes body, uint8_t cmd = 0x20) {
    // Unlike frame() a work packet has no length byte. The first body bytes differ from one chip
    // type to the next, so the tests build the body themselves.
    Bytes p{0x55, 0xAA, cmd};
    p.insert(p.end(), body.begin(), body.end());
    // Taken before the two CRC bytes are appended, and from offset 2 on, so the command byte is
    // covered and the preamble is not. The CRC then goes out high byte first.
    const uint16_t crc = crc16_ccitt(std::span(p).subspan(2));
    p.push_back(uint8_t(crc >> 8));
    p.push_back(uint8_t(crc));
    return p;
}

// Voltage controller request: 55 AA L cmd data sum16 (the flash commands leave the
// address byte out of the sum).
Bytes pic_request(uint8_t cmd, Bytes data) {
    // The length counts itself, the command, the data and the two sum bytes. Command 0x15 with one
    // data byte has length 5 and sum 05 + 15 + 01 = 0x1B, which gives 55 AA 05 15 01 00 1B.
    Bytes f{0x55, 0xAA, uint8_t(data.size() + 4), cmd};
    f.insert(f.end(), data.begin(), data.end());
    uint16_t s = sum16(std::span(f).subspan(2));
    // For 0x34 with data 10 02 the full sum is 06 + 34 + 10 + 02 = 0x4C, and without the leading
    // 0x10 it is 0x3C. The check for empty data guards data[0]. With a first byte of 0, as in the
    // flash test data request, both sums are the same.
    if ((cmd == 0x33 || cmd == 0x34) && !data.empty()) s = uint16_t(s - data[0]);
    f.push_back(uint8_t(s >> 8));
    f.push_back(uint8_t(s));
    return f;
}

bool crc5_reply_ok(const Bytes& p) {
    // The last byte of a reply shares its bits: the top three are data, bit 7 being the nonce
    // mark, and the low five are the CRC. The two header bytes are left out and the CRC bits are
    // cleared. A 10-byte reply is then checked over 7 * 8 + 3 = 59 bits.
    Bytes in(p.begin() + 2, p.end());
    in.back() &= 0xE0;
    return crc5_bits(in, (p.size() - 3) * 8 + 3) == (p.back() & 0x1F);
}

// Polls a condition every 5 ms until it holds or the time is up. Only the sleeps are counted, so a
// slow predicate makes the wait longer than ms. Some tests pass a predicate that collects bytes
// and returns false each time, to listen for a fixed span.
template <class Pred>
bool eventually(Pred pred, int ms = 2000) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more look after the last sleep, so that a change during those 5 ms still counts.
    return pred();
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the six X characters in place. Only the
        // directory is made here; each test calls start() itself once it has chosen its options.
        char tmpl[] = "/tmp/basalt-sim-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Stopped before the directory is removed, because its sockets and files are in there.
        // This also runs after tests that stopped the simulator themselves or did not start it,
        // and while fpga_ is still connected.
        sim_.stop();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Takes the options by value and puts the test's own directory in them, so a caller may reuse
    // its SimOptions for a second run. Starting again also replaces fpga_, which closes the
    // connection to the earlier run. The ASSERTs leave this helper only, not the test that called
    // it.
    void start(SimOptions o = {}) {
        o.dir = dir_;
        ASSERT_TRUE(sim_.start(o));
        fpga_ = std::make_unique<Fpga>(sim_.fpga_socket_path());
        ASSERT_TRUE(fpga_->ok());
    }
    // Sends the request and leaves the answer unread. A test that cares for the answer fetches it
    // with i2c_receive().
    void pic(int chain, uint8_t cmd, Bytes data = {}) {
        fpga_->i2c_send(chain, pic_request(cmd, data));
    }
    // Chain 0 powered at the power-on rate, as power_on_hal leaves it.
    void power_chain0() {
        // The order is that of a real power-up: hold chain 0 in reset (bit 0), switch its
        // converter on, let go of reset, then set the host's line rate. Value 26 is 115200, the
        // rate chips start at unless power_on_baud says otherwise.
        fpga_->write(simtest::kReset, 1);
        pic(0, 0x15, {1});
        fpga_->write(simtest::kReset, 0);
        fpga_->write(simtest::kBaud, 26);
        ASSERT_TRUE(sim_.state().chains[0].powered);
    }
    // Addresses along the chain, then cores and ticket mask as the ckb set-up leaves them.
    void set_up_chips(int chips, int step) {
        // After the 0x53 frame each 0x40 frame gives one address to the next chip along the chain.
        // With 27 chips and step 9 the addresses are 0, 9, ... 234; with 4 and 64 they are 0, 64,
        // 128, 192. The last one must fit in a byte. The whole burst of 28 frames is 196 bytes,
        // which fits in the 255 bytes of transmit space.
        Bytes all = frame(0x53, {0, 0});
        for (int i = 0; i < chips; ++i) {
            Bytes f = frame(0x40, {uint8_t(i * step), 0});
            all.insert(all.end(), f.begin(), f.end());
        }
        fpga_->uart_send(all);
        // 0xFFFFF has 20 bits set, which opens the whole set of cores; a test that wants fewer
        // writes register 0x50 again afterwards. The clock register 0x0C is left alone here, so
        // tests that need running clocks set it themselves.
        fpga_->uart_send(write_all_chips(0x50, 0xFFFFF));
        fpga_->uart_send(write_all_chips(0x14, 32));
    }
    // Waits for `count` packets of `size` bytes; a test that expects none waits briefly
    // (the results are due 20 ms after their work).
    std::vector<Bytes> replies(size_t size, size_t count) {
        // Returns as soon as enough bytes are in, so a passing test does not sit out the limit.
        // When fewer come it waits the whole time and returns what there is. One read may bring in
        // more than was asked for, so the result can hold more than count packets.
        Bytes got;
        eventually(
            [&] {
                Bytes more = fpga_->uart_receive();
                got.insert(got.end(), more.begin(), more.end());
                return got.size() >= size * count;
            },
            count == 1 ? 300 : 2000);
        // Packets are cut by position alone, with no search for a header, so one stray byte at the
        // front would shift all that follow. An incomplete packet at the end is thrown away with
        // got.
        std::vector<Bytes> out;
        for (size_t i = 0; i + size <= got.size(); i += size)
            out.emplace_back(got.begin() + i, got.begin() + i + size);
        return out;
    }

    // Takes the full 300 ms when it succeeds. Anything shorter than one packet counts as nothing,
    // while a whole packet with a bad CRC does not, as replies() checks no contents.
    bool nothing(size_t size) { return replies(size, 1).empty(); }
    // The simulator knows this one answer only (a --vectors file with --vectors-only).
    void only_vector(SimOptions& o, json_t* vector) {
        // The "O" in the format adds a reference, so file holds one of its own and the caller's
        // borrowed pointer stays good when file is freed. Call this before start(), which reads
        // the options.
        Json file(json_pack("{s:s, s:[O]}", "source", "test", "vectors", vector));
        const std::string path = dir_ + "/one.json";
        ASSERT_EQ(json_dump_file(file.get(), path.c_str(), 0), 0);
        o.vectors_only = true;
        o.vector_files = {path};
    }

    std::string dir_;
    Simulator sim_;
    // Declared after sim_, so it is destroyed first and the client closes before the simulator
    // object goes.
    std::unique_ptr<Fpga> fpga_;
};

}  // namespace

TEST(SimWire, ChecksumsMatchTheKnownAnswerVectors) {
    Json root = load_json(vectors_dir() + "/crc.json");
    ASSERT_TRUE(root);
    int checked = 0;
    json_t* v;
    size_t i;
    json_array_foreach(json_object_get(root.get(), "vectors"), i, v) {
        const std::string kind = json_string_value(json_object_get(v, "kind"));
        // The expected CRC is kept as hexadecimal text, so base 16 is given here. The bit count
        // further down is a plain JSON integer.
        const uint32_t want =
            uint32_t(std::strtoul(json_string_value(json_object_get(v, "crc")), nullptr, 16));
        if (kind == "crc16") {
            // Each crc16 vector names its own start value. The packet helpers above rely on the
            // function's default instead.
            const auto init =
                uint16_t(std::strtoul(json_string_value(json_object_get(v, "init")), nullptr, 16));
            EXPECT_EQ(crc16_ccitt(hex(json_string_value(json_object_get(v, "input_hex"))), init),
                      want);
        } else {
            // Some CRC-5 vectors give the covered bytes apart from the full frame. Where that
            // field is missing the whole input is what is covered.
            const char* input = json_string_value(json_object_get(v, "crc_input_hex"));
            if (!input) input = json_string_value(json_object_get(v, "input_hex"));
            EXPECT_EQ(
                crc5_bits(hex(input), size_t(json_integer_value(json_object_get(v, "bit_count")))),
                want)
                << json_string_value(json_object_get(v, "name"));
        }
        ++checked;
    }
    // Guards against a pass with nothing tested: a file without a "vectors" list would run the
    // loop zero times.
    EXPECT_GT(checked, 5);
    EXPECT_EQ(crc5_bits({}, 0), 0x1F);
    // The frames the chips are sent, as the daemon builds them.
    EXPECT_EQ(frame(0x53, {0, 0}), hex("55aa5305000003"));
    EXPECT_EQ(read_all_chips(0x00), hex("55aa520500000a"));
    // The two literals join into one string, so the frame ends in 78 02. Its length byte is 09:
    // six body bytes and three more.
    EXPECT_EQ(write_chip(0x00, 0x18, 0x12345678), hex("55aa41090018123456780"
                                                      "2"));
}

TEST_F(SimTest, HandshakeVersionPlugBitsAndFiles) {
    SimOptions o;
    o.chains = 3;
    start(o);
    // Bit 31 starts the handshake and reads back as set while it is under way. The loop allows
    // fewer than ten busy polls, and the check after it wants at least one, so a handshake that
    // ends at once fails as well.
    fpga_->write(simtest::kHandshake, 0x80008000);
    int busy = 0;
    while (fpga_->read(simtest::kHandshake) & 0x80000000u) ASSERT_LT(++busy, 10);
    EXPECT_GE(busy, 1);
    // One bit for each plugged chain from bit 0 up: three chains give binary 111.
    EXPECT_EQ(fpga_->read(simtest::kPlug), 0x7u);
    // Bits 29 (bypass) and 31 (hardware type) keep what is written; the version stays.
    EXPECT_EQ(fpga_->read(simtest::kVersion), 0x0106u);
    // 0xA0000000 is bits 31 and 29 alone. They are kept while the low bits still read 0x0106,
    // although zeros were written there.
    fpga_->write(simtest::kVersion, 0xA0000000u);
    EXPECT_EQ(fpga_->read(simtest::kVersion), 0xA0000106u);

    Json conf = load_json(sim_.config_dir() + "/hal_conf.json");
    ASSERT_TRUE(conf);
    EXPECT_EQ(json_array_size(json_object_get(conf.get(), "chain")), 3u);
    EXPECT_EQ(json_array_size(json_object_get(conf.get(), "fan")), 2u);
    EXPECT_EQ(json_integer_value(json_object_get(conf.get(), "red")), Simulator::kLedRed);
    struct stat st;
    for (int line : {Simulator::kLedRed, Simulator::kLedGreen, Simulator::kKeyReset,
                     Simulator::kKeyIpReport, Simulator::kFanPower0, Simulator::kFanPower1})
        EXPECT_EQ(stat((sim_.gpio_root() + "/gpio" + std::to_string(line) + "/value").c_str(), &st),
                  0)
            << line;
    EXPECT_EQ(stat((sim_.gpio_root() + "/export").c_str(), &st), 0);
    EXPECT_EQ(stat(sim_.lcd_path().c_str(), &st), 0);

    std::ifstream env(sim_.env_path());
    std::stringstream text;
    text << env.rdbuf();
    // Only the start of each value is checked, which is enough to show that it points into this
    // run's directory. The service's file below is compared whole, order of lines included.
    for (const char* var : {"BASALT_FPGA_DEV", "BASALT_GPIO_ROOT", "BASALT_LCD_DEV",
                            "BASALT_PIC_APP", "HAL_CONFIG_PATH"})
        EXPECT_NE(text.str().find(std::string("export ") + var + "='" + dir_), std::string::npos)
            << var;
    // systemd ignores every export line: the service's file has plain KEY=value lines.
    std::ifstream unit(sim_.unit_env_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(unit, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "BASALT_FPGA_DEV=" + dir_ + "/fpga.sock",
                         "BASALT_GPIO_ROOT=" + dir_ + "/gpio",
                         "BASALT_LCD_DEV=" + dir_ + "/lcd",
                         "BASALT_PIC_APP=" + dir_ + "/pic16f1704_app.txt",
                         "HAL_CONFIG_PATH=" + dir_ + "/config",
                     }));
}

TEST_F(SimTest, K5BoardUsesTheUpperPlugBitsAndItsOwnMap) {
    SimOptions o;
    o.chains = 2;
    o.k5 = true;
    start(o);
    // Two chains set bits 24 and 25, where the normal board would show 0x3.
    EXPECT_EQ(fpga_->read(simtest::kPlug), 0x03000000u);
    // Logical register 17 sits at word 32 in both maps; channel 10's receive count
    // (logical 72) exists only on k5 boards, at word 129.
    fpga_->write(simtest::kHandshake, 0x80008000);
    EXPECT_TRUE(eventually([&] { return !(fpga_->read(simtest::kHandshake) & 0x80000000u); }));
    // This shows that word 129 is mapped and reads as an empty receive count, as no chip has been
    // asked for anything.
    EXPECT_EQ(fpga_->read(129), 0u);
}

TEST_F(SimTest, VoltageControllerAnswersWithTheSpecifiedFrames) {
    start();
    struct Case {
        const char* name;
        uint8_t cmd;
        Bytes data;
        Bytes reply;
    };
    // The order matters: the voltage code is set before it is read, and the flash word is written
    // before it is read back. Where a reply starts with a length, that byte counts the whole
    // reply. The heartbeat has 6 bytes and ends in 06 + 16 + 01 = 0x001D.
    const Case cases[] = {
        {"heartbeat", 0x16, {}, hex("06160100001d")},
        {"frequency", 0x25, {}, hex("062502bc00e9")},
        {"flash test data", 0x34, {0x00, 0x06}, hex("0b3401bc0234036300")},
        {"reset", 0x07, {}, hex("0701")},
        {"jump to application", 0x06, {}, hex("0601")},
        {"set voltage code", 0x10, {0xE8}, hex("1001")},
        {"voltage code", 0x18, {}, hex("0518e80105")},
        {"flash write", 0x33, {0x10, 0x02, 0xAB, 0xCD}, hex("0533010039")},
        {"flash read back", 0x34, {0x10, 0x02}, hex("073401abcd")},
    };
    for (const Case& c : cases) {
        Bytes req = pic_request(c.cmd, c.data);
        fpga_->i2c_send(2, req);
        // The table leaves the two sum bytes off for command 0x34 alone, so two more bytes are
        // fetched and the sum is added to the expected reply below. Chain 2's converter is not
        // switched on in this test; its controller answers all the same.
        Bytes got = fpga_->i2c_receive(2, c.reply.size() + (c.cmd == 0x34 ? 2 : 0));
        Bytes want = c.reply;
        if (c.cmd == 0x34) {
            // A data reply ends with the 16-bit sum of everything before it.
            const uint16_t s = sum16(want);
            want.push_back(uint8_t(s >> 8));
            want.push_back(uint8_t(s));
        }
        EXPECT_EQ(got, want) << c.name;
    }
    // 06 + 34 + 00 + 06 = 0x40.
    EXPECT_EQ(pic_request(0x34, {0x00, 0x06}), hex("55aa0634000600"
                                                   "40"));
    EXPECT_EQ(pic_request(0x15, {1}), hex("55aa051501001b"));

    // Regulators: select all pages, set 820 mV, read back (low byte first).
    for (uint8_t domain : {0x50, 0x51, 0x54}) {
        // The first data byte is the regulator's bus address shifted left by one, with bit 0 set
        // for a read: 0x50 is written as 0xA0 and read as 0xA1. Each answer is fetched before the
        // next request is sent.
        pic(1, 0x32, {uint8_t(domain * 2), 0x00, 0xFF});
        EXPECT_EQ(fpga_->i2c_receive(1, 3), hex("053201"));
        pic(1, 0x32, {uint8_t(domain * 2), 0x21, 0x34, 0x03});
        EXPECT_EQ(fpga_->i2c_receive(1, 3), hex("053201"));
        // The last byte asks for two bytes of data. They come back after 05 32 01 as 34 03, which
        // is 0x0334 = 820.
        pic(1, 0x32, {uint8_t(domain * 2 + 1), 0x21, 0x02});
        EXPECT_EQ(fpga_->i2c_receive(1, 5), hex("0532013403"));
    }
    EXPECT_EQ(sim_.state().chains[1].voltages_mv, (std::array<int, 3>{820, 820, 820}));
}

TEST_F(SimTest, VoltageControllerIgnoresBadRequestsAndCanFallSilent) {
    start();
    Bytes bad = pic_request(0x16, {});
    // Spoils the low byte of the sum and leaves the rest of the frame good, so the checksum is the
    // one reason to refuse it.
    bad.back() ^= 1;
    fpga_->i2c_send(0, bad);
    EXPECT_NE(fpga_->i2c_receive(0, 2)[1], 0x16)
        << "a request with a bad checksum gets no heartbeat";
    // Garbage before a good frame is skipped.
    fpga_->i2c_send(0, {0x00, 0x55, 0x13, 0xAA});
    // The garbage holds a false start, 55 followed by 13, and ends in a lone AA right before the
    // real 55 AA. The controller must find the frame's own start in AA 55 AA.
    pic(0, 0x16);
    EXPECT_EQ(fpga_->i2c_receive(0, 3), hex("061601"));

    EXPECT_EQ(sim_.control("pic 0 silent"), "ok");
    pic(0, 0x15, {1});
    // A silent controller reads as FF. The next check shows that the request had no effect either:
    // the converter stays off until the controller is back and is asked again.
    EXPECT_EQ(fpga_->i2c_receive(0, 2), hex("ffff"));
    EXPECT_FALSE(sim_.state().chains[0].dc_dc_on);
    EXPECT_EQ(sim_.control("pic 0 ok"), "ok");
    pic(0, 0x15, {1});
    EXPECT_EQ(fpga_->i2c_receive(0, 2), hex("1501"));

    // A stuck master never shows ready.
    EXPECT_EQ(sim_.control("i2c stuck"), "ok");
    // Read straight from the register: i2c_send() loops until the ready bit is set and would not
    // return from a stuck master.
    EXPECT_FALSE(fpga_->read(simtest::kI2c) & 0x80000000u);
}

TEST_F(SimTest, ChipsAnswerOnlyWhilePoweredAndOutOfReset) {
    start();
    // The host's rate is set first, so that a wrong rate cannot be the cause of the silence that
    // follows.
    fpga_->write(simtest::kBaud, 26);
    fpga_->uart_send(read_all_chips(0x00));
    EXPECT_EQ(fpga_->uart_waiting(), 0u) << "unpowered";
    pic(0, 0x15, {1});
    // Power is on by now and reset is pulled again, so this step tests reset alone.
    fpga_->write(simtest::kReset, 1);
    fpga_->uart_send(read_all_chips(0x00));
    EXPECT_EQ(fpga_->uart_waiting(), 0u) << "held in reset";
    fpga_->write(simtest::kReset, 0);
    EXPECT_TRUE(sim_.state().chains[0].powered);
    fpga_->uart_send(read_all_chips(0x00));
    // No addresses have been given out at this point. A read of all chips is answered by every
    // chip even so.
    EXPECT_EQ(replies(10, 27).size(), 27u);
}

TEST_F(SimTest, RegisterReadsCarryTheChipIdentifierAndAValidCrc5) {
    start();
    power_chain0();
    set_up_chips(27, 9);
    EXPECT_EQ(sim_.state().chains[0].chips_addressed, 27);
    fpga_->uart_send(read_all_chips(0x00));
    const auto all = replies(10, 27);
    ASSERT_EQ(all.size(), 27u);
    // A register reply is AA 55, four bytes of value, the chip's address, the register, one more
    // byte and then the CRC byte. The replies come in chain order, so reply i carries address 9 *
    // i.
    for (size_t i = 0; i < all.size(); ++i) {
        const Bytes& r = all[i];
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), hex("aa552040"));
        EXPECT_EQ(r[6], i * 9) << "addresses along the chain";
        EXPECT_EQ(r[7], 0x00);
        EXPECT_EQ(r[9] & 0x80, 0) << "register replies have bit 7 clear";
        EXPECT_TRUE(crc5_reply_ok(r));
    }
    // One chip by address; a frame with a bad CRC is ignored.
    fpga_->uart_send(write_chip(18, 0x14, 0x30));
    fpga_->uart_send(read_chip(18, 0x14));
    const auto one = replies(10, 1);
    ASSERT_EQ(one.size(), 1u);
    // The written value 0x30 sits in the lowest byte of the four value bytes. Address 18 is the
    // third chip, as 2 * 9 = 18.
    EXPECT_EQ(one[0][5], 0x30);
    EXPECT_EQ(one[0][6], 18);
    Bytes bad = read_chip(18, 0x14);
    bad.back() ^= 1;
    fpga_->uart_send(bad);
    EXPECT_TRUE(nothing(10));
}

TEST_F(SimTest, ChipsUnderstandOnlyTheirOwnLineRate) {
    SimOptions o;
    // The chips start at 460800 while power_chain0() puts the host at 115200, so the first request
    // cannot be understood.
    o.power_on_baud = 460800;
    start(o);
    power_chain0();  // host at 115200
    fpga_->uart_send(read_all_chips(0x00));
    EXPECT_TRUE(nothing(10));
    fpga_->write(simtest::kBaud, 6);
    fpga_->uart_send(read_all_chips(0x00));
    EXPECT_EQ(replies(10, 27).size(), 27u);
    // Chips to 3125000, then the host: they answer only once both sides agree.
    fpga_->uart_send(write_all_chips(0x1C, 0x6061));
    // The chips have moved to 3125000 and the host still talks at 460800. Writing 0 to the host's
    // rate register brings both to the same rate.
    fpga_->uart_send(read_all_chips(0x00));
    EXPECT_TRUE(nothing(10));
    fpga_->write(simtest::kBaud, 0);
    fpga_->uart_send(read_all_chips(0x00));
    EXPECT_EQ(replies(10, 27).size(), 27u);
    EXPECT_EQ(sim_.state().chains[0].baud, 3125000u);
    // Power off and on: back at the power-on rate, without addresses.
    pic(0, 0x15, {0});
    pic(0, 0x15, {1});
    EXPECT_EQ(sim_.state().chains[0].baud, 460800u);
}

// The daemon sends the chips their new rate and changes the host's 10 ms later; a loaded
// machine may let the simulator see both writes at once. The chips still hear their rate.
TEST_F(SimTest, BytesQueuedBeforeTheHostChangesItsRateGoAtTheOldRate) {
    start();
    power_chain0();
    // Returns with the 11 bytes still queued. They need about a millisecond at 115200, so the rate
    // write on the next line overtakes them. Were they sent at the new rate, the chips would not
    // hear the order to change and would stay at 115200.
    fpga_->uart_send_now(write_all_chips(0x1C, 0x6061));
    fpga_->write(simtest::kBaud, 0);
    fpga_->uart_send(read_all_chips(0x00));
    EXPECT_EQ(replies(10, 27).size(), 27u);
    EXPECT_EQ(sim_.state().chains[0].baud, 3125000u);
}

TEST_F(SimTest, TemperaturesPassThroughRegister0x20) {
    start();
    power_chain0();
    set_up_chips(27, 9);
    ASSERT_EQ(sim_.control("temp 0 * remote 70"), "ok");
    ASSERT_EQ(sim_.control("temp * 1 local 33"), "ok");
    // The select value written to register 0x20 picks the sensor, and the read that follows
    // returns its temperature in the lowest value byte. The result is -1 when there is not exactly
    // one reply, which is how a silent sensor shows.
    auto read_temp = [&](uint8_t addr, uint32_t select) {
        fpga_->uart_send(write_chip(addr, 0x20, select));
        fpga_->uart_send(read_chip(addr, 0x20));
        const auto r = replies(10, 1);
        return r.size() == 1 ? int(r[0][5]) : -1;
    };
    // Address 0 is chip 0, which was set through chain 0 and all chips; address 9 is chip 1, set
    // through all chains. The select values differ in one byte: 01 there picks the remote sensor
    // and 00 the local one.
    EXPECT_EQ(read_temp(0, 0x01980100), 70);
    EXPECT_EQ(read_temp(9, 0x01980000), 33);
    fpga_->uart_send(write_all_chips(0x20, 0x01990904));  // extended range: 64 higher
    // 70 + 64 = 134. By the same shift the invalid sensor below, at -64, reads as 0.
    EXPECT_EQ(read_temp(0, 0x01980100), 134);
    ASSERT_EQ(sim_.control("sensor 0 0 invalid"), "ok");
    EXPECT_EQ(read_temp(0, 0x01980100), 0) << "reads -64 in the extended range";
    ASSERT_EQ(sim_.control("sensor 0 0 silent"), "ok");
    EXPECT_EQ(read_temp(0, 0x01980100), -1);
}

TEST_F(SimTest, CkbWorkWithAKnownAnswerGetsItsResultFromTheOwningChip) {
    Json v = load_json(vectors_dir() + "/ckb_pow.json");
    json_t* first = json_array_get(json_object_get(v.get(), "vectors"), 0);
    const Bytes input = hex(json_string_value(json_object_get(first, "eaglesong_input_hex")));
    const int zero_bits = int(json_integer_value(json_object_get(first, "leading_zero_bits")));
    SimOptions o;
    o.known_answers = true;  // the golden answers, not the search
    start(o);
    power_chain0();
    set_up_chips(27, 9);
    // A packet with a bad CRC-16 is not taken.
    Bytes body{7};
    // The body is one byte of work counter and then the full hash input. The known nonce is the
    // input's bytes 43 to 47, which the result must bring back.
    body.insert(body.end(), input.begin(), input.end());
    Bytes bad = work_packet(body);
    bad.back() ^= 1;
    fpga_->uart_send(bad);
    fpga_->uart_send(work_packet(body));
    const auto r = replies(10, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(Bytes(r[0].begin(), r[0].begin() + 7),
              (Bytes{0xAA, 0x55, input[43], input[44], input[45], input[46], input[47]}));
    EXPECT_EQ(r[0][7], zero_bits);
    EXPECT_EQ(r[0][8], 7) << "work counter";
    EXPECT_EQ(r[0][9] & 0x80, 0x80) << "nonce mark";
    EXPECT_TRUE(crc5_reply_ok(r[0]));
    // One copy of the state, so the three counters belong to the same moment. The spoiled packet
    // counts under bad_works and not under works.
    const ChainState st = sim_.state().chains[0];
    EXPECT_EQ(st.works, 1u);
    EXPECT_EQ(st.bad_works, 1u);
    EXPECT_EQ(st.golden_results, 1u);
    // The owner is the chip whose address range holds the nonce's top byte.
    ASSERT_EQ(sim_.control("chip 0 " + std::to_string(input[43] / 9) + " dead"), "ok");
    // With addresses 9 apart a chip owns nine values of the nonce's top byte. A top byte of 100
    // would belong to chip 11, which has 99 to 107. With the owner dead no other chip reports the
    // answer.
    fpga_->uart_send(work_packet(body));
    EXPECT_TRUE(nothing(10));

    // Other work finds nothing; with crc 0 100 every result carries a bad CRC.
    ASSERT_EQ(sim_.control("chip 0 * alive"), "ok");
    ASSERT_EQ(sim_.control("crc 0 100"), "ok");
    fpga_->uart_send(work_packet(body));
    const auto spoiled = replies(10, 1);
    ASSERT_EQ(spoiled.size(), 1u);
    EXPECT_FALSE(crc5_reply_ok(spoiled[0]));
    // body[0] is the counter, so this is input byte 39, outside the nonce. The work is then
    // another one with no known answer. Spoiling is still on, but nothing() would notice a spoiled
    // packet too.
    body[40] ^= 1;
    fpga_->uart_send(work_packet(body));
    EXPECT_TRUE(nothing(10));
}

TEST_F(SimTest, BadResultsAreWellFramedAndComeAtTheGivenRate) {
    SimOptions o;
    o.bad_result_rate = 200;
    o.vectors_only = true;
    start(o);
    power_chain0();
    set_up_chips(27, 9);
    // All 49 bytes are 0x11, the counter in front included, and that is the value looked for in
    // byte 8 below.
    fpga_->uart_send(work_packet(Bytes(49, 0x11)));
    const auto r = replies(10, 5);
    ASSERT_GE(r.size(), 5u);
    for (const Bytes& p : r) {
        EXPECT_EQ(p[0], 0xAA);
        EXPECT_EQ(p[8], 0x11) << "the current work's counter";
        EXPECT_EQ(p[9] & 0x80, 0x80);
        EXPECT_TRUE(crc5_reply_ok(p));
    }
    // Made-up results have a good frame and a good CRC, yet they are not counted as known answers.
    EXPECT_EQ(sim_.state().chains[0].golden_results, 0u);
}

namespace {

// Reassembles numbered solution packets; checks each packet's CRC-16.
struct Cycle {
    uint8_t wc = 0;
    // The low half of the header nonce that the cycle was found with. It comes in the first packet
    // alone.
    uint32_t header_word = 0;
    std::vector<uint32_t> edges;
    int packets = 0;
};

Cycle reassemble(const std::vector<Bytes>& packets) {
    Cycle c;
    Bytes data;
    for (const Bytes& p : packets) {
        // L is the offset of the CRC and not the packet's size. The 42 edges fill just 168 bytes
        // over three packets of 250, so what follows the CRC in a packet is not looked at.
        const size_t L = p[2];
        EXPECT_EQ(crc16_ccitt(std::span(p).subspan(2, L - 2)), uint16_t(p[L] << 8 | p[L + 1]));
        // Packets are numbered from 1 and must arrive in order; byte 4 holds how many belong to
        // the solution.
        EXPECT_EQ(p[5], c.packets + 1);
        EXPECT_EQ(p[4], packets.size());
        c.wc = p[3];
        size_t from = 6;
        if (p[5] == 1)
            c.header_word = uint32_t(p[6]) << 24 | p[7] << 16 | p[8] << 8 | p[9], from = 10;
        // The data of all packets is joined before it is split into words, so an edge may begin in
        // one packet and end in the next.
        data.insert(data.end(), p.begin() + long(from), p.begin() + long(L));
        ++c.packets;
    }
    for (size_t i = 0; i + 4 <= data.size(); i += 4)
        c.edges.push_back(uint32_t(data[i]) << 24 | data[i + 1] << 16 | data[i + 2] << 8 |
                          data[i + 3]);
    return c;
}

std::vector<uint32_t> edges_of(json_t* arr) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < json_array_size(arr); ++i)
        out.push_back(
            uint32_t(std::strtoul(json_string_value(json_array_get(arr, i)), nullptr, 16)));
    return out;
}

}  // namespace

TEST_F(SimTest, Grin29KnownAnswerComesAsANumberedMultiPacketCycle) {
    Json v = load_json(vectors_dir() + "/cuckarood29.json");
    json_t* g = nullptr;
    json_t* e;
    size_t i;
    // The if is the whole body of the loop macro, so the last vector with a header wins. g is
    // borrowed from v, which has to outlive it.
    json_array_foreach(json_object_get(v.get(), "vectors"), i,
                       e) if (json_object_get(e, "header_hex")) g = e;
    ASSERT_NE(g, nullptr);
    const Bytes header = hex(json_string_value(json_object_get(g, "header_hex")));
    SimOptions o;
    o.algo = "grin29";
    // Limits the simulator to this one answer. The header has a second known solution, which the
    // next test uses, and it would bring three more packets.
    only_vector(o, g);
    start(o);
    power_chain0();
    set_up_chips(4, 64);
    fpga_->uart_send(write_all_chips(0x84, 1));
    // wc 9, the pre-proof-of-work header, the start nonce with the golden's upper half.
    Bytes body{0xF6, 9};
    body.insert(body.end(), header.begin(), header.begin() + 238);
    body.insert(body.end(), header.begin() + 238, header.begin() + 242);
    // The low half of the nonce is sent as zero, since that is the part the chips search. The
    // result's header word must then carry the vector's own low half, header bytes 242 to 245.
    body.insert(body.end(), 4, 0);
    fpga_->uart_send(work_packet(body));
    const auto packets = replies(250, 3);
    ASSERT_EQ(packets.size(), 3u);
    const Cycle c = reassemble(packets);
    EXPECT_EQ(c.wc, 9);
    EXPECT_EQ(c.header_word,
              uint32_t(header[242]) << 24 | header[243] << 16 | header[244] << 8 | header[245]);
    EXPECT_EQ(c.edges, edges_of(json_object_get(g, "edges")));
    // Another upper half of the nonce is outside this answer.
    body[240] ^= 1;
    // body has two bytes in front of the header, so index 240 is header byte 238, the first byte
    // of the upper half of the nonce.
    fpga_->uart_send(work_packet(body));
    EXPECT_TRUE(nothing(250));
}

TEST_F(SimTest, ResultsLargerThanTheReceiveBufferWaitOnTheLine) {
    // Two known grin29 answers share this header: six 250-byte packets, more than the
    // 1023 bytes the receive buffer holds, all arrive intact for a host that keeps reading.
    Json v = load_json(vectors_dir() + "/cuckarood29.json");
    json_t* g = nullptr;
    json_t* e;
    size_t i;
    json_array_foreach(json_object_get(v.get(), "vectors"), i,
                       e) if (json_object_get(e, "header_hex")) g = e;
    ASSERT_NE(g, nullptr);
    const Bytes header = hex(json_string_value(json_object_get(g, "header_hex")));
    SimOptions o;
    o.algo = "grin29";
    start(o);
    power_chain0();
    set_up_chips(4, 64);
    fpga_->uart_send(write_all_chips(0x84, 1));
    Bytes body{0xF6, 1};
    body.insert(body.end(), header.begin(), header.begin() + 242);
    body.insert(body.end(), 4, 0);
    fpga_->uart_send(work_packet(body));
    // Six packets are 1500 bytes, about 130 ms at 115200. replies() empties the buffer every 5 ms,
    // so it does not fill and nothing is lost.
    const auto packets = replies(250, 6);
    ASSERT_EQ(packets.size(), 6u);
    // Both solutions number their packets from 1, so they are put together one at a time.
    EXPECT_EQ(reassemble({packets.begin(), packets.begin() + 3}).edges.size(), 42u);
    EXPECT_EQ(reassemble({packets.begin() + 3, packets.end()}).edges.size(), 42u);
    EXPECT_EQ(sim_.state().chains[0].golden_results, 2u) << "solutions, not packets";
}

TEST_F(SimTest, AeKnownAnswerFromTheBase64WorkText) {
    Json v = load_json(vectors_dir() + "/ae_cuckoo.json");
    json_t* g = nullptr;
    json_t* e;
    size_t i;
    json_array_foreach(json_object_get(v.get(), "vectors"), i,
                       e) if (json_object_get(e, "cycle_edges")) g = e;
    ASSERT_NE(g, nullptr);
    const Bytes hash = hex(json_string_value(json_object_get(g, "header_hash_hex")));
    const Bytes nonce_le = hex(json_string_value(json_object_get(g, "nonce_le_hex")));
    SimOptions o;
    o.algo = "ae";
    only_vector(o, g);
    start(o);
    power_chain0();
    set_up_chips(4, 64);
    fpga_->uart_send(write_all_chips(0x84, 1));
    const std::string text = base64_encode(hash);
    Bytes body{0x50, 3};
    body.insert(body.end(), text.begin(), text.end());
    // The nonce field leads with the upper nonce word, most significant byte first (the
    // pool's extranonce 1); the chips search the lower word.
    for (int i = 7; i >= 4; --i) body.push_back(nonce_le[size_t(i)]);
    body.insert(body.end(), 4, 0);
    // The nonce field is 36 bytes in all: four of upper word, four of lower word and these 28
    // zeros.
    body.insert(body.end(), 28, 0);
    fpga_->uart_send(work_packet(body, 0x30));
    const Cycle c = reassemble(replies(250, 3));
    EXPECT_EQ(c.packets, 3);
    EXPECT_EQ(c.wc, 3);
    // The vector keeps the nonce least significant byte first, so bytes 3 down to 0 make the lower
    // word. The upper word, bytes 7 to 4, went out with the work.
    EXPECT_EQ(c.header_word,
              uint32_t(nonce_le[3]) << 24 | nonce_le[2] << 16 | nonce_le[1] << 8 | nonce_le[0]);
    EXPECT_EQ(c.edges, edges_of(json_object_get(g, "cycle_edges")));
}

TEST_F(SimTest, VbkKnownAnswerAndBeamSolutions) {
    Json v = load_json(vectors_dir() + "/vbk_golden.json");
    const Bytes header = hex(json_string_value(
        json_object_get(json_array_get(json_object_get(v.get(), "vectors"), 0), "header_hex")));
    {
        SimOptions o;
        o.algo = "vbk";
        o.known_answers = true;
        start(o);
        power_chain0();
        set_up_chips(4, 64);
        fpga_->uart_send(write_all_chips(0x84, 31));
        Bytes body{0x40, 200};
        // A vbk header has 64 bytes and its last four are the nonce. They are sent as zero and
        // must come back in the result as header bytes 60 to 63.
        body.insert(body.end(), header.begin(), header.begin() + 60);
        body.insert(body.end(), 4, 0);
        fpga_->uart_send(work_packet(body));
        const auto r = replies(10, 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(Bytes(r[0].begin(), r[0].begin() + 7),
                  (Bytes{0xAA, 0x55, 0x08, header[60], header[61], header[62], header[63]}));
        EXPECT_EQ(r[0][8], 200);
        EXPECT_TRUE(crc5_reply_ok(r[0]));
        // The second half starts another chip type on the same fixture, with the same directory
        // and sockets, so the first run has to end here.
        sim_.stop();
    }
    SimOptions o;
    o.algo = "beam";
    o.beam_solution_rate = 100;
    start(o);
    power_chain0();
    set_up_chips(1, 0);
    fpga_->uart_send(write_all_chips(0x84, 0xFFFFFFFF));
    Bytes body{0x28, 77};
    body.insert(body.end(), 40, 0x5A);
    fpga_->uart_send(work_packet(body));
    const auto sols = replies(119, 2);
    ASSERT_GE(sols.size(), 2u);
    for (const Bytes& p : sols) {
        // 0x75 is 117, the packet's 119 bytes without the two header bytes. The CRC covers the 115
        // bytes from offset 2 and is found at 117 and 118.
        EXPECT_EQ(p[2], 0x75);
        EXPECT_EQ(p[12], 77);
        EXPECT_EQ(crc16_ccitt(std::span(p).subspan(2, 115)), uint16_t(p[117] << 8 | p[118]));
    }
}

TEST_F(SimTest, FansFollowTheDutyAndTheTachometerShowsOneFanAtATime) {
    SimOptions o;
    o.fan_count = 3;
    start(o);
    // The upper half of the register is the on share and the lower half the off share: 100 and 0
    // for full speed, 50 and 50 for half.
    fpga_->write(simtest::kPwm, 100u << 16);
    auto speeds = [&] {
        std::array<int, 3> seen{-1, -1, -1};
        // Each read shows one fan, with its number in bits 8 to 10 and its speed in the low byte
        // in steps of 120 rpm, so 6000 rpm reads as 50. Six reads go round three fans twice. A fan
        // that did not turn up stays at -1 and fails the comparison.
        for (int k = 0; k < 6; ++k) {
            const uint32_t r = fpga_->read(simtest::kTacho);
            seen[(r >> 8) & 7] = int(r & 0xFF) * 120;
        }
        return seen;
    };
    EXPECT_EQ(speeds(), (std::array<int, 3>{0, 0, 0})) << "the fan power lines are off";
    EXPECT_FALSE(sim_.state().fan_power);
    for (int line : {Simulator::kFanPower0, Simulator::kFanPower1})
        std::ofstream(sim_.gpio_root() + "/gpio" + std::to_string(line) + "/value") << "1\n";
    // The rotors take their time: not at full speed at once, there within a few seconds.
    EXPECT_LT(speeds()[0], 6000);
    EXPECT_TRUE(eventually([&] { return speeds() == std::array<int, 3>{6000, 6000, 6000}; }, 4000));
    fpga_->write(simtest::kPwm, 50u << 16 | 50);
    ASSERT_EQ(sim_.control("fan 1 stop"), "ok");
    ASSERT_EQ(sim_.control("fan 2 2400"), "ok");
    // A single snapshot, so the three checks see the same round of reads while fan 0 is still
    // slowing down.
    const auto slowing = speeds();
    EXPECT_GT(slowing[0], 3000) << "slows down over a second or two";
    EXPECT_EQ(slowing[1], 0) << "a stopped or fixed fan is set at once";
    EXPECT_EQ(slowing[2], 2400);
    EXPECT_TRUE(eventually([&] { return sim_.state().fan_rpm[0] == 3000; }, 4000));
    EXPECT_EQ(speeds(), (std::array<int, 3>{3000, 0, 2400}));
    const BoardState st = sim_.state();
    EXPECT_EQ(st.pwm, 50);
    EXPECT_TRUE(st.fan_power);
    EXPECT_EQ(st.fan_rpm, (std::vector<int>{3000, 0, 2400}));
}

TEST_F(SimTest, UartChannelShowsSpaceAndCanBeMadeBusy) {
    start();
    EXPECT_EQ(fpga_->read(simtest::kTxSpace) >> 24, 255u);
    fpga_->write(simtest::kTxData, 0x01020304);
    // The four bytes take up space as soon as they are written, before the send is started: 255 -
    // 4 = 251.
    EXPECT_EQ(fpga_->read(simtest::kTxSpace) >> 24, 251u);
    fpga_->write(simtest::kTxReady, 0x80000004);
    // The space comes back once the bytes are out, about 350 us at 115200.
    EXPECT_TRUE(eventually([&] { return fpga_->read(simtest::kTxSpace) >> 24 == 255u; }));
    ASSERT_EQ(sim_.control("uart 0 busy"), "ok");
    EXPECT_TRUE(fpga_->read(simtest::kTxReady) & 0x80000000u);
    ASSERT_EQ(sim_.control("uart 0 full"), "ok");
    EXPECT_EQ(fpga_->read(simtest::kTxSpace) >> 24, 0u);
}

TEST_F(SimTest, ControlSocketAnswersEveryLineAndSurvivesGarbage) {
    start();
    Control ctl(sim_.control_socket_path());
    ASSERT_TRUE(ctl.ok());
    const std::pair<const char*, const char*> cases[] = {
        {"", "error"},
        {"bogus", "error"},
        {"temp 9 0 local 50", "error"},
        {"temp 0 99 local 50", "error"},
        {"temp 0 0 middle 50", "error"},
        {"temp 0 0 local hot", "error"},
        {"sensor 0 0 broken", "error"},
        {"fan 7 auto", "error"},
        {"fan 0 -5", "error"},
        {"crc 0 101", "error"},
        {"chain -1 dead", "error"},
        {"pic 0", "error"},
        {"temp * * local 50", "ok"},
        {"fan * auto", "ok"},
        {"chain 3 dead", "ok"},
        {"chain 3 alive", "ok"},
        {"crc * 0", "ok"},
        {"key reset press", "ok"},
    };
    // rfind with position 0 tests how the answer starts, so an error may carry any text after the
    // word.
    for (const auto& [line, want] : cases)
        EXPECT_EQ(ctl.ask(line).rfind(want, 0), 0u) << "'" << line << "'";
    ctl.send_raw(std::string(5000, 'x') + "\n");
    EXPECT_EQ(ctl.read_line(), "error: line too long");
    // The length is given because the string starts with a zero byte, at which a plain C string
    // would end. It is 3 control bytes, 6 for " state" and 2 for the line end.
    ctl.send_raw(std::string("\x00\xff\x01 state\r\n", 11));
    EXPECT_EQ(ctl.read_line().rfind("error", 0), 0u);

    // Asked on the connection that has just sent the overlong line and the garbage, to show that
    // it still works.
    Json st = parse_json(ctl.ask("state"));
    ASSERT_TRUE(st) << "state is one line of JSON";
    json_t* chains = json_object_get(st.get(), "chains");
    ASSERT_EQ(json_array_size(chains), 4u);
    for (const char* key : {"powered", "voltages_mv", "baud", "chips_addressed", "frames", "works",
                            "results", "golden_results"})
        EXPECT_NE(json_object_get(json_array_get(chains, 0), key), nullptr) << key;
    EXPECT_NE(json_object_get(json_object_get(st.get(), "fans"), "rpm"), nullptr);
    for (const char* key : {"red", "green", "red_toggles", "green_toggles"})
        EXPECT_NE(json_object_get(json_object_get(st.get(), "leds"), key), nullptr) << key;
}

TEST_F(SimTest, LedTogglesAreCountedFromTheGpioValueFiles) {
    start();
    const std::string red =
        sim_.gpio_root() + "/gpio" + std::to_string(Simulator::kLedRed) + "/value";
    for (const char* v : {"1\n", "0\n", "1\n"}) {
        std::ofstream(red) << v;
        const int want = v[0] - '0';
        // Each value must be seen before the next one is written, because the simulator learns of
        // a change from the file and could miss a short one. From off, the writes 1, 0, 1 make
        // three toggles.
        ASSERT_TRUE(eventually([&] { return sim_.state().red == want; }));
    }
    const BoardState st = sim_.state();
    EXPECT_EQ(st.red_toggles, 3u);
    EXPECT_EQ(st.green_toggles, 0u);
}

TEST_F(SimTest, ServesSeveralConnectionsAtOnce) {
    start();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // One connection for each thread, since a request and its reply must not mix with
            // another thread's. Failures are counted in an atomic and checked after the join. A
            // lost connection counts as well, because read() then returns 0xDEADBEEF.
            Fpga f(sim_.fpga_socket_path());
            for (int k = 0; k < 500; ++k)
                if (f.read(simtest::kPlug) != 0xF) ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(SimTest, InvalidOptionsAreRefused) {
    // Each case gets a valid directory first and then one change, so that change is what start()
    // refuses. It runs after the directory is set, which is what lets the last case clear it.
    const auto bad = [&](auto change) {
        SimOptions o;
        o.dir = dir_;
        change(o);
        Simulator s;
        return !s.start(o);
    };
    EXPECT_TRUE(bad([](SimOptions& o) { o.algo = "btc"; }));
    EXPECT_TRUE(bad([](SimOptions& o) { o.chains = 5; }));
    EXPECT_TRUE(bad([](SimOptions& o) { o.power_on_baud = 38400; }));
    EXPECT_TRUE(bad([](SimOptions& o) { o.fan_count = 7; }));
    EXPECT_TRUE(bad([](SimOptions& o) { o.vector_files = {"/nonexistent.json"}; }));
    EXPECT_TRUE(bad([](SimOptions& o) { o.dir.clear(); }));
}

TEST_F(SimTest, EveryChipTypeStartsOnTheShippedVectors) {
    for (const char* algo : {"beam", "grin29", "vbk", "ckb", "ae"}) {
        SimOptions o;
        o.dir = dir_;
        o.algo = algo;
        // Lives for one pass of the loop, so each simulator is gone before the next one uses the
        // same directory.
        Simulator s;
        EXPECT_TRUE(s.start(o)) << algo;
    }
}

// A vectors file the chips need that is missing or malformed stops the simulator before
// it serves: a non-zero exit and one line on stderr naming the file and the fault.
TEST(SimProcess, RefusesAMissingOrMalformedVectorsFile) {
    char tmpl[] = "/tmp/basalt-sim-vectors-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string vectors = tmpl, board = vectors + "/board";
    const auto bad = [&](const char* file) {
        return "basalt-sim: vectors file " + vectors + "/" + file + ": malformed: ";
    };
    // 128 hex digits are a complete 64-byte header. The first vbk file is therefore accepted and
    // the fault is found in the second.
    const std::string vbk_golden = "{\"vectors\": [{\"header_hex\": \"" + std::string(128, '0') +
                                   "\", \"leading_zero_bits_first8\": 40}]}";
    struct Case {
        const char* algo;
        std::vector<std::pair<const char*, std::string>> files;
        std::string line;  // the whole of stderr, or its start when it ends in ": "
    } cases[] = {
        {"ckb",
         {},
         "basalt-sim: cannot read vectors file " + vectors +
             "/ckb_pow.json: No such file or directory"},
        {"ckb", {{"ckb_pow.json", "{\"vectors\": ["}}, bad("ckb_pow.json") + "line 1: "},
        {"ae", {{"ae_cuckoo.json", "[]"}}, bad("ae_cuckoo.json") + "no \"vectors\" list"},
        {"grin29",
         {{"cuckarood29.json", "{\"vectors\": [{\"is_42_cycle\": false}]}"}},
         bad("cuckarood29.json") + "no known answer the chips report"},
        // vbk needs both of its files; the second one here has an entry cut short.
        {"vbk",
         {{"vbk_golden.json", vbk_golden},
          {"vblake.json",
           "{\"vectors\": [{\"header_hex\": \"00\", \"leading_zero_bits_first8\": 1}]}"}},
         bad("vblake.json") +
             "vector 0: header_hex (64 bytes) or leading_zero_bits_first8 unreadable"},
        {"vbk",
         {{"vbk_golden.json", vbk_golden}},
         "basalt-sim: cannot read vectors file " + vectors +
             "/vblake.json: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Files left by the case before would hide a missing one, so each case starts with none of
        // them.
        for (const char* f : {"ckb_pow.json", "ae_cuckoo.json", "cuckarood29.json",
                              "vbk_golden.json", "vblake.json"})
            ::unlink((vectors + "/" + f).c_str());
        for (const auto& [name, text] : c.files) std::ofstream(vectors + "/" + name) << text;
        std::string err;
        EXPECT_EQ(
            run({BASALT_SIM_BINARY, "--dir", board, "--algo", c.algo, "--vectors-dir", vectors},
                nullptr, &err, 10),
            1);
        ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // An expected line that ends in ": " is followed by the JSON parser's own words, which are
        // not compared. The others must match to the last character.
        if (c.line.ends_with(": "))
            EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
        else
            EXPECT_EQ(err, c.line + "\n");
        struct stat st;
        EXPECT_NE(stat((board + "/control.sock").c_str(), &st), 0) << "it must not serve";
    }
    std::system(("rm -rf '" + vectors + "'").c_str());
}

TEST(SimProcess, ExitsCleanlyOnSigterm) {
    char tmpl[] = "/tmp/basalt-sim-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        std::vector<std::string> args =
            under_emulator({BASALT_SIM_BINARY, "--dir", dir, "--algo", "ckb", "--chains", "2"});
        // The pointers lead into the strings of args, which must stay alive and unchanged until
        // execvp. The list ends with a null pointer, as execvp requires.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp failed. _exit ends the child without running the exit handlers it
        // inherited from the test program.
        _exit(127);
    }
    // Connects anew on each try, since the socket does not exist until the simulator serves.
    // Waiting for a real answer makes sure that the signal below reaches a running simulator and
    // not one still starting.
    ASSERT_TRUE(eventually(
        [&] {
            Control c(dir + "/control.sock");
            return c.ok() && c.ask("state").rfind("{\"chains\":[{", 0) == 0;
        },
        5000));
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Tells a normal exit from death by the signal itself. The two socket files must be gone as
    // well, which shows that the clean-up ran.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    EXPECT_NE(stat((dir + "/fpga.sock").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/control.sock").c_str(), &st), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// --- the board as hardware: time on the line, losses, the daisy chain, heat ----------

namespace {

uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}

Json state_json(Simulator& sim) { return parse_json(sim.control("state")); }

// Reads a number of chain 0 from the state JSON, or one level deeper when sub is given, as in
// rejected.crc. A missing field gives 0, the same as a counter that has not moved. The value is
// copied out before the JSON is freed.
int64_t chain_field(Simulator& sim, const char* field, const char* sub = nullptr) {
    Json st = state_json(sim);
    json_t* c = json_array_get(json_object_get(st.get(), "chains"), 0);
    json_t* f = json_object_get(c, field);
    if (sub) f = json_object_get(f, sub);
    return json_integer_value(f);
}

// Values for the clock register 0x0C. A chip set to the second runs at half the clock of the
// first.
constexpr uint32_t kPll700 = 0xC0540131, kPll350 = 0xC0540132;

}  // namespace

TEST_F(SimTest, BytesTakeTheirTimeOnTheLineBothWays) {
    start();
    power_chain0();
    set_up_chips(27, 9);
    // 189 bytes at 115200 take 16.4 ms: the channel reads busy and the space stays taken.
    Bytes many;
    for (int i = 0; i < 27; ++i) {
        const Bytes f = read_chip(uint8_t(9 * i), 0x00);
        many.insert(many.end(), f.begin(), f.end());
    }
    const auto t0 = std::chrono::steady_clock::now();
    fpga_->uart_send_now(many);
    EXPECT_TRUE(fpga_->uart_busy());
    // 189 bytes queued would leave a space of 66. The limit of 105 allows for up to 39 bytes,
    // about 3.4 ms, having gone out before this read.
    EXPECT_LE(fpga_->read(simtest::kTxSpace) >> 24, uint32_t(255 - 150));
    ASSERT_TRUE(fpga_->uart_wait_idle());
    // A little under the 16.4 ms worked out above. The send began after t0, so a slow machine can
    // only make the time longer.
    EXPECT_GE(ms_since(t0), 15u);
    // The 27 replies (270 bytes, 23 ms at 115200) come back while the frames that asked
    // for them are still going out, each behind its own frame.
    EXPECT_EQ(replies(10, 27).size(), 27u);
    EXPECT_GE(ms_since(t0), 23u);

    // The I2C master is busy for a byte's transfer (25 us) after each command: 200 bytes
    // take at least 5 ms however fast the host polls.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(fpga_->i2c_receive(0, 200).size(), 200u);
    EXPECT_GE(ms_since(t1), 5u);
}

TEST_F(SimTest, AFullReceiveBufferLosesBytesAndCountsThem) {
    start();
    power_chain0();
    set_up_chips(27, 9);
    // Four reads of all chips: 1080 bytes for a buffer of 1023, and nobody reads.
    for (int i = 0; i < 4; ++i) fpga_->uart_send(read_all_chips(0x00));
    ASSERT_TRUE(eventually([&] { return sim_.state().chains[0].dropped > 0; }, 3000));
    // Waits for the exact loss: 4 * 27 * 10 = 1080 bytes sent, 1023 kept, 57 lost. The wait before
    // it ends with the first lost byte and has a longer limit.
    EXPECT_TRUE(eventually([&] { return sim_.state().chains[0].dropped == 1080 - 1023; }));
    EXPECT_EQ(fpga_->uart_waiting(), 1023u);
    EXPECT_EQ(chain_field(sim_, "dropped"), 57);
    // What was kept is the first 1023 bytes, intact, then the host is back in step.
    const auto kept = replies(10, 102);
    ASSERT_EQ(kept.size(), 102u);
    for (const Bytes& r : kept) EXPECT_TRUE(crc5_reply_ok(r));
    fpga_->uart_send(read_all_chips(0x00));
    EXPECT_EQ(replies(10, 27).size(), 27u);
}

// A chain of 27 ckb chips at 700 MHz on simulated time: the nonces of its chips come at a
// real chip's rate (3.26 a second each) with random gaps of each chip's own, and none piles
// up before the work arrives.
TEST(SimChain, NoncesComeAtARealChipsRateWithRandomGapsAndNoBurst) {
    Chain chain(*find_chip_type("ckb"), 27, 115200, nullptr, 7);
    chain.scale.test_ticket = 8;
    // Time in microseconds, moved on by the test itself, so a minute of chip time passes without
    // waiting for it. The lambdas share it by reference and it runs on from one call to the next.
    double now = 1;
    auto all = [&](uint8_t reg, uint32_t v) {
        chain.receive(write_all_chips(reg, v), 115200, now);
    };
    Bytes addresses;
    for (int i = 0; i < 27; ++i) {
        const Bytes f = frame(0x40, {uint8_t(9 * i), 0});
        addresses.insert(addresses.end(), f.begin(), f.end());
    }
    chain.receive(addresses, 115200, now);
    all(0x0C, kPll700);
    all(0x50, 0xFFFFF);
    all(0x14, 32);
    std::deque<uint8_t> sink;
    auto run = [&](double seconds) {
        for (double end = now + seconds * 1e6; now < end;) {
            now += 1000;
            // The limit on the sink is set far above what the run can produce, so no result is
            // held back for lack of room.
            chain.deliver(now, 115200, sink, 1u << 30);
        }
    };
    run(5);  // open cores but no work yet: nothing owed
    Bytes body{0x11};
    for (int i = 0; i < 48; ++i) body.push_back(uint8_t(i * 3));
    chain.receive(work_packet(body), 115200, now);
    run(0.1);
    // At 88 a second about 9 results are due in 0.1 s. The limit of 25 leaves room for chance, but
    // not for results saved up during the five seconds without work.
    EXPECT_LE(chain.results, 25u) << "a burst at the start";
    run(60);
    // 27 chips at 3.26 a second make 88. The 5 % allowed is about 4.4 a second either way.
    EXPECT_NEAR(double(chain.results) / 60, 88.0, 88.0 * 0.05);
    std::set<uint64_t> counts;
    // Chips working in lockstep would all have the same count and leave a single entry in the set.
    for (const Chip& c : chain.chips()) counts.insert(c.nonces);
    EXPECT_GT(counts.size(), 10u) << "the chips find their nonces in lockstep";
}

TEST(SimLine, ResampledBytesAreWhatAUartAtTheOtherRateReads) {
    // A fixed seed, so the noise below and the number of false headers in it are the same on each
    // run.
    std::mt19937 rng(7);
    Bytes reply{0xAA, 0x55, 0x20, 0x40, 0, 0, 9, 0, 0, 0x1C};
    EXPECT_EQ(resample(reply, 115200, 115200, 0.3), reply);
    EXPECT_TRUE(resample(reply, 0, 115200, 0).empty()) << "no rate, nothing to read";
    // A listener slower than the sender reads fewer bytes, a faster one more, and not the
    // same bytes either way.
    const std::pair<uint32_t, uint32_t> rates[] = {{3125000, 115200},
                                                   {1562500, 460800},
                                                   {115200, 460800},
                                                   {115200, 3125000},
                                                   {460800, 1041666}};
    for (auto [tx, rx] : rates) {
        const Bytes got = resample(reply, tx, rx, 0.5);
        EXPECT_NE(got, reply) << tx << " -> " << rx;
        if (tx > rx)
            EXPECT_LT(got.size(), reply.size()) << tx << " -> " << rx;
        else
            EXPECT_GT(got.size(), reply.size()) << tx << " -> " << rx;
    }
    // Garbage from a busy line holds false AA 55 headers now and then (about one in 65536
    // byte pairs), which the daemon must not take for packets.
    int headers = 0;
    for (int i = 0; i < 100; ++i) {
        Bytes noise(4000);
        for (auto& b : noise) b = uint8_t(rng());
        for (auto [tx, rx] : {std::pair{1041666u, 460800u}, std::pair{1562500u, 1041666u}}) {
            const Bytes got = resample(noise, tx, rx, 0.3);
            // Written as k + 1 < size so that an empty result runs zero times; size() - 1 would
            // wrap round.
            for (size_t k = 0; k + 1 < got.size(); ++k)
                headers += got[k] == 0xAA && got[k + 1] == 0x55;
        }
    }
    EXPECT_GT(headers, 0);
}

TEST_F(SimTest, RepliesAtAnotherRateThanTheHostsArriveAsGarbage) {
    start();
    power_chain0();
    set_up_chips(27, 9);
    // The chips answer at 115200 while the host has moved on to 460800. The replies that go
    // out before the simulator sees the switch arrive whole, and a loaded machine may let it
    // see the switch late: the host then goes back to the chips' rate and tries again, until
    // a switch comes before the second reply.
    Bytes got;
    int intact = 0;
    const auto listen = [&](Bytes* into) {
        // The predicate returns false each time, so this listens for the full 100 ms. With a null
        // target the bytes are read and dropped, which clears out the attempt before.
        eventually(
            [&] {
                const Bytes more = fpga_->uart_receive();
                if (into) into->insert(into->end(), more.begin(), more.end());
                return false;
            },
            100);
    };
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0) {
            fpga_->write(simtest::kBaud, 26);
            listen(nullptr);
        }
        got.clear();
        // Returns once the request has left the host, with the replies just starting. The switch
        // of rate must follow at once, with nothing slow in between.
        fpga_->uart_send(read_all_chips(0x00));
        fpga_->write(simtest::kBaud, 6);
        listen(&got);
        intact = 0;
        // Looks for the header of a register reply at every offset, since garbage bytes keep no
        // 10-byte grid.
        for (size_t k = 0; k + 10 <= got.size(); ++k)
            intact +=
                got[k] == 0xAA && got[k + 1] == 0x55 && got[k + 2] == 0x20 && got[k + 3] == 0x40;
        if (intact <= 1) break;
    }
    EXPECT_GT(got.size(), 270u) << "a faster listener reads more bytes than were sent";
    EXPECT_LE(intact, 1) << "in ten tries, more than the first reply was out before the switch";
    // Frames the host sends at a rate the chips do not run at are lost on them.
    fpga_->uart_send(read_all_chips(0x00));
    EXPECT_TRUE(nothing(10));
}

TEST_F(SimTest, ADeadChipCutsTheChainBehindIt) {
    start();
    power_chain0();
    // Dead before set-up: the addressing stops at it.
    ASSERT_EQ(sim_.control("chip 0 13 dead"), "ok");
    set_up_chips(27, 9);
    // Counted from 0, chip 13 is dead, so chips 0 to 12 have addresses: 13 in all. The later cut
    // at chip 20 leaves 20 by the same count.
    EXPECT_EQ(sim_.state().chains[0].chips_addressed, 13);
    fpga_->uart_send(read_all_chips(0x00));
    EXPECT_EQ(replies(10, 27).size(), 13u);
    // Alive again and addressed anew; then dead after set-up: the chip and every chip
    // behind it fall silent, and a frame for one of them finds no chip.
    ASSERT_EQ(sim_.control("chip 0 13 alive"), "ok");
    set_up_chips(27, 9);
    EXPECT_EQ(sim_.state().chains[0].chips_addressed, 27);
    ASSERT_EQ(sim_.control("chip 0 20 dead"), "ok");
    fpga_->uart_send(read_all_chips(0x00));
    EXPECT_EQ(replies(10, 27).size(), 20u);
    fpga_->uart_send(read_chip(9 * 22, 0x00));
    EXPECT_TRUE(nothing(10));
    // Exactly one: the address frames that found no living chip during the first set-up are not
    // counted here.
    EXPECT_EQ(chain_field(sim_, "rejected", "address"), 1);
    Json st = state_json(sim_);
    json_t* chips =
        json_object_get(json_array_get(json_object_get(st.get(), "chains"), 0), "chips");
    ASSERT_EQ(json_array_size(chips), 27u);
    EXPECT_TRUE(json_is_true(json_object_get(json_array_get(chips, 20), "dead")));
    // Chip 26 is cut off behind chip 20 but still shows the address it was given, 234. Being
    // unreachable does not clear it.
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(chips, 26), "address")), 9 * 26);
}

TEST_F(SimTest, FramesTheChipsWouldRefuseAreCounted) {
    start();
    power_chain0();
    set_up_chips(27, 9);
    Bytes bad_crc = read_chip(9, 0x00);
    bad_crc.back() ^= 0x01;
    Bytes bad_length = read_chip(9, 0x00);
    // A read frame has length 5. The CRC is left as it was and so no longer matches either, yet
    // the frame must count under "length" alone.
    bad_length[3] = 0x09;
    Bytes bad_work = work_packet(Bytes(49, 0x11));
    bad_work.back() ^= 0x01;
    const struct {
        const char* what;
        Bytes frame;
        const char* counter;
    } cases[] = {
        {"bad CRC-5", bad_crc, "crc"},
        {"bad CRC-16", bad_work, "crc"},
        {"length byte of another command", bad_length, "length"},
        {"no chip has address 250", read_chip(250, 0x00), "address"},
        {"write to no chip", write_chip(7, 0x14, 1), "address"},
    };
    for (const auto& c : cases) {
        const int64_t before = chain_field(sim_, "rejected", c.counter);
        fpga_->uart_send(c.frame);
        EXPECT_TRUE(nothing(10)) << c.what;
        EXPECT_EQ(chain_field(sim_, "rejected", c.counter), before + 1) << c.what;
    }
    // Good frames are not counted.
    fpga_->uart_send(read_chip(9, 0x00));
    EXPECT_EQ(replies(10, 1).size(), 1u);
    // One for each of the five cases. This shows that no frame raised two counters and that the
    // good one raised none.
    EXPECT_EQ(chain_field(sim_, "rejected", "crc") + chain_field(sim_, "rejected", "length") +
                  chain_field(sim_, "rejected", "address"),
              5);
}

TEST_F(SimTest, CrcFaultsCanHitRegisterRepliesResultsOrBoth) {
    start();
    power_chain0();
    set_up_chips(27, 9);
    // A refused line must change nothing; the loop below then sets each target itself.
    EXPECT_EQ(sim_.control("crc 0 100 sideways"), "error: expected results, replies or both");
    for (const char* target : {"replies", "both"}) {
        ASSERT_EQ(sim_.control(std::string("crc 0 100 ") + target), "ok");
        fpga_->uart_send(read_all_chips(0x00));
        const auto r = replies(10, 27);
        ASSERT_EQ(r.size(), 27u) << target;
        for (const Bytes& p : r) EXPECT_FALSE(crc5_reply_ok(p)) << target;
    }
    // Without a third word the fault applies to results alone, so register replies are good again.
    // This also ends the "both" setting of the last round.
    ASSERT_EQ(sim_.control("crc 0 100"), "ok");  // results only, as before
    fpga_->uart_send(read_all_chips(0x00));
    for (const Bytes& p : replies(10, 27)) EXPECT_TRUE(crc5_reply_ok(p));
}

TEST_F(SimTest, ChipsHeatWithoutAirAndSettleWithFullFans) {
    SimOptions o;
    // A short time constant, so that heating and cooling fit in a few seconds of test time.
    o.thermal_tau_s = 0.3;
    start(o);
    power_chain0();
    set_up_chips(27, 9);
    fpga_->uart_send(write_all_chips(0x0C, kPll700));
    for (int line : {Simulator::kFanPower0, Simulator::kFanPower1})
        std::ofstream(sim_.gpio_root() + "/gpio" + std::to_string(line) + "/value") << "1\n";
    auto chip_temp = [&] { return sim_.state().chains[0].chips[1].temp; };
    auto board_temp = [&] { return sim_.state().chains[0].chips[1].board_temp; };
    // Fans at 0 %: far beyond what the daemon allows (chip 104, board 79).
    fpga_->write(simtest::kPwm, 0);
    EXPECT_TRUE(eventually([&] { return chip_temp() > 120 && board_temp() > 79; }, 3000));
    // Full fans: it cools down to a steady value and stays there.
    fpga_->write(simtest::kPwm, 100u << 16);
    EXPECT_TRUE(eventually([&] { return chip_temp() < 70; }, 5000));
    // Five time constants of 0.3 s, which also gives the fans time to reach full speed. Two
    // readings half a second apart must then agree within a degree.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int settled = chip_temp();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NEAR(chip_temp(), settled, 1);
    EXPECT_GT(settled, 50) << "still warmer than the air";
    // A warmer room, a warmer board; the register read sees the same model.
    ASSERT_EQ(sim_.control("ambient 40"), "ok");
    EXPECT_TRUE(eventually([&] { return chip_temp() >= settled + 14; }, 3000));
    // Address 9 is chip 1, the same chip that chip_temp() looks at, so the register and the state
    // can be compared. The two readings are taken at slightly different moments, hence the
    // tolerance of 2.
    fpga_->uart_send(write_chip(9, 0x20, 0x01980100));
    fpga_->uart_send(read_chip(9, 0x20));
    const auto r = replies(10, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NEAR(int(r[0][5]), chip_temp(), 2);
    // `temp` pins a sensor over the model until it is given back.
    ASSERT_EQ(sim_.control("temp 0 1 remote 33"), "ok");
    EXPECT_EQ(chip_temp(), 33);
    ASSERT_EQ(sim_.control("temp 0 1 remote auto"), "ok");
    EXPECT_GT(chip_temp(), 50);
    EXPECT_EQ(sim_.control("ambient 200"), "error: bad temperature (-40 to 80)");
}

TEST_F(SimTest, CkbNonceRateFollowsFrequencyCoresAndDeadChips) {
    SimOptions o;
    o.hash_scale = 40;  // about 130 nonces per second for a full chip
    o.vectors_only = true;
    start(o);
    // The board announces its test ticket (4 chains: 8 bits) on the FPGA socket.
    EXPECT_EQ(fpga_->test_ticket(), 8u);
    power_chain0();
    set_up_chips(27, 9);
    // Chip 2 full, chip 5 at half the clock, chip 8 with half its cores, chip 9 slowed to a
    // quarter by the control socket, chip 11 dead.
    fpga_->uart_send(write_chip(18, 0x0C, kPll700));
    // Addresses are nine times the chip number: 18 is chip 2, 45 is chip 5, 72 is chip 8, 81 is
    // chip 9 and 99 is chip 11. All of these writes come after set_up_chips(), which opened the
    // full set of cores.
    fpga_->uart_send(write_chip(45, 0x0C, kPll350));
    fpga_->uart_send(write_chip(72, 0x0C, kPll700));
    // Ten bits set out of the twenty in 0xFFFFF, which is half the cores.
    fpga_->uart_send(write_chip(72, 0x50, 0x3FF));
    fpga_->uart_send(write_chip(99, 0x0C, kPll700));
    fpga_->uart_send(write_chip(81, 0x0C, kPll700));
    ASSERT_EQ(sim_.control("chip 0 11 dead"), "ok");
    ASSERT_EQ(sim_.control("chip 0 9 rate 0.25"), "ok");
    // Both refused lines must leave the rate at 0.25, which the ratio for chip 9 further down
    // depends on.
    EXPECT_EQ(sim_.control("chip 0 9 rate -1"), "error: expected rate F (0 to 100)");
    EXPECT_EQ(sim_.control("chip 0 9 slow"), "error: expected dead, alive or rate F");
    const Bytes body = [] {
        Bytes b{0x42};
        for (int i = 0; i < 48; ++i) b.push_back(uint8_t(i * 7));
        return b;
    }();
    fpga_->uart_send(work_packet(body));
    Bytes got;
    eventually(
        [&] {
            const Bytes more = fpga_->uart_receive();
            got.insert(got.end(), more.begin(), more.end());
            return false;
        },
        2000);
    const ChainState st = sim_.state().chains[0];
    const double full = double(st.chips[2].nonces);
    // Chip 2 is the measure for the others. About 260 nonces are due in two seconds, and the low
    // limit leaves room for a slow machine. Comparing ratios takes the machine's speed out of the
    // checks below.
    EXPECT_GT(full, 80);
    EXPECT_NEAR(double(st.chips[5].nonces) / full, 0.5, 0.2) << "half the clock";
    EXPECT_NEAR(double(st.chips[8].nonces) / full, 0.5, 0.2) << "half the cores";
    EXPECT_NEAR(double(st.chips[9].nonces) / full, 0.25, 0.12) << "slowed";
    EXPECT_EQ(st.chips[11].nonces, 0u) << "dead";
    EXPECT_EQ(st.chips[0].nonces, 0u) << "no clock set";
    // Every result is a real Eaglesong nonce of the work, from the chip that owns its
    // top byte, reporting its true zero-bit count (at least the test ticket's 8).
    ASSERT_GE(got.size(), 10 * size_t(full));
    // Skips the work counter in body[0], as the search takes the 48-byte input alone.
    const CkbSearch search(body.data() + 1);
    size_t checked = 0;
    for (size_t k = 0; k + 10 <= got.size(); k += 10) {
        const uint8_t* p = got.data() + k;
        ASSERT_EQ(p[0], 0xAA);
        EXPECT_EQ(p[8], 0x42);
        EXPECT_TRUE(p[2] / 9 == 2 || p[2] / 9 == 5 || p[2] / 9 == 8 || p[2] / 9 == 9) << int(p[2]);
        // The nonce starts at byte 2 of the packet. The zero bits are worked out anew from the
        // work and this nonce and must equal what the chip reported in byte 7.
        const int zeros = search.zero_bits(p + 2);
        EXPECT_EQ(p[7], zeros);
        EXPECT_GE(zeros, 8);
        ++checked;
    }
    // No odd bytes at the end: the whole stream was made of complete results.
    EXPECT_EQ(checked * 10, got.size());
    Json js = state_json(sim_);
    json_t* scale = json_object_get(js.get(), "hash_scale");
    EXPECT_EQ(json_number_value(json_object_get(scale, "factor")), 40.0);
    EXPECT_EQ(json_integer_value(json_object_get(scale, "test_ticket")), 8);
}

// The vbk chips search with the simulator's own vBlake: real nonces of the work at the test
// ticket, each with its true zero-bit count. Known-answer mode announces no ticket.
TEST_F(SimTest, VbkChipsSearchTheirWorkWithVblake) {
    SimOptions o;
    o.algo = "vbk";
    o.chains = 2;
    o.hash_scale = 20;  // about 33 nonces per second per chain
    o.vectors_only = true;
    start(o);
    EXPECT_EQ(fpga_->test_ticket(), 10u);
    EXPECT_EQ(fpga_->known_answers(), 0u);
    power_chain0();
    set_up_chips(4, 64);
    fpga_->uart_send(write_all_chips(0x14, 32));
    fpga_->uart_send(write_all_chips(0x84, 31));
    Bytes body{0x40, 77};
    for (int i = 0; i < 64; ++i) body.push_back(uint8_t(i * 5 + 3));
    fpga_->uart_send(work_packet(body));
    const auto r = replies(10, 20);
    ASSERT_GE(r.size(), 20u);
    std::set<int> chips;
    for (const Bytes& p : r) {
        uint8_t header[64], digest[24];
        // The hashed header is put together again from the first 60 bytes of the work and the four
        // nonce bytes of the result. body starts with two bytes that are not part of the header.
        std::memcpy(header, body.data() + 2, 60);
        std::memcpy(header + 60, p.data() + 3, 4);
        vblake(header, digest);
        EXPECT_EQ(p[2], 0x08);
        EXPECT_EQ(p[8], 77);
        EXPECT_EQ(int(p[7]), vblake_zero_bits(digest));
        EXPECT_GE(int(p[7]), 10);
        // The nonce's top byte divided by 64 gives the chip, in line with the addresses 0, 64, 128
        // and 192. Twenty results may by chance miss one of the four chips, so three are enough.
        chips.insert(p[3] / 64);
    }
    EXPECT_GE(chips.size(), 3u) << "every chip searches its own range";
    sim_.stop();
    // The same options with the search switched off. The announced ticket drops to 0 and the
    // known-answer mark goes to 1, so a client can tell the two modes apart.
    o.known_answers = true;
    start(o);
    EXPECT_EQ(fpga_->test_ticket(), 0u);
    EXPECT_EQ(fpga_->known_answers(), 1u);
}

// Only chips that send known answers alone announce it: the cycle coins always, the coins
// that search in known-answer mode; beam's results come at a chip's rate.
TEST(SimAnnouncements, KnownAnswersOnlyByChipTypeAndMode) {
    const struct {
        const char* algo;
        bool known_answer_mode, announced;
    } cases[] = {{"grin29", false, true}, {"ae", false, true},   {"beam", false, false},
                 {"beam", true, false},   {"ckb", false, false}, {"ckb", true, true},
                 {"vbk", false, false},   {"vbk", true, true},   {"nothing", false, false}};
    // Works on the options alone, with no simulator started. A name that is no chip type, like the
    // last one, announces nothing.
    for (const auto& c : cases) {
        SimOptions o;
        o.algo = c.algo;
        o.known_answers = c.known_answer_mode;
        EXPECT_EQ(announced_known_answers(o), c.announced) << c.algo << " " << c.known_answer_mode;
    }
}

TEST(SimVblake, MatchesTheKnownAnswerVectors) {
    Json v = load_json(vectors_dir() + "/vblake.json");
    ASSERT_TRUE(v);
    json_t* e;
    size_t i;
    int n = 0;
    json_array_foreach(json_object_get(v.get(), "vectors"), i, e) {
        const Bytes header = hex(json_string_value(json_object_get(e, "header_hex")));
        // vblake() takes no length and hashes a 64-byte header, so entries of another size are
        // passed over. They are not counted in n either, and the check at the end makes sure that
        // enough were really tested.
        if (header.size() != 64) continue;
        uint8_t out[24];
        vblake(header.data(), out);
        EXPECT_EQ(Bytes(out, out + 24), hex(json_string_value(json_object_get(e, "digest_hex"))))
            << json_string_value(json_object_get(e, "name"));
        EXPECT_EQ(vblake_zero_bits(out),
                  json_integer_value(json_object_get(e, "leading_zero_bits_first8")));
        ++n;
    }
    EXPECT_GT(n, 3);
}

TEST(SimEaglesong, MatchesTheKnownAnswerVectors) {
    Json v = load_json(vectors_dir() + "/eaglesong.json");
    ASSERT_TRUE(v);
    json_t* e;
    size_t i;
    json_array_foreach(json_object_get(v.get(), "vectors"), i, e) {
        const Bytes in = hex(json_string_value(json_object_get(e, "input_hex")));
        uint8_t out[32];
        eaglesong(in.data(), in.size(), out);
        EXPECT_EQ(Bytes(out, out + 32), hex(json_string_value(json_object_get(e, "digest_hex"))))
            << json_string_value(json_object_get(e, "name"));
    }
    Json pow = load_json(vectors_dir() + "/ckb_pow.json");
    json_array_foreach(json_object_get(pow.get(), "vectors"), i, e) {
        const Bytes in = hex(json_string_value(json_object_get(e, "eaglesong_input_hex")));
        // The input already holds its answer, so the search is set up with it and then asked about
        // its own nonce at offset 43. This checks CkbSearch apart from the plain hash tested
        // above.
        EXPECT_EQ(CkbSearch(in.data()).zero_bits(in.data() + 43),
                  json_integer_value(json_object_get(e, "leading_zero_bits")));
    }
}
