// The voltage and frequency controller of each chain (a PIC16F1704 on the chain's I2C
// link): request frames 55 AA L cmd data sum16, fixed-length replies.
#pragma once

#include <cstdint>

#include "common/thread_annotations.h"

// One controller exchange at a time on the whole board.
extern basalt::Mutex i2c_mutex;

// Regulator domains of a chain.
constexpr uint8_t kDcDcDomains[3] = {0x50, 0x51, 0x54};
constexpr int kDcDcMinMv = 810;
constexpr int kDcDcMaxMv = 990;
constexpr int kDcDcDefaultMv = 900;

// Request codes of the controller; a reply echoes its request's code in its second byte.
enum class PicCmd : uint8_t {
    set_flash_pointer = 0x01,
    send_data = 0x02,
    read_flash = 0x03,
    erase_flash = 0x04,
    write_flash = 0x05,
    jump_to_app = 0x06,
    reset = 0x07,
    read_flash_pointer = 0x08,
    set_voltage = 0x10,
    write_hash_id = 0x12,
    read_hash_id = 0x13,
    enable_dc_dc = 0x15,
    heartbeat = 0x16,
    software_version = 0x17,
    get_voltage = 0x18,
    write_temperature_offset = 0x22,
    read_temperature_offset = 0x23,
    save_freq = 0x24,
    get_freq = 0x25,
    dc_dc = 0x32,  // regulator pass-through
    write_flash_data = 0x33,
    read_flash_data = 0x34,
};
constexpr uint8_t pic_code(PicCmd c) { return static_cast<uint8_t>(c); }

// The pauses the controller needs between a request and its reply, and after it. A weak
// definition: a harness that drives replies without a controller (the reply fuzzer) links
// its own and skips them.
void pic_pause_ms(int ms);

// Builds the request frame 55 AA L cmd data sum_hi sum_lo into out; returns its length
// (6 + data_len), or -1 when it does not fit out_size.
int pic_build_frame(uint8_t cmd, const uint8_t* data, int data_len, uint8_t* out, int out_size);

int set_PIC16F1704_flash_pointer(int h, uint8_t addr_h, uint8_t addr_l);
int send_data_to_PIC16F1704(int h, const uint8_t* data16);
int read_PIC16F1704_flash_data(int h, uint8_t* out16);
int erase_PIC16F1704_flash(int h);
int write_data_into_PIC16F1704_flash(int h);
int jump_from_loader_to_app_PIC16F1704(int h);
int reset_PIC16F1704_pic(int h);
int read_PIC16F1704_flash_pointer(int h, uint8_t* addr_h, uint8_t* addr_l);
int set_PIC16F1704_voltage(int h, uint8_t code);
int write_hash_ID_PIC16F1704(int h, const uint8_t* id12);
int read_hash_id_PIC16F1704(int h, uint8_t* out12);
int enable_PIC16F1704_dc_dc(int h, uint8_t on);
int heart_beat_PIC16F1704(int h);
int get_PIC16F1704_software_version(int h, uint8_t* version);
int get_PIC16F1704_voltage(int h, uint8_t* code);
int write_temperature_offset_PIC16F1704(int h, const uint8_t* data8);
int read_temperature_offset_PIC16F1704(int h, uint8_t* out8);
int save_freq_PIC16F1704(int h, uint16_t freq);
int get_PIC16F1704_freq(int h, uint16_t* freq);
// n data bytes at the given flash address (n at most 33 / 35: the frames are 40 bytes).
int write_data_to_PIC16F1704_flash(int h, const uint8_t* data, int addr, int n);
int read_data_from_PIC16F1704_flash(int h, uint8_t* out, int addr, int n);

// Regulator pass-through. write_dc_dc returns the voltage read back (mV).
int write_dc_dc(int h, uint8_t domain, int millivolts);
int read_dc_dc(int h, uint8_t domain, uint8_t* out2);
int set_chain_isl_voltage(int h, int millivolts);
int get_chain_isl_voltage(int h, uint16_t* out3, int count);

int erase_PIC16F1704_app_flash(int h);
int set_temperature_offset_value(int h, const uint8_t* data8);
int write_sensor_info_into_pic(int h);
int PIC1704_update_pic_app_program(int h);
