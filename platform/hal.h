// The device-operation table through which start-up, the back-ends and the monitor reach
// the hardware. A device is a plugged chain numbered by its position among the chains
// found; its chain number is also its UART channel.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int kHalMaxDevices = 4;

struct ChainInfo {
    int32_t chain_id;
    int32_t i2c_fd;
};

extern ChainInfo g_chain_info[kHalMaxDevices];
// The devices found so far: an entry of g_chain_info is filled before it is counted here, so
// any thread may read the entries below the count.
extern std::atomic<int32_t> total_chain;
extern const uint8_t i2c_slave_addr[kHalMaxDevices];

struct HalOps {
    int (*scan_miner_device_hal)();
    int (*sub_dev_init_hal)(int device);
    int (*dev_init_hal)();
    int (*dev_config_hal)(int baud);
    int (*power_on_hal)(int device, int millivolts);
    int (*power_off_hal)(int device);
    int (*hardreset_hal)(int device);
    void (*softreset_hal)(int device);
    int (*convert_offset_to_chain_id)(int device);
    int (*dev_send_work_cmd_hal)(int device, const uint8_t* bytes, int length);
    int (*dev_send_reg_cmd_hal)(int device, const uint8_t* bytes, int length);
    int (*dev_read_nonce_reg_data_hal)(int device, uint8_t* buffer, int size);
    int (*dev_get_reg_fifo_capacity_hal)(int device);
    int (*dev_get_work_fifo_capacity_hal)(int device);
    int (*dev_get_nonce_reg_fifo_size_hal)(int device);
    int (*dev_dma_rw_dispatcher_hal)(int device, void* arg);
    int (*heartbeat_to_hal)(int device);
    int (*pic_operation_to_hal)(int device, int operation, uint32_t argument, uint8_t* buffer);
    int (*dev_exit_hal)();
};

const HalOps* dev_ctrl_hal();

int scan_miner_device_hal();
int sub_dev_init_hal(int device);
int dev_init_hal();
int dev_config_hal(int baud);
// 0, or -1 when the controller did not acknowledge (or the device does not exist).
int power_on_hal(int device, int millivolts);
int power_off_hal(int device);
int hardreset_hal(int device);
void softreset_hal(int device);
int convert_offset_to_chain_id(int device);
int dev_send_work_cmd_hal(int device, const uint8_t* bytes, int length);
int dev_send_reg_cmd_hal(int device, const uint8_t* bytes, int length);
int dev_read_nonce_reg_data_hal(int device, uint8_t* buffer, int size);
int dev_get_reg_fifo_capacity_hal(int device);
int dev_get_work_fifo_capacity_hal(int device);
int dev_get_nonce_reg_fifo_size_hal(int device);
int dev_dma_rw_dispatcher_hal(int device, void* arg);
int heartbeat_to_hal(int device);
// argument: length in bits 16-31, address in bits 0-15.
int pic_operation_to_hal(int device, int operation, uint32_t argument, uint8_t* buffer);
int dev_exit_hal();
// For the end of the process: powers every chain found off and keeps any later power-on
// (a chain still being set up on another thread) from turning one on again. The number of
// chains whose controller did not acknowledge.
int power_off_all_for_exit_hal();

void dump_log_hal(const char* title, const uint8_t* bytes, int length);

// What power_on_hal and power_off_hal last did to a device's regulators, for the reports:
// the voltage set and whether the DC-DC converters are on (by the controller's answers).
struct ChainPower {
    int32_t millivolts;  // 0 before the first power-on
    bool dcdc_on;
};
ChainPower chain_power_hal(int device);
