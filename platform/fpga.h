// The FPGA register window: logical register numbers mapped onto 32-bit words of the
// 4608-byte window. The window is the mapped device file, or, when the device path names
// a Unix-domain socket, a simulated board reached one request per access.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

// Default device path; BASALT_FPGA_DEV overrides it.
constexpr const char* kFpgaDevPath = "/dev/axi_fpga_dev";
constexpr int kFpgaRegCount = 165;

// Logical register numbers used by the platform layer.
enum FpgaReg : int {
    FPGA_REG_CONTROL = 0,    // bits 0-15 version, bit 29 bypass, bit 31 hardware type
    FPGA_REG_FAN_SPEED = 1,  // bits 0-7 speed / 120 rpm, bits 8-10 fan number
    FPGA_REG_PLUG = 2,       // plugged chains
    FPGA_REG_I2C = 11,
    FPGA_REG_RESET = 12,  // bit i: chain i held in reset
    FPGA_REG_BAUD = 14,
    FPGA_REG_HANDSHAKE = 17,  // bit 31 busy
    FPGA_REG_PWM = 18,
};

extern const std::array<int, kFpgaRegCount> k6_fpga_map;
extern const std::array<int, kFpgaRegCount> k5_fpga_map;

// The start-up handshake: the busy bit is read every kHandshakePoll, at most
// kHandshakeTries times (5 s; a working FPGA clears it within a few reads).
constexpr std::chrono::milliseconds kHandshakePoll{100};
constexpr int kHandshakeTries = 50;

// 0 when open (also when already open), -1 when the device cannot be opened, -2 when
// the mapping fails, -3 (closed again) when the handshake does not complete. Runs the
// start-up handshake.
int fpga_init();
void fpga_uninit();
// Register access by logical number. A number outside 0..164, a closed window or a lost
// simulator connection give -1 (a read then yields 0).
int fpga_read(int reg, uint32_t* value);
int fpga_write(int reg, uint32_t value);
// The leading zero bits a simulated board's chips search to, as the simulator announced it
// when the window was opened: 8 to 32, or 0 for a mapped (real) device, a simulator that
// announces none, and a value outside 8 to 32 (refused with a log line). Never asked of a
// mapped device.
constexpr uint32_t kTestTicketMin = 8;
constexpr uint32_t kTestTicketMax = 32;
uint32_t fpga_test_ticket();
// Whether the simulated board announced, when the window was opened, that its chips send
// known answers only, at no chip's rate: its hash rate cannot be measured. False for a
// mapped (real) device, which is never asked, for a simulator that announces nothing and
// for an answer other than 0 or 1 (refused with a log line).
bool fpga_known_answers_only();

// The physical word index of a logical register in the map in use (-1 out of range).
int fpga_word_index(int reg);
