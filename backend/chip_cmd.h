// Command frames to the hashing chips and the register access built on them.
#pragma once

#include <cstddef>
#include <cstdint>

struct BackendRuntime;

// The argument of every register function.
struct RegCmd {
    uint32_t value;
    uint8_t flags;  // bit 0: all chips at once
    uint8_t addr;
    uint8_t reg;
    uint8_t core;   // 0xFF: every core of the chip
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

// Results of the register reads.
constexpr int kRegOk = 0;
constexpr int kRegBadHeader = 1;
constexpr int kRegBadCrc = 2;
constexpr int kRegTimeout = 3;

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
int check_chip_reply(const uint8_t* p);  // kRegOk, kRegBadHeader or kRegBadCrc
int check_core_reply(const uint8_t* p);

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
void makeup_chip_addr_ckb(uint8_t* buffer, int count);
void makeup_chip_addr_vbk(uint8_t* buffer, int count);
void makeup_chip_addr_beam(uint8_t* buffer, int count);
void makeup_chip_addr_ae(uint8_t* buffer, int count);
