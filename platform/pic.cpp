#include "platform/pic.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/diag.h"
#include "platform/i2c.h"

// Keeps a request and its reply together. It is the outermost of the I2C locks, taken before the
// two inside the iic_ and i2c_ layers, and exchange takes it itself, so callers must not hold it.
basalt::Mutex i2c_mutex;

// The pauses in the functions below go through here. Being weak, it gives way at link time to
// another definition of the same name, which can shorten or skip the waits.
__attribute__((weak)) void pic_pause_ms(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

// Room for 6 bytes of framing and 34 of data, which is what the largest flash write needs:
// address, count and 32 bytes.
constexpr int kMaxFrame = 40;
constexpr int kMaxReply = 40;
constexpr int kFlashFrame = 40;  // the flash-data write is always 40 bytes on the wire
constexpr int kPicFlashWords = 2432;
constexpr int kEraseLoops = 76;

void sleep_ms(int ms) { pic_pause_ms(ms); }

// Adds up in 32 bits and keeps the low 16; a full 40-byte frame reaches at most 40 * 255 = 10200,
// so nothing is cut off.
uint16_t sum16(const uint8_t* p, int n) {
    uint32_t s = 0;
    for (int i = 0; i < n; ++i) s += p[i];
    return static_cast<uint16_t>(s);
}

// Holds the raw results of iic_write and iic_read, which are negative on errors; read stays 0 when
// the request did not go out completely.
struct Transfer {
    int written;
    int read;
};

// One exchange: request, wait, reply, all under i2c_mutex. The reply buffer is zeroed
// first, so a failed transfer reads as a rejected reply.
Transfer exchange(int h, const uint8_t* frame, int frame_len, int wait_ms, uint8_t* reply,
                  int reply_len) EXCLUDES(i2c_mutex) {
    std::memset(reply, 0, static_cast<size_t>(reply_len));
    // Held during the wait too: a request from another thread in between could otherwise receive
    // or disturb this reply. The price is that exchanges with other chains wait as well.
    basalt::LockGuard lock(i2c_mutex);
    Transfer t{iic_write(h, frame, frame_len), 0};
    if (t.written != frame_len) return t;
    sleep_ms(wait_ms);
    t.read = iic_read(h, reply, reply_len);
    return t;
}

// Builds the frame and runs the exchange. If wire_len is larger than the frame, the zeros already
// in the buffer are sent after the checksum as padding.
Transfer request(int h, PicCmd cmd, const uint8_t* data, int dlen, int wait_ms, uint8_t* reply,
                 int reply_len, int wire_len = 0) {
    uint8_t frame[kMaxFrame] = {};
    int len = pic_build_frame(pic_code(cmd), data, dlen, frame, sizeof frame);
    if (len < 0) {
        // Without this the caller would judge an uninitialised buffer, since exchange is not
        // reached to clear it.
        std::memset(reply, 0, static_cast<size_t>(reply_len));
        return {-1, 0};
    }
    return exchange(h, frame, wire_len > len ? wire_len : len, wait_ms, reply, reply_len);
}

// Selects the wording of the log message; the result of the command does not depend on it.
enum class AckStyle { Chain, Slave, Plain, Pointer };

// A command answered by "cmd 01".
int ack_command(int h, const char* fn, PicCmd cmd, const uint8_t* data, int dlen, int wait_ms,
                int then_ms, AckStyle style) {
    // The transfer counts can be ignored here: after a failed transfer r[1] is still 0 and the
    // test for 0x01 fails.
    uint8_t r[2];
    request(h, cmd, data, dlen, wait_ms, r, sizeof r);
    // Runs after request has released i2c_mutex, so other threads can use the bus meanwhile. It is
    // also served after a failure.
    sleep_ms(then_ms);
    bool ok = r[0] == pic_code(cmd) && r[1] == 0x01;
    switch (style) {
        case AckStyle::Chain:
            if (ok)
                PLAT_PRINT("%s ok\n", fn);
            else
                PLAT_PRINT(
                    "%s chain %d failed! read_back_data[0] = 0x%02x, read_back_data[1] = 0x%02x\n",
                    fn, h, r[0], r[1]);
            break;
        case AckStyle::Slave:
            if (ok)
                PLAT_PRINT("%s %02x ok\n", fn, h);
            else
                PLAT_PRINT(
                    "%s i2c-slave %d failed! read_back_data[0] = 0x%02x, read_back_data[1] = "
                    "0x%02x\n\n",
                    fn, h, r[0], r[1]);
            break;
        case AckStyle::Plain:
            if (ok)
                PLAT_PRINT("\n--- %s ok\n\n", fn);
            else
                PLAT_PRINT(
                    "\n--- %s failed! read_back_data[0] = 0x%02x, read_back_data[1] = 0x%02x\n\n",
                    fn, r[0], r[1]);
            break;
        case AckStyle::Pointer:
            if (ok)
                PLAT_PRINT("\n--- %s ok\n", fn);
            else
                PLAT_PRINT(
                    "\n--- %s failed! read_back_data[0] = 0x%02x, read_back_data[1] = 0x%02x\n", fn,
                    r[0], r[1]);
            break;
    }
    return ok ? 0 : -1;
}

// Collects the bytes into one string so that they appear as a single log line. The longest item,
// for a two-digit index, has 26 characters.
void print_reply(const char* fn, const uint8_t* r, int n) {
    std::string line = "--- ";
    line += fn;
    char item[48];
    for (int i = 0; i < n; ++i) {
        std::snprintf(item, sizeof item, " read_back_data[%d] = 0x%02x", i, r[i]);
        line += item;
    }
    PLAT_PRINT("%s\n", line.c_str());
}

// A command answered by "len cmd data.. sum_hi sum_lo"; reply_len is what is read,
// expected_len the reply's own length byte. On success the reply is in r.
int data_command(int h, const char* fn, PicCmd cmd, const uint8_t* data, int dlen, int wait_ms,
                 int then_ms, uint8_t* r, int reply_len, int expected_len, bool print_bytes) {
    request(h, cmd, data, dlen, wait_ms, r, reply_len);
    sleep_ms(then_ms);
    if (print_bytes) print_reply(fn, r, reply_len);
    // The last two conditions protect the indexing below: a length under 4 has no room for the
    // length, the command and the checksum, and one above reply_len would reach past the bytes
    // read.
    if (r[0] != expected_len || r[1] != pic_code(cmd) || expected_len < 4 ||
        expected_len > reply_len) {
        PLAT_PRINT("\n--- %s failed!\n\n", fn);
        return -1;
    }
    // Covers everything before the checksum, including the length byte. In a 6-byte reply bytes 0
    // to 3 are added up and compared with bytes 4 and 5, high byte first.
    uint16_t sum = sum16(r, expected_len - 2);
    uint16_t got = static_cast<uint16_t>(r[expected_len - 2] << 8 | r[expected_len - 1]);
    if (sum != got) {
        PLAT_PRINT("\n--- %s failed! crc = 0x%04x\n\n", fn, sum);
        return -1;
    }
    return 0;
}

// One regulator pass-through exchange (reply "xx 32 01 ..").
bool dc_dc_exchange(int h, const uint8_t* data, int dlen, uint8_t* r, const char* fn,
                    bool log_reject) {
    // Returns true when the controller accepted the request; r[3] and r[4] are then left for the
    // caller. log_reject controls just the message for a refusal, while transfer errors are logged
    // in either case.
    Transfer t = request(h, PicCmd::dc_dc, data, dlen, 200, r, 5);
    // The frame adds 4 bytes before the data and 2 after it, so three data bytes must show up as 9
    // written.
    if (t.written != 4 + dlen + 2) {
        applog(LOG_ERR, "%s write iic err\n", fn);
        return false;
    }
    if (t.read != 5) {
        applog(LOG_ERR, "%s read iic err\n", fn);
        return false;
    }
    bool ok = r[1] == pic_code(PicCmd::dc_dc) && r[2] == 0x01;
    if (!ok && log_reject)
        applog(LOG_ERR,
               "--- %s failed! read_back_data[0] = 0x%02x, read_back_data[1] = 0x%02x, "
               "read_back_data[2] = 0x%02x, "
               "read_back_data[3] = 0x%02x\n\n",
               fn, r[0], r[1], r[2], r[3]);
    return ok;
}

// An empty variable counts as unset.
const char* pic_app_path() {
    const char* env = std::getenv("BASALT_PIC_APP");
    return env && *env ? env : "/mnt/card/pic16f1704_app.txt";
}

}  // namespace

// Lays out 55 AA, length, command, data and a two-byte sum, and returns the frame size or -1. The
// length counts itself, the command, the data and the sum, but not 55 AA. A command 0x10 with the
// single data byte 0x01 gives 55 AA 05 10 01 00 16, because 05 + 10 + 01 is 16 in hex.
int pic_build_frame(uint8_t cmd, const uint8_t* data, int data_len, uint8_t* out, int out_size) {
    // Refuses a frame that would not fit the output buffer or whose length would not fit its
    // single byte.
    if (data_len < 0 || (data_len > 0 && !data) || !out || 6 + data_len > out_size ||
        4 + data_len > 0xFF)
        return -1;
    int L = 4 + data_len;
    out[0] = 0x55;
    out[1] = 0xAA;
    out[2] = static_cast<uint8_t>(L);
    out[3] = cmd;
    if (data_len > 0) std::memcpy(out + 4, data, static_cast<size_t>(data_len));
    // Starts at the length byte; the two leading marker bytes are not part of the sum.
    uint16_t sum = sum16(out + 2, 2 + data_len);
    // The flash-data commands leave their address byte out of the sum.
    if ((cmd == pic_code(PicCmd::write_flash_data) || cmd == pic_code(PicCmd::read_flash_data)) &&
        data_len > 0)
        sum = static_cast<uint16_t>(sum - data[0]);
    out[4 + data_len] = static_cast<uint8_t>(sum >> 8);
    out[5 + data_len] = static_cast<uint8_t>(sum);
    return 6 + data_len;
}

int set_PIC16F1704_flash_pointer(int h, uint8_t addr_h, uint8_t addr_l) {
    const uint8_t d[2] = {addr_h, addr_l};
    return ack_command(h, __func__, PicCmd::set_flash_pointer, d, 2, 100, 0, AckStyle::Pointer);
}

// Reads exactly 16 bytes from data16, so the caller has to pad a shorter block.
int send_data_to_PIC16F1704(int h, const uint8_t* data16) {
    if (!data16) return -1;
    return ack_command(h, __func__, PicCmd::send_data, data16, 16, 100, 0, AckStyle::Plain);
}

// The 20 bytes (0x14) are length, command, 16 data bytes and two of checksum. out16 may be null to
// run the read for its log output and result alone.
int read_PIC16F1704_flash_data(int h, uint8_t* out16) {
    uint8_t r[20];
    if (data_command(h, __func__, PicCmd::read_flash, nullptr, 0, 300, 100, r, 20, 0x14, true) != 0)
        return -1;
    if (out16) std::memcpy(out16, r + 2, 16);
    PLAT_PRINT("\n--- %s ok\n\n", __func__);
    return 0;
}

int erase_PIC16F1704_flash(int h) {
    return ack_command(h, __func__, PicCmd::erase_flash, nullptr, 0, 100, 200, AckStyle::Plain);
}

int write_data_into_PIC16F1704_flash(int h) {
    return ack_command(h, __func__, PicCmd::write_flash, nullptr, 0, 200, 200, AckStyle::Plain);
}

int jump_from_loader_to_app_PIC16F1704(int h) {
    return ack_command(h, __func__, PicCmd::jump_to_app, nullptr, 0, 200, 300, AckStyle::Chain);
}

// Blocks for about 1.2 seconds: 200 ms until the reply is read and another 1000 ms before
// returning, so that the next command does not follow the reset at once.
int reset_PIC16F1704_pic(int h) {
    return ack_command(h, __func__, PicCmd::reset, nullptr, 0, 200, 1000, AckStyle::Slave);
}

// The address arrives high byte first in r[2] and r[3]; either output may be null.
int read_PIC16F1704_flash_pointer(int h, uint8_t* addr_h, uint8_t* addr_l) {
    uint8_t r[6];
    if (data_command(h, __func__, PicCmd::read_flash_pointer, nullptr, 0, 100, 0, r, 6, 6, false) !=
        0)
        return -1;
    if (addr_h) *addr_h = r[2];
    if (addr_l) *addr_l = r[3];
    PLAT_PRINT("\n--- %s ok! flash_addr_h = 0x%02x, flash_addr_l = 0x%02x\n\n", __func__, r[2],
               r[3]);
    return 0;
}

// Sends a raw one-byte code, unlike write_dc_dc, which takes millivolts.
int set_PIC16F1704_voltage(int h, uint8_t code) {
    return ack_command(h, __func__, PicCmd::set_voltage, &code, 1, 200, 200, AckStyle::Plain);
}

// Sends exactly 12 bytes and waits 400 ms for the answer, the longest reply wait of these
// commands.
int write_hash_ID_PIC16F1704(int h, const uint8_t* id12) {
    if (!id12) return -1;
    return ack_command(h, __func__, PicCmd::write_hash_id, id12, 12, 400, 200, AckStyle::Plain);
}

int read_hash_id_PIC16F1704(int h, uint8_t* out12) {
    uint8_t r[16];
    if (data_command(h, __func__, PicCmd::read_hash_id, nullptr, 0, 200, 0, r, 16, 0x10, false) !=
        0)
        return -1;
    if (out12) std::memcpy(out12, r + 2, 12);
    PLAT_PRINT("\n--- %s ok\n\n", __func__);
    return 0;
}

// Adds no pause after the answer; power_on_hal and power_off_hal wait 300 ms themselves.
int enable_PIC16F1704_dc_dc(int h, uint8_t on) {
    return ack_command(h, __func__, PicCmd::enable_dc_dc, &on, 1, 200, 0, AckStyle::Chain);
}

// Does not go through ack_command because this reply has another byte in front: the command is at
// index 1 and the 0x01 at index 2. Acceptance rests on these two bytes.
int heart_beat_PIC16F1704(int h) {
    uint8_t r[6];
    request(h, PicCmd::heartbeat, nullptr, 0, 200, r, sizeof r);
    if (r[1] == pic_code(PicCmd::heartbeat) && r[2] == 0x01) {
        PLAT_PRINT("%s %02x ok\n", __func__, h);
        return 0;
    }
    PLAT_PRINT("%s chain %d failed!\n", __func__, h);
    PLAT_PRINT(
        "%s: read_back_data[0] = 0x%x, read_back_data[1] = 0x%x, read_back_data[2] = 0x%x, "
        "read_back_data[3] = 0x%x, read_back_data[4] = 0x%x, read_back_data[5] = 0x%x\n",
        __func__, r[0], r[1], r[2], r[3], r[4], r[5]);
    return -1;
}

int get_PIC16F1704_software_version(int h, uint8_t* version) {
    uint8_t r[5];
    if (data_command(h, __func__, PicCmd::software_version, nullptr, 0, 200, 200, r, 5, 5, false) !=
        0)
        return -1;
    if (version) *version = r[2];
    PLAT_PRINT("\n--- %s ok, version = 0x%02x\n\n", __func__, r[2]);
    return 0;
}

// On failure *code is left as it was, so a caller that needs a defined value must set one
// beforehand.
int get_PIC16F1704_voltage(int h, uint8_t* code) {
    uint8_t r[5];
    if (data_command(h, __func__, PicCmd::get_voltage, nullptr, 0, 200, 0, r, 5, 5, true) != 0)
        return -1;
    if (code) *code = r[2];
    PLAT_PRINT("\n--- %s ok, voltage = 0x%02x\n\n", __func__, r[2]);
    return 0;
}

int write_temperature_offset_PIC16F1704(int h, const uint8_t* data8) {
    if (!data8) return -1;
    return ack_command(h, __func__, PicCmd::write_temperature_offset, data8, 8, 200, 200,
                       AckStyle::Plain);
}

// The reply holds length, command, 8 data bytes and two of checksum, which makes the 12 (0x0C)
// expected here.
int read_temperature_offset_PIC16F1704(int h, uint8_t* out8) {
    uint8_t r[12];
    if (data_command(h, __func__, PicCmd::read_temperature_offset, nullptr, 0, 200, 0, r, 12, 0x0C,
                     true) != 0)
        return -1;
    if (out8) std::memcpy(out8, r + 2, 8);
    PLAT_PRINT("\n--- %s ok\n\n", __func__);
    return 0;
}

// The high byte goes first whatever the host order is: 600 (0x0258) is sent as 02 58.
int save_freq_PIC16F1704(int h, uint16_t freq) {
    const uint8_t d[2] = {static_cast<uint8_t>(freq >> 8), static_cast<uint8_t>(freq)};
    return ack_command(h, __func__, PicCmd::save_freq, d, 2, 300, 200, AckStyle::Plain);
}

// Joins the two bytes in the order save_freq_PIC16F1704 sends them. *freq stays untouched on
// failure, and operation 0x25 in the device layer counts on that to hand back 0.
int get_PIC16F1704_freq(int h, uint16_t* freq) {
    uint8_t r[6];
    if (data_command(h, __func__, PicCmd::get_freq, nullptr, 0, 300, 200, r, 6, 6, true) != 0)
        return -1;
    uint16_t f = static_cast<uint16_t>(r[2] << 8 | r[3]);
    if (freq) *freq = f;
    PLAT_PRINT("\n--- %s ok, freq = %d\n\n", __func__, f);
    return 0;
}

int write_data_to_PIC16F1704_flash(int h, const uint8_t* data, int addr, int n) {
    // The request must fit the 40-byte frame: 8 bytes of framing and n data bytes.
    if (n < 0 || n > kFlashFrame - 8 || (n > 0 && !data)) return -1;
    // The low byte of addr comes first and is the byte that pic_build_frame leaves out of the
    // checksum; the rest of d stays zero.
    uint8_t d[kFlashFrame] = {static_cast<uint8_t>(addr), static_cast<uint8_t>(n)};
    if (n > 0) std::memcpy(d + 2, data, static_cast<size_t>(n));
    uint8_t r[5];
    // Sent as 40 bytes whatever n is. With n = 8 the frame proper has 6 + 2 + 8 = 16 bytes, and 24
    // zeros follow it.
    request(h, PicCmd::write_flash_data, d, 2 + n, 200, r, sizeof r, kFlashFrame);
    if (r[0] == 0x05 && r[1] == pic_code(PicCmd::write_flash_data) && r[2] == 0x01) {
        PLAT_PRINT("\n--- %s ok\n\n", __func__);
        return 0;
    }
    PLAT_PRINT(
        "\n--- %s failed! read_back_data[0] = 0x%02x, read_back_data[1] = 0x%02x, "
        "read_back_data[2] = 0x%02x\n\n",
        __func__, r[0], r[1], r[2]);
    return -1;
}

// Reads 40 bytes each time and lets data_command judge the first n + 5 of them: length, command,
// status, n data bytes and two of checksum. For n = 16 the reply must announce 21.
int read_data_from_PIC16F1704_flash(int h, uint8_t* out, int addr, int n) {
    // The reply (n + 5 bytes) must fit the 40 bytes read.
    if (n < 0 || n > kMaxReply - 5 || (n > 0 && !out)) return -1;
    const uint8_t d[2] = {static_cast<uint8_t>(addr), static_cast<uint8_t>(n)};
    uint8_t r[kMaxReply];
    if (data_command(h, __func__, PicCmd::read_flash_data, d, 2, 200, 0, r, kMaxReply, n + 5,
                     true) != 0)
        return -1;
    // A reply can be intact and still carry a refusal in its status byte, so this is checked apart
    // from the checksum. out is not written before this point.
    if (r[2] != 0x01) {
        PLAT_PRINT("\n--- %s failed!\n\n", __func__);
        return -1;
    }
    if (n > 0) std::memcpy(out, r + 3, static_cast<size_t>(n));
    PLAT_PRINT("\n--- %s ok\n\n", __func__);
    return 0;
}

// out2 is filled only from an accepted reply, low byte first. A transfer error returns 0 just as a
// success does, so callers preset out2 to zero and judge the value they find there.
int read_dc_dc(int h, uint8_t domain, uint8_t* out2) {
    // The address is shifted up by one with the read bit set; write_dc_dc uses the same address
    // with that bit clear.
    const uint8_t d[3] = {static_cast<uint8_t>(domain * 2 + 1), 0x21, 0x02};
    uint8_t r[5];
    Transfer t = request(h, PicCmd::dc_dc, d, 3, 200, r, 5);
    if (t.written != 9) {
        applog(LOG_ERR, "%s write iic err\n", __func__);
        return 0;
    }
    if (t.read != 5) {
        applog(LOG_ERR, "%s read iic err\n", __func__);
        return 0;
    }
    if (r[1] == pic_code(PicCmd::dc_dc) && r[2] == 0x01) {
        if (out2) {
            out2[0] = r[3];
            out2[1] = r[4];
        }
        return 0;
    }
    applog(LOG_ERR,
           "--- %s failed! read_back_data[0] = 0x%02x, read_back_data[1] = 0x%02x, "
           "read_back_data[2] = 0x%02x, "
           "read_back_data[3] = 0x%02x\n",
           __func__, r[0], r[1], r[2], r[3]);
    return -1;
}

// Writes the voltage, reads it back and repeats up to four times until the two agree. The result
// is the last value read, so a caller sees a failure by comparing it with the request. A full run
// of misses costs up to 4 * 900 + 3 * 200 = 4200 ms in fixed waits.
int write_dc_dc(int h, uint8_t domain, int millivolts) {
    int mv = millivolts;
    // A request out of range is not refused: it is logged and replaced, and the default is what
    // gets written and compared.
    if (mv < kDcDcMinMv || mv > kDcDcMaxMv) {
        applog(LOG_NOTICE, "illegal voltage [%d, %d], set default voltage %d\n", kDcDcMinMv,
               kDcDcMaxMv, kDcDcDefaultMv);
        mv = kDcDcDefaultMv;
    }
    const uint8_t a = static_cast<uint8_t>(domain * 2);
    int value = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint8_t r[5];
        const uint8_t page[3] = {a, 0x00, 0xFF};
        dc_dc_exchange(h, page, 3, r, "write_dc_dc", true);
        sleep_ms(100);
        // Low byte first, the opposite of the controller's own two-byte fields: 1200 (0x04B0) goes
        // out as B0 04.
        const uint8_t vout[4] = {a, 0x21, static_cast<uint8_t>(mv & 0xFF),
                                 static_cast<uint8_t>((mv >> 8) & 0xFF)};
        dc_dc_exchange(h, vout, 4, r, "write_dc_dc", true);
        sleep_ms(200);
        // Cleared on each attempt, so a failed read gives 0 and not the value of the attempt
        // before.
        uint8_t back[2] = {0, 0};
        read_dc_dc(h, domain, back);
        value = back[0] | back[1] << 8;
        // Accepts a deviation of 9 mV either way, since the read-back need not match exactly; for
        // 900 anything from 891 to 909 ends the loop.
        if (value >= mv - 9 && value <= mv + 9) break;
        applog(LOG_NOTICE, "set vol %d, get vol %d, set again!\n", mv, value);
        // Left out after the last attempt, which has no retry to wait for.
        if (attempt < 3) sleep_ms(200);
    }
    return value;
}

// Sets the regulators in the same order as power_on_hal but leaves reset and converters alone. The
// values read back go to the log and do not influence the result.
int set_chain_isl_voltage(int h, int millivolts) {
    for (uint8_t domain : kDcDcDomains) {
        int got = write_dc_dc(h, domain, millivolts);
        applog(LOG_NOTICE, "Set one chain ISL: domain addr = %x set vol %d, get vol %d\n", domain,
               millivolts, got);
    }
    return 0;
}

// Needs room for three values; further elements of out3 are not touched. A regulator that could
// not be read is reported as 0.
int get_chain_isl_voltage(int h, uint16_t* out3, int count) {
    if (count < 3 || !out3) return -1;
    for (int i = 0; i < 3; ++i) {
        uint8_t v[2] = {0, 0};
        read_dc_dc(h, kDcDcDomains[i], v);
        out3[i] = static_cast<uint16_t>(v[0] | v[1] << 8);
        applog(LOG_NOTICE, "Get one chain ISL: domain addr = %x vol=%u\n", kDcDcDomains[i],
               out3[i]);
    }
    return 0;
}

// Sets the flash pointer to 0x0600 once and then sends the erase command 76 times without setting
// it again. A failure is remembered in rc but does not stop the loop. With 300 ms of pauses for
// each erase this takes about 23 seconds.
int erase_PIC16F1704_app_flash(int h) {
    int rc = set_PIC16F1704_flash_pointer(h, 0x06, 0x00);
    PLAT_PRINT("%s: erase_loop = %d\n", "erase_PIC16F1704_app_flash", kEraseLoops);
    for (int i = 0; i < kEraseLoops; ++i)
        if (erase_PIC16F1704_flash(h) != 0) rc = -1;
    return rc;
}

// The extra 100 ms is served whether or not the write succeeded; null data comes back as -1 from
// the call above it.
int set_temperature_offset_value(int h, const uint8_t* data8) {
    PLAT_PRINT("\n--- %s\n", "set_temperature_offset_value");
    int rc = write_temperature_offset_PIC16F1704(h, data8);
    sleep_ms(100);
    return rc;
}

// Stores eight zero bytes as the temperature offsets.
int write_sensor_info_into_pic(int h) {
    PLAT_PRINT("\n--- %s\n", "write_sensor_info_into_pic");
    const uint8_t zeros[8] = {};
    return set_temperature_offset_value(h, zeros);
}

int PIC1704_update_pic_app_program(int h) {
    PLAT_PRINT("\n--- update pic program");
    // The file is read before the controller is addressed, so a missing file leaves the controller
    // as it was.
    FILE* f = std::fopen(pic_app_path(), "r");
    if (!f) {
        PLAT_PRINT("\n%s: open pic16f1704_app.txt failed\n", __func__);
        return -1;
    }
    PLAT_PRINT("pic_flash_length = %d\n", kPicFlashWords);
    // Two bytes per word, zeroed first so that a file with fewer lines leaves the remaining words
    // at 0.
    std::vector<uint8_t> image(kPicFlashWords * 2, 0);
    char line[64];
    for (int i = 0; i < kPicFlashWords && std::fgets(line, sizeof line, f); ++i) {
        // Each line holds one hexadecimal word, stored high byte first: "3FFF" becomes 3F FF. A
        // line that does not start with a number counts as 0.
        unsigned long w = std::strtoul(line, nullptr, 16) & 0xFFFF;
        image[2 * i] = static_cast<uint8_t>(w >> 8);
        image[2 * i + 1] = static_cast<uint8_t>(w);
    }
    std::fclose(f);
    if (reset_PIC16F1704_pic(h) != 0) {
        PLAT_PRINT("!!! %s: reset pic error!\n\n", __func__);
        return -1;
    }
    erase_PIC16F1704_app_flash(h);
    // The image is read but never transferred.
    PLAT_PRINT("!!! %s: erase flash error!\n\n", __func__);
    return -1;
}
