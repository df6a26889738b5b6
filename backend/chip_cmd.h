// Command frames to the hashing chips and the register access built on them.
#pragma once

#include <cstddef>
#include <cstdint>

struct BackendRuntime;

// Command codes of the frames to the chips (byte 2 after the 55 AA preamble).
enum ChipCommand : uint8_t {
    kCmdSetAddress = 0x40,
    kCmdWriteReg = 0x41,
    kCmdReadReg = 0x42,
    kCmdWriteCore = 0x44,
    kCmdReadCore = 0x45,
    kCmdInactive = 0x53,
    // Work packets: the normal form, and the form used while cmd_mode is 1.
    kCmdWork = 0x20,
    kCmdWorkMode1 = 0x30,
};
// The all-chips form of a command sets bit 4.
constexpr uint8_t kAllChipsBit = 0x10;

// Chip registers.
enum ChipRegister : uint8_t {
    kRegChipId = 0x00,
    kRegPll = 0x0C,
    kRegTicketMask = 0x14,
    kRegMisc = 0x1C,
    kRegSensor = 0x20,
    kRegSoftReset = 0x44,
    kRegCoreEnable = 0x84,
    kRegBootConfig = 0xFC,
};
// Core registers.
enum CoreRegister : uint8_t {
    kCoreRegDoubleResult = 0x02,
};
// A chip-register reply carrying this register is a power-management report.
constexpr uint8_t kRegPmResponse = 0x3C;

// The argument of every register function.
struct RegCmd {
    uint32_t value;
    uint8_t flags;  // bit 0: all chips at once
    uint8_t addr;
    uint8_t reg;
    uint8_t core;  // 0xFF: every core of the chip
};
static_assert(sizeof(RegCmd) == 8);

constexpr uint8_t kRegCmdAll = 0x01;
constexpr uint8_t kAllCores = 0xFF;

// One stored register reply.
//  chip register: bytes 0-3 the value as it arrived (most significant first), 4 the chip
//  address, 5 the register. Core register: 0-3 the value, 4 and 5 reply bytes 8 and 9,
//  6 reply byte 3.
struct RegReply {
    uint8_t bytes[8];
};
static_assert(sizeof(RegReply) == 8);

inline uint32_t reg_reply_value(const RegReply& r) {
    return (uint32_t(r.bytes[0]) << 24) | (uint32_t(r.bytes[1]) << 16) |
           (uint32_t(r.bytes[2]) << 8) | r.bytes[3];
}

// Results of the register functions.
enum RegResult : int {
    kRegOk = 0,
    kRegBadHeader = 1,
    kRegBadCrc = 2,
    kRegTimeout = 3,
    kRegNotInited = 4,  // the runtime is not initialised: nothing was sent
};

constexpr int kChipReplyLen = 10;
constexpr int kCoreReplyLen = 11;
constexpr int kMaxFrameLen = 12;

// Frame builders: write the whole frame (preamble, command, length, body, CRC-5) into
// out (room for kMaxFrameLen) and return its length.
int build_set_address_frame(uint8_t* out, uint8_t addr);
int build_write_chip_reg_frame(uint8_t* out, const RegCmd& cmd);
int build_read_chip_reg_frame(uint8_t* out, const RegCmd& cmd);
int build_inactive_frame(uint8_t* out);
int build_write_core_reg_frame(uint8_t* out, const RegCmd& cmd);
int build_read_core_reg_frame(uint8_t* out, const RegCmd& cmd);

// Reply checks on raw packets (starting AA 55): header, then CRC-5.
RegResult check_chip_reply(const uint8_t* p);  // kRegOk, kRegBadHeader or kRegBadCrc
RegResult check_core_reply(const uint8_t* p);

// Locks reg_lock, waits for FIFO room and sends one frame.
void send_reg_frame(BackendRuntime* rt, const uint8_t* frame, int len);

int set_chip_reg(BackendRuntime* rt, const RegCmd* cmd);
int set_core_reg(BackendRuntime* rt, const RegCmd* cmd);
int set_inactive(BackendRuntime* rt);
int set_chipaddr(BackendRuntime* rt, const uint8_t* addresses, int count);
int sync_get_chip_reg(BackendRuntime* rt, const RegCmd* cmd, int expected, RegReply* replies,
                      int* count, uint64_t timeout_ms);
int sync_get_core_reg(BackendRuntime* rt, const RegCmd* cmd, int expected, RegReply* replies,
                      int* count, uint64_t timeout_ms);
int sync_get_status(BackendRuntime* rt, int expected, RegReply* replies, int* count,
                    uint64_t timeout_ms);
int sync_get_status_unclear(BackendRuntime* rt, int expected, RegReply* replies, int* count,
                            uint64_t timeout_ms);
int ping_allchip(BackendRuntime* rt);

int set_chip_reg_by_id(int device_id, const RegCmd* cmd);
int set_core_reg_by_id(int device_id, const RegCmd* cmd);
int set_inactive_by_id(int device_id);
int set_chipaddr_by_id(int device_id, const uint8_t* addresses, int count);
int sync_get_chip_reg_by_id(int device_id, const RegCmd* cmd, int expected, RegReply* replies,
                            int* count, uint64_t timeout_ms);
int sync_get_core_reg_by_id(int device_id, const RegCmd* cmd, int expected, RegReply* replies,
                            int* count, uint64_t timeout_ms);
int ping_allchip_by_id(int device_id);

// Addresses spread evenly over the 256 values: address i = i * (256 / count).
void makeup_chip_addr(uint8_t* buffer, int count);
