#include "platform/hal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/log.h"
#include "platform/diag.h"
#include "platform/fpga.h"
#include "platform/i2c.h"
#include "platform/pic.h"
#include "platform/platform.h"
#include "platform/uart.h"

ChainInfo g_chain_info[kHalMaxDevices];
std::atomic<int32_t> total_chain{0};
// Indexed by chain number, not by device number. The addresses are in 8-bit form, with the
// read/write bit as bit 0.
const uint8_t i2c_slave_addr[kHalMaxDevices] = {0xA0, 0xA2, 0xA4, 0xA6};

namespace {

// Must stay 128 as long as dev_send_work_cmd_hal takes the tail length with the mask 0x7F.
constexpr int kWorkPiece = 128;

// Written by the power calls, read by the reports from other threads.
std::atomic<int32_t> g_power_mv[kHalMaxDevices];
std::atomic<bool> g_dcdc_on[kHalMaxDevices];
// Set once the process is ending: no chain is powered on again after the last power-off.
std::atomic<bool> g_chains_held_off{false};
constexpr int kDefaultBaudValue = 26;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The device's entry, or null for a number outside the devices found.
const ChainInfo* device_info(int device) {
    // The second upper bound keeps the index inside the array whatever total_chain holds, since
    // that is a writable global.
    if (device < 0 || device >= total_chain || device >= kHalMaxDevices) return nullptr;
    return &g_chain_info[device];
}

struct BaudValue {
    int baud;
    uint32_t value;
};
// The values do not follow the order of the rates, so they have to be looked up and cannot be
// computed from the rate.
constexpr BaudValue kBaudTable[] = {
    {460800, 6},  {921600, 2},   {1562500, 1},  {3125000, 0},
    {6250000, 3}, {12500000, 4}, {25000000, 5},
};

// Blocks the caller for 100 ms after the value is handed over.
void set_baud_value(uint32_t value) {
    PLAT_PRINT("%s: set zynq bt8d %d\n", "dev_config_hal", value);
    uart_set_config(0, 0, &value);
    sleep_ms(100);
}

// Gives controller functions of different shapes one signature, so that pic_operation_to_hal can
// call them from a table.
struct PicOp {
    int operation;
    int length;  // required length, -1: any
    int (*call)(int fd, uint8_t* buffer, int address, int length);
};

// The two-byte frequency of 0x24 and 0x25 sits in the caller's buffer in host byte order; on a
// little-endian machine 600 (0x0258) is 58 02. It is copied with memcpy because the buffer need
// not be aligned for a uint16_t.
constexpr PicOp kPicOps[] = {
    {0x10, 1, [](int fd, uint8_t* b, int, int) { return set_PIC16F1704_voltage(fd, b[0]); }},
    {0x18, 1, [](int fd, uint8_t* b, int, int) { return get_PIC16F1704_voltage(fd, b); }},
    {0x24, 2,
     [](int fd, uint8_t* b, int, int) {
         uint16_t v = 0;
         std::memcpy(&v, b, 2);
         return save_freq_PIC16F1704(fd, v);
     }},
    {0x25, 2,
     [](int fd, uint8_t* b, int, int) {
         uint16_t v = 0;
         int rc = get_PIC16F1704_freq(fd, &v);
         // Copied even when the read failed; v is then still 0, so the caller finds zeros.
         std::memcpy(b, &v, 2);
         return rc;
     }},
    {0x33, -1,
     [](int fd, uint8_t* b, int a, int n) { return write_data_to_PIC16F1704_flash(fd, b, a, n); }},
    {0x34, -1,
     [](int fd, uint8_t* b, int a, int n) { return read_data_from_PIC16F1704_flash(fd, b, a, n); }},
};

// Filled by position, so the order must match HalOps. Many members share a signature, and the
// compiler would accept two of them swapped.
constexpr HalOps kHalOps = {
    scan_miner_device_hal,
    sub_dev_init_hal,
    dev_init_hal,
    dev_config_hal,
    power_on_hal,
    power_off_hal,
    hardreset_hal,
    softreset_hal,
    convert_offset_to_chain_id,
    dev_send_work_cmd_hal,
    dev_send_reg_cmd_hal,
    dev_read_nonce_reg_data_hal,
    dev_get_reg_fifo_capacity_hal,
    dev_get_work_fifo_capacity_hal,
    dev_get_nonce_reg_fifo_size_hal,
    dev_dma_rw_dispatcher_hal,
    heartbeat_to_hal,
    pic_operation_to_hal,
    dev_exit_hal,
};

}  // namespace

const HalOps* dev_ctrl_hal() { return &kHalOps; }

int scan_miner_device_hal() { return total_chain; }

int sub_dev_init_hal(int device) {
    const ChainInfo* info = device_info(device);
    if (!info) {
        PLAT_PRINT("warning: get pcie fd error");
        return -1;
    }
    return info->chain_id;
}

int dev_init_hal() {
    if (platform_init() != 0) {
        PLAT_PRINT("platform init failed!");
        return -1;
    }
    SystemCapability cap{};
    get_system_capability(&cap);
    fpga_init();
    uart_init();
    // Set up once; a second call keeps the devices already found.
    if (total_chain == 0) {
        for (int k = 0; k < cap.chain_count && k < kHalMaxDevices; ++k) {
            int chain = cap.chains[k].chain_id;
            if (chain < 0 || chain >= kHalMaxDevices) {
                PLAT_PRINT("chain %d has no voltage controller address, skipped\n", chain);
                continue;
            }
            IicDesc desc{0, 0xA, (i2c_slave_addr[chain] >> 1) & 7};
            int fd = iic_init(&desc);
            PLAT_PRINT("chainid %d slave high = %02x, slave low = %02x, i2c_fd %02x\n", chain,
                       desc.slave_high, desc.slave_low, fd);
            sleep_ms(10);
            const int32_t offset = total_chain.load();
            g_chain_info[offset] = {chain, fd};
            applog(LOG_NOTICE, "chain_offset %d, chain %d", offset, chain);
            total_chain.store(offset + 1);  // the entry is complete before it is counted
        }
    }
    set_baud_value(kDefaultBaudValue);
    return 0;
}

int dev_config_hal(int baud) {
    // Stays in force for a rate that is not in kBaudTable.
    uint32_t value = kDefaultBaudValue;
    for (const BaudValue& b : kBaudTable)
        if (b.baud == baud) value = b.value;
    set_baud_value(value);
    return 0;
}

int power_on_hal(int device, int millivolts) {
    const ChainInfo* info = device_info(device);
    if (!info) return -1;
    const int chain = info->chain_id;
    const int fd = info->i2c_fd;
    if (g_chains_held_off.load()) return -1;
    chain_reset_low(chain);
    sleep_ms(300);
    int e1 = reset_PIC16F1704_pic(fd);
    int e2 = jump_from_loader_to_app_PIC16F1704(fd);
    sleep_ms(300);
    const int mv = millivolts & 0xFFFF;
    for (uint8_t domain : kDcDcDomains) {
        int got = write_dc_dc(fd, domain, mv);
        applog(LOG_NOTICE, "Set one chain ISL: domain addr = %x set vol %d, get vol %d\n", domain,
               mv, got);
    }
    // Checked again right before the converters go on: a power-off for the end of the
    // process may have run while this chain was being set up.
    int e3 = g_chains_held_off.load() ? -1 : enable_PIC16F1704_dc_dc(fd, 1);
    g_power_mv[device].store(mv);
    if (e3 == 0) g_dcdc_on[device].store(true);
    sleep_ms(300);
    chain_reset_high(chain);
    if (e1 + e2 + e3 == 0) {
        sleep_ms(1000);
        return 0;
    }
    applog(LOG_ERR, "chain %d, pic init failed, err:%d!!!", chain, e1 + e2 + e3);
    return -1;
}

// Leaves g_power_mv alone, so after a power-off chain_power_hal still gives the last voltage, with
// dcdc_on false.
int power_off_hal(int device) {
    const ChainInfo* info = device_info(device);
    if (!info) return -1;
    int rc = enable_PIC16F1704_dc_dc(info->i2c_fd, 0);
    if (rc == 0) g_dcdc_on[device].store(false);
    sleep_ms(300);
    return rc;
}

int power_off_all_for_exit_hal() {
    g_chains_held_off.store(true);
    int failed = 0;
    const int32_t count = total_chain.load();
    for (int32_t device = 0; device < count; ++device)
        if (power_off_hal(device) != 0) ++failed;
    return failed;
}

// Checks against the array size and not total_chain, so it also answers for a device not found
// yet, with 0 and false. The two loads are separate: during a power-on a reader may see the new
// voltage with the old switch state.
ChainPower chain_power_hal(int device) {
    if (device < 0 || device >= kHalMaxDevices) return {0, false};
    return {g_power_mv[device].load(), g_dcdc_on[device].load()};
}

int hardreset_hal(int) { return 0; }

// Throws away what the chain has sent: one drain for the bytes already waiting, a second for those
// that arrive during the one-second pause. Each drain ends when uart_receive returns 0 or less.
void softreset_hal(int device) {
    const ChainInfo* info = device_info(device);
    if (!info) return;
    uint8_t buf[16];
    while (uart_receive(info->chain_id, buf, sizeof buf) > 0) {
    }
    sleep_ms(1000);
    while (uart_receive(info->chain_id, buf, sizeof buf) > 0) {
    }
}

int convert_offset_to_chain_id(int device) {
    const ChainInfo* info = device_info(device);
    return info ? info->chain_id : -1;
}

// Sends in pieces of 128 bytes with a pause after each, then the tail. For 300 bytes these are
// 128, 128 and 300 & 0x7F = 44 bytes from offset 256; for an exact multiple the last call has
// length 0. The result adds up what uart_send returned.
int dev_send_work_cmd_hal(int device, const uint8_t* bytes, int length) {
    const ChainInfo* info = device_info(device);
    if (!info || !bytes || length < 0) return 0;
    int sent = 0;
    int off = 0;
    for (; off + kWorkPiece <= length; off += kWorkPiece) {
        sent += uart_send(info->chain_id, bytes + off, kWorkPiece);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    sent += uart_send(info->chain_id, bytes + off, length & 0x7F);
    return sent;
}

int dev_send_reg_cmd_hal(int device, const uint8_t* bytes, int length) {
    const ChainInfo* info = device_info(device);
    if (!info) return 0;
    return uart_send(info->chain_id, bytes, length);
}

int dev_read_nonce_reg_data_hal(int device, uint8_t* buffer, int size) {
    const ChainInfo* info = device_info(device);
    if (!info) return 0;
    return uart_receive(info->chain_id, buffer, size);
}

int dev_get_reg_fifo_capacity_hal(int) { return 65536; }
int dev_get_work_fifo_capacity_hal(int) { return 65536; }
int dev_get_nonce_reg_fifo_size_hal(int) { return 0; }
int dev_dma_rw_dispatcher_hal(int, void*) { return 0; }

int heartbeat_to_hal(int device) {
    const ChainInfo* info = device_info(device);
    if (!info) return -1;
    return heart_beat_PIC16F1704(info->i2c_fd);
}

// Finds the operation in kPicOps and passes it the unpacked argument: 0x00100020 means 16 bytes at
// address 32.
int pic_operation_to_hal(int device, int operation, uint32_t argument, uint8_t* buffer) {
    const ChainInfo* info = device_info(device);
    if (!info || !buffer) return 0;
    const int length = static_cast<int>(argument >> 16);
    const int address = static_cast<int>(argument & 0xFFFF);
    for (const PicOp& op : kPicOps) {
        if (op.operation != operation) continue;
        // Has to match before the call, because the fixed-size operations read or write that many
        // bytes of buffer without a further check.
        if (op.length >= 0 && op.length != length) return 0;
        return op.call(info->i2c_fd, buffer, address, length);
    }
    return 0;
}

// iic_uninit just drops the handle from a table, so it still works after platform_uninit. Clearing
// total_chain comes last because the loop needs it.
int dev_exit_hal() {
    uart_uninit();
    fpga_uninit();
    platform_uninit();
    // The controller links go with the platform, so the next dev_init_hal finds the
    // chains again.
    for (int k = 0; k < total_chain && k < kHalMaxDevices; ++k) iic_uninit(g_chain_info[k].i2c_fd);
    total_chain = 0;
    return 0;
}

// Accepts a null title or null bytes and then prints the rest of the line. An item such as "ff "
// takes 4 bytes with its terminator.
void dump_log_hal(const char* title, const uint8_t* bytes, int length) {
    std::string line = title ? title : "";
    char item[8];
    for (int i = 0; i < length && bytes; ++i) {
        std::snprintf(item, sizeof item, "%02x ", bytes[i]);
        line += item;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
