// The I2C master inside the FPGA, driven one byte per write of register 11, and the
// device-level iic_ layer above it.
#pragma once

#include <cstdint>

constexpr uint32_t kI2cSlaveRequest = 0x0703;  // I2C_SLAVE
constexpr int kI2cReadyPolls = 601;

int i2c_init(int bus);
int i2c_select(int handle, int bus);
int i2c_ioctl(int handle, uint32_t request, uint32_t value);
int i2c_uninit(int handle);
int i2c_write(int handle, const uint8_t* data, int n);
int i2c_read(int handle, uint8_t* buf, int n);
int i2c_write_reg(int handle, const uint8_t* reg, int reg_len, const uint8_t* data, int n);
int i2c_read_reg(int handle, const uint8_t* reg, int reg_len, uint8_t* buf, int n);

struct IicDesc {
    int bus;
    int slave_high;  // address >> 4
    int slave_low;   // (address >> 1) & 7
};

int iic_init(const IicDesc* desc);
int iic_uninit(int handle);
int iic_write(int handle, const uint8_t* data, int n);
int iic_read(int handle, uint8_t* buf, int n);
int iic_write_reg(int handle, const uint8_t* reg, int reg_len, const uint8_t* data, int n);
int iic_read_reg(int handle, const uint8_t* reg, int reg_len, uint8_t* buf, int n);
