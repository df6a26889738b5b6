#include "backend/chip_cmd.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "backend/runtime.h"
#include "base/log.h"
#include "common/blocking_queue.h"
#include "pow/crc.h"

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Preamble, command, length, body; the CRC-5 covers everything after the preamble.
int finish_frame(uint8_t* out, int len) {
    // The command byte and the body from byte 4 must be in place already, because the CRC is
    // computed here. For a 7-byte frame the length byte is 5 and the CRC covers 32 bits, bytes 2
    // to 5, and lands in byte 6.
    out[0] = 0x55;
    out[1] = 0xAA;
    out[3] = static_cast<uint8_t>(len - 2);
    out[len - 1] = BM_CRC5(out + 2, static_cast<unsigned>(8 * (len - 3))) & 0x1F;
    return len;
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The broadcast bit goes into the command byte; the address byte is still sent as given.
uint8_t command_byte(uint8_t base, const RegCmd& cmd) {
    return (cmd.flags & kRegCmdAll) ? uint8_t(base | kAllChipsBit) : base;
}

// Selects the length, the check and the field layout of a reply.
enum class ReplyKind { Chip, Core };

// Tells the scanhash thread, for the length of one read, which reply to pick out of the
// result stream: a chip reply of the register asked for (or of any register), or a core
// reply.
class ReplyWatchScope {
public:
    // The register is stored before the length, so a thread that sees the new length also finds
    // the register that belongs to it.
    ReplyWatchScope(BackendRuntime* rt, ReplyKind kind, int reg) : rt_(rt) {
        const bool chip = kind == ReplyKind::Chip;
        rt->reply_watch_reg.store(static_cast<int16_t>(chip ? reg : kAnyRegister));
        rt->reply_watch_len.store(chip ? kChipReplyLen : kCoreReplyLen);
    }
    // A length of 0 ends the watch, on every way out of the read.
    ~ReplyWatchScope() { rt_->reply_watch_len.store(0); }
    // A copy would end the watch early when it was destroyed.
    ReplyWatchScope(const ReplyWatchScope&) = delete;
    ReplyWatchScope& operator=(const ReplyWatchScope&) = delete;

private:
    BackendRuntime* rt_;
};

// Steps 1-7 of a register read after the command (or none) went out: collect replies
// from reg_queue, each with its own time-out.
RegResult collect_replies(BackendRuntime* rt, ReplyKind kind, int expected, RegReply* replies,
                          int* count, uint64_t timeout_ms) {
    // The time-out applies to each wait, so a read can last up to expected times timeout_ms. It is
    // split for the queue: 1500 ms becomes 1 s and 500000000 ns.
    const int len = kind == ReplyKind::Chip ? kChipReplyLen : kCoreReplyLen;
    const long sec = static_cast<long>(timeout_ms / 1000);
    const long nsec = static_cast<long>((timeout_ms % 1000) * 1000000);
    RegResult result = kRegOk;
    int stored = 0;
    uint8_t p[kCoreReplyLen];
    while (stored < expected) {
        if (queue_dequeue_for(rt->reg_queue, p, len, sec, nsec) == ETIMEDOUT) {
            result = kRegTimeout;
            break;
        }
        // A bad header ends the read, while a bad CRC drops just that reply and the wait goes on.
        // kRegBadCrc can therefore come back together with a full set of good replies, and a later
        // time-out replaces it.
        const RegResult check = kind == ReplyKind::Chip ? check_chip_reply(p) : check_core_reply(p);
        if (check == kRegBadHeader) {
            result = kRegBadHeader;
            break;
        }
        if (check == kRegBadCrc) {
            result = kRegBadCrc;
            continue;
        }
        RegReply& r = replies[stored++];
        std::memset(&r, 0, sizeof r);
        if (kind == ReplyKind::Chip) {
            // The value from packet bytes 2-5 lands in bytes 0-3, the chip address in byte 4 and
            // the register in byte 5. The callers in chain.cpp rely on these positions.
            std::memcpy(r.bytes, p + 2, 6);
            if (p[7] == kRegPmResponse)
                applog(LOG_WARNING, "xxx Get PM Response %02x:%08x xxx\n\n", p[7],
                       reg_reply_value(r));
        } else {
            // The core reply is laid out differently: packet bytes 4-7 come first, then 8, 9 and
            // 3.
            std::memcpy(r.bytes, p + 4, 4);
            r.bytes[4] = p[8];
            r.bytes[5] = p[9];
            r.bytes[6] = p[3];
        }
    }
    *count = stored;
    return result;
}

// A register-I/O runtime has no threads of its own: with own_response_thread a response
// thread carries the replies into its queue for the length of the read. The whole read,
// that thread included, runs under cmd_lock: concurrent reads take turns, and each stop
// request reaches the thread of its own read.
int read_register(BackendRuntime* rt, ReplyKind kind, int reg, const uint8_t* frame, int frame_len,
                  int expected, RegReply* replies, int* count, uint64_t timeout_ms,
                  bool own_response_thread) {
    basalt::LockGuard lock(rt->cmd_lock);
    ReplyWatchScope watch(rt, kind, reg);
    std::thread responses;
    if (own_response_thread) responses = std::thread(get_response, rt);
    // Leftovers of an earlier read must go before the command is sent; cleared later, the queue
    // could lose a fast reply to this one.
    queue_clear(rt->reg_queue);
    if (frame) send_reg_frame(rt, frame, frame_len);
    const RegResult r = collect_replies(rt, kind, expected, replies, count, timeout_ms);
    // The thread is joined while cmd_lock is still held, so the next read cannot start a second
    // one beside it. A std::thread destroyed without a join would end the program.
    if (own_response_thread) {
        rt->response_stop.store(1);
        responses.join();
    }
    return r;
}

bool not_inited(const BackendRuntime* rt) { return rt == nullptr || !rt->inited.load(); }

// A register-I/O runtime uses one queue for both received data and register replies.
bool is_regio(const BackendRuntime* rt) { return rt->rx_queue == rt->reg_queue; }

// Without flags a single chip is addressed, so one reply is awaited whatever expected says. On
// kRegNotInited count is not written, so callers set it to 0 beforehand.
int chip_reg_read(BackendRuntime* rt, const RegCmd* cmd, int expected, RegReply* replies,
                  int* count, uint64_t timeout_ms, bool own_response_thread) {
    if (not_inited(rt)) return kRegNotInited;
    uint8_t f[kMaxFrameLen];
    const int len = build_read_chip_reg_frame(f, *cmd);
    const int want = cmd->flags ? expected : 1;
    return read_register(rt, ReplyKind::Chip, cmd->reg, f, len, want, replies, count, timeout_ms,
                         own_response_thread);
}

int core_reg_read(BackendRuntime* rt, const RegCmd* cmd, int expected, RegReply* replies,
                  int* count, uint64_t timeout_ms, bool own_response_thread) {
    if (not_inited(rt)) return kRegNotInited;
    uint8_t f[kMaxFrameLen];
    const int len = build_read_core_reg_frame(f, *cmd);
    // One chip asked for all its cores also sends several replies, so expected counts here as it
    // does for a broadcast.
    const int want = (cmd->flags || cmd->core == kAllCores) ? expected : 1;
    return read_register(rt, ReplyKind::Core, kAnyRegister, f, len, want, replies, count,
                         timeout_ms, own_response_thread);
}

// Reads register 0 from all chips and returns how many replied. It asks for 256, one per possible
// address byte, so with fewer chips the call ends only after a 2 s wait with no further reply.
int ping(BackendRuntime* rt, bool own_response_thread) {
    if (not_inited(rt)) return kRegNotInited;
    RegCmd cmd{};
    cmd.flags = kRegCmdAll;
    RegReply replies[256];
    int count = 0;
    chip_reg_read(rt, &cmd, 256, replies, &count, 2000, own_response_thread);
    return count;
}

}  // namespace

int build_set_address_frame(uint8_t* out, uint8_t addr) {
    out[2] = kCmdSetAddress;
    out[4] = addr;
    out[5] = 0;
    return finish_frame(out, 7);
}

int build_write_chip_reg_frame(uint8_t* out, const RegCmd& cmd) {
    out[2] = command_byte(kCmdWriteReg, cmd);
    out[4] = cmd.addr;
    out[5] = cmd.reg;
    put_be32(out + 6, cmd.value);
    return finish_frame(out, 11);
}

int build_read_chip_reg_frame(uint8_t* out, const RegCmd& cmd) {
    out[2] = command_byte(kCmdReadReg, cmd);
    out[4] = cmd.addr;
    out[5] = cmd.reg;
    return finish_frame(out, 7);
}

int build_inactive_frame(uint8_t* out) {
    out[2] = kCmdInactive;
    out[4] = 0;
    out[5] = 0;
    return finish_frame(out, 7);
}

// The core number takes byte 6, which moves the value one byte on from its place in a chip
// register frame.
int build_write_core_reg_frame(uint8_t* out, const RegCmd& cmd) {
    out[2] = command_byte(kCmdWriteCore, cmd);
    out[4] = cmd.addr;
    out[5] = cmd.reg;
    out[6] = cmd.core;
    put_be32(out + 7, cmd.value);
    return finish_frame(out, 12);
}

int build_read_core_reg_frame(uint8_t* out, const RegCmd& cmd) {
    out[2] = command_byte(kCmdReadCore, cmd);
    out[4] = cmd.addr;
    out[5] = cmd.reg;
    out[6] = cmd.core;
    return finish_frame(out, 8);
}

RegResult check_chip_reply(const uint8_t* p) {
    if (p[0] != 0xAA || p[1] != 0x55) return kRegBadHeader;
    // 59 bits from byte 2: bytes 2-8 and the top 3 bits of byte 9.
    return BM_CRC5(p + 2, 59) == (p[9] & 0x1F) ? kRegOk : kRegBadCrc;
}

// Bit 6 of byte 10 must be set, and the CRC covers it: 67 bits are bytes 2-9 and the top 3 bits of
// byte 10. The low 5 bits hold the CRC itself.
RegResult check_core_reply(const uint8_t* p) {
    if (p[0] != 0xAA || p[1] != 0x55 || p[2] != 0x09 || !(p[10] & 0x40)) return kRegBadHeader;
    return BM_CRC5(p + 2, 67) == (p[10] & 0x1F) ? kRegOk : kRegBadCrc;
}

// The lock is held from the capacity check to the send, so no other sender using this function can
// take the space in between. A failed send is only logged, which is why the register writers
// return 0 regardless.
void send_reg_frame(BackendRuntime* rt, const uint8_t* frame, int len) {
    int sent;
    {
        basalt::LockGuard lock(rt->reg_lock);
        while (rt->hal->dev_get_reg_fifo_capacity_hal(rt->device_id) < len) sleep_ms(10);
        sent = rt->hal->dev_send_reg_cmd_hal(rt->device_id, frame, len);
    }
    if (sent < 1) applog(LOG_ERR, "device %d send cmd failed,errcode %d \n", rt->device_id, sent);
}

int set_chip_reg(BackendRuntime* rt, const RegCmd* cmd) {
    if (not_inited(rt)) return kRegNotInited;
    uint8_t f[kMaxFrameLen];
    send_reg_frame(rt, f, build_write_chip_reg_frame(f, *cmd));
    return 0;
}

int set_core_reg(BackendRuntime* rt, const RegCmd* cmd) {
    if (not_inited(rt)) return kRegNotInited;
    uint8_t f[kMaxFrameLen];
    send_reg_frame(rt, f, build_write_core_reg_frame(f, *cmd));
    return 0;
}

int set_inactive(BackendRuntime* rt) {
    if (not_inited(rt)) return kRegNotInited;
    uint8_t f[kMaxFrameLen];
    send_reg_frame(rt, f, build_inactive_frame(f));
    return 0;
}

// The inactive command goes out before the first address, and 100 ms pass before each address:
// three chips take about 310 ms. Addresses are sent in array order.
int set_chipaddr(BackendRuntime* rt, const uint8_t* addresses, int count) {
    if (not_inited(rt)) return kRegNotInited;
    set_inactive(rt);
    sleep_ms(10);
    uint8_t f[kMaxFrameLen];
    for (int i = 0; i < count; ++i) {
        sleep_ms(100);
        send_reg_frame(rt, f, build_set_address_frame(f, addresses[i]));
    }
    return 0;
}

// Starts no response thread, so some other thread must already be feeding reg_queue; otherwise the
// read times out.
int sync_get_chip_reg(BackendRuntime* rt, const RegCmd* cmd, int expected, RegReply* replies,
                      int* count, uint64_t timeout_ms) {
    return chip_reg_read(rt, cmd, expected, replies, count, timeout_ms, false);
}

int sync_get_core_reg(BackendRuntime* rt, const RegCmd* cmd, int expected, RegReply* replies,
                      int* count, uint64_t timeout_ms) {
    return core_reg_read(rt, cmd, expected, replies, count, timeout_ms, false);
}

// Sends no command and clears the queue first, so only replies that arrive from now on are
// returned.
int sync_get_status(BackendRuntime* rt, int expected, RegReply* replies, int* count,
                    uint64_t timeout_ms) {
    if (not_inited(rt)) return kRegNotInited;
    return read_register(rt, ReplyKind::Chip, kAnyRegister, nullptr, 0, expected, replies, count,
                         timeout_ms, false);
}

// Replies already queued are kept and returned first. Since this path bypasses read_register, it
// takes cmd_lock and sets the watch itself.
int sync_get_status_unclear(BackendRuntime* rt, int expected, RegReply* replies, int* count,
                            uint64_t timeout_ms) {
    if (not_inited(rt)) return kRegNotInited;
    basalt::LockGuard lock(rt->cmd_lock);
    ReplyWatchScope watch(rt, ReplyKind::Chip, kAnyRegister);
    return collect_replies(rt, ReplyKind::Chip, expected, replies, count, timeout_ms);
}

int ping_allchip(BackendRuntime* rt) { return ping(rt, false); }

// ---- by device number ----

namespace {

// A created chain with this number takes precedence; the register-I/O runtime is the fallback.
BackendRuntime* runtime_by_id(int device_id) {
    int n = 0;
    BackendRuntime** all = get_all_created_runtime(&n);
    for (int i = 0; i < n; ++i)
        if (all[i] && all[i]->device_id == device_id) return all[i];
    return get_fake_regio_runtime(device_id);
}

}  // namespace

int set_chip_reg_by_id(int device_id, const RegCmd* cmd) {
    return set_chip_reg(runtime_by_id(device_id), cmd);
}
int set_core_reg_by_id(int device_id, const RegCmd* cmd) {
    return set_core_reg(runtime_by_id(device_id), cmd);
}
int set_inactive_by_id(int device_id) { return set_inactive(runtime_by_id(device_id)); }
int set_chipaddr_by_id(int device_id, const uint8_t* addresses, int count) {
    return set_chipaddr(runtime_by_id(device_id), addresses, count);
}
int sync_get_chip_reg_by_id(int device_id, const RegCmd* cmd, int expected, RegReply* replies,
                            int* count, uint64_t timeout_ms) {
    BackendRuntime* rt = runtime_by_id(device_id);
    // The null test is needed here because the argument is evaluated before chip_reg_read makes
    // its own check.
    return chip_reg_read(rt, cmd, expected, replies, count, timeout_ms, rt && is_regio(rt));
}
int sync_get_core_reg_by_id(int device_id, const RegCmd* cmd, int expected, RegReply* replies,
                            int* count, uint64_t timeout_ms) {
    BackendRuntime* rt = runtime_by_id(device_id);
    return core_reg_read(rt, cmd, expected, replies, count, timeout_ms, rt && is_regio(rt));
}
int ping_allchip_by_id(int device_id) {
    BackendRuntime* rt = runtime_by_id(device_id);
    return ping(rt, rt && is_regio(rt));
}

// Spreads the addresses evenly over the byte range: 3 chips give a step of 85 and addresses 0, 85
// and 170. They are distinct for counts up to 256. A count of zero or less leaves the buffer
// untouched and avoids the division by zero.
void makeup_chip_addr(uint8_t* buffer, int count) {
    if (count <= 0) return;
    const int step = 256 / count;
    for (int i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>((i * step) & 0xFF);
}
