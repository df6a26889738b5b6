/*
 * Brings the board up in a fixed order, then exposes its control and reset registers as small
 * calls. platform_init opens the FPGA and GPIO, loads the board description, records the plugged
 * chains in g_capability, turns bypass on and starts the fan, UI and UART. Calls on the control
 * register depend on platform_inited: until it is set they return a fixed value and leave the
 * register alone. Hardware type, version and bypass state are read from that register on each
 * call, so no copy of them is cached here.
 */
#include "platform/platform.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/diag.h"
#include "platform/fan.h"
#include "platform/fpga.h"
#include "platform/gpio.h"
#include "platform/hal_conf.h"
#include "platform/uart.h"
#include "platform/ui.h"

int32_t platform_inited = 0;
int32_t platform_is_k5 = 0;

namespace {

// Filled once by platform_init on the start-up thread, read-only afterwards.
SystemCapability g_capability;

constexpr uint32_t kBypassBit = 1u << 29;
constexpr uint32_t kHwTypeBit = 1u << 31;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void add_chain(int chain_id, std::initializer_list<int> channels) {
    // The record holds four chains; further plugged chains are ignored.
    if (g_capability.chain_count >= kMaxCapChains) return;
    CapChain& c = g_capability.chains[g_capability.chain_count++];
    c.chain_id = chain_id;
    c.channel_count = 0;
    for (int ch : channels) c.channels[c.channel_count++] = ch;
}

// A plug value below 0x1000000 has one bit per chain in bits 0-15, and each chain gets the single
// channel of its own number. Otherwise bits 24-31 mark the chains: 0x05000000 has bits 24 and 26
// set, giving chain 0 with channels 1, 8, 9 and chain 2 with channels 3, 12, 13.
void detect_chains() {
    uint32_t plug = 0;
    fpga_read(FPGA_REG_PLUG, &plug);
    if (plug == 0) {
        PLAT_PRINT("Cannot Find Any Plug In!\r");
    } else if (plug < 0x1000000u) {
        platform_is_k5 = 0;
        for (int i = 0; i < 16; ++i)
            if (plug & (1u << i)) add_chain(i, {i});
    } else {
        platform_is_k5 = 1;
        for (int i = 0; i < 8; ++i) {
            if (!(plug & (1u << (24 + i)))) continue;
            switch (i) {
                case 0:
                    add_chain(0, {1, 8, 9});
                    break;
                case 1:
                    add_chain(1, {2, 10, 11});
                    break;
                case 2:
                    add_chain(2, {3, 12, 13});
                    break;
                default:
                    add_chain(i, {});
                    break;
            }
        }
    }
}

// Bits outside set and clear keep their value. clear is applied last, so it wins for a bit named
// in both.
int update_control(uint32_t set, uint32_t clear) {
    if (!platform_inited) return -2;
    uint32_t v = 0;
    fpga_read(FPGA_REG_CONTROL, &v);
    fpga_write(FPGA_REG_CONTROL, (v | set) & ~clear);
    return 0;
}

int hw_addr(uint8_t* out) {
    // The socket carries no traffic; the ioctl just needs a descriptor through which to ask for
    // the interface address.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        PLAT_PRINT("error sock");
        return -1;
    }
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", "eth0");
    if (::ioctl(fd, SIOCGIFHWADDR, &req) < 0) {
        PLAT_PRINT("error ioctl");
        ::close(fd);
        return -2;
    }
    ::close(fd);
    std::memcpy(out, req.ifr_hwaddr.sa_data, 6);
    return 0;
}

}  // namespace

int platform_init() {
    if (platform_inited) return 0;
    if (fpga_init() != 0) {
        PLAT_PRINT("fpga init failed");
        return -1;
    }
    if (gpio_init() != 0) {
        PLAT_PRINT("gpio init failed");
        return -2;
    }
    // Starts from zero chains, so a new start after platform_uninit does not append to the old
    // record.
    g_capability = SystemCapability{};
    char path[4096];
    const char* dir = std::getenv("HAL_CONFIG_PATH");
    if (dir)
        std::snprintf(path, sizeof path, "%s/%s", dir, "hal_conf.json");
    else
        std::snprintf(path, sizeof path, "/config/%s", "hal_conf.json");
    if (hal_load_conf(path) != 0) {
        fpga_uninit();
        gpio_uninit();
        PLAT_PRINT("failed to load hal config");
        return -3;
    }
    detect_chains();
    uint32_t v = 0;
    fpga_read(FPGA_REG_CONTROL, &v);
    fpga_write(FPGA_REG_CONTROL, v | kBypassBit);
    // Must be set before uart_init, which refuses to run while the flag is 0. The bypass bit above
    // is written directly because update_control returns -2 until this point.
    platform_inited = 1;
    fan_init();
    ui_init();
    uart_init();
    return 0;
}

void platform_uninit() {
    if (!platform_inited) return;
    uart_uninit();
    fpga_uninit();
    fan_uninit();
    ui_uninit();
    gpio_uninit();
    platform_inited = 0;
    platform_is_k5 = 0;
}

void get_system_capability(SystemCapability* dst) {
    if (dst) *dst = g_capability;
}

int get_hardware_type() {
    if (!platform_inited) {
        PLAT_PRINT("platform not inited");
        return 2;
    }
    uint32_t v = 0;
    fpga_read(FPGA_REG_CONTROL, &v);
    return (v & kHwTypeBit) ? 1 : 0;
}

int set_hardware_type(int type) {
    if (type == 0) return update_control(0, kHwTypeBit);
    if (type == 1) return update_control(kHwTypeBit, 0);
    // Any other type writes the register back unchanged and returns 0 once the platform is up.
    return update_control(0, 0);
}

int enable_bypass_mode() { return update_control(kBypassBit, 0); }
int disable_bypass_mode() { return update_control(0, kBypassBit); }

int is_bypass_mode_enable() {
    if (!platform_inited) return 0;
    uint32_t v = 0;
    fpga_read(FPGA_REG_CONTROL, &v);
    return (v & kBypassBit) ? 1 : 0;
}

int get_hardware_version() {
    if (!platform_inited) return 0;
    uint32_t v = 0;
    fpga_read(FPGA_REG_CONTROL, &v);
    return static_cast<int>(v & 0xFFFF);
}

void chain_reset_low(int chain) {
    // Low is a set bit and high a cleared one. Limiting the bit to 31 keeps the shift within the
    // 32-bit register; a chain of -1 becomes 255 here and is ignored.
    unsigned bit = static_cast<unsigned>(chain) & 0xFF;
    if (bit >= 32) return;
    uint32_t v = 0;
    fpga_read(FPGA_REG_RESET, &v);
    fpga_write(FPGA_REG_RESET, v | (1u << bit));
}

void chain_reset_high(int chain) {
    unsigned bit = static_cast<unsigned>(chain) & 0xFF;
    if (bit >= 32) return;
    uint32_t v = 0;
    fpga_read(FPGA_REG_RESET, &v);
    fpga_write(FPGA_REG_RESET, v & ~(1u << bit));
}

void chain_reset(int chain) {
    chain_reset_low(chain);
    sleep_ms(100);
    chain_reset_high(chain);
}

void board_reset_low() {}
void board_reset_high() {}

void board_reset() {
    board_reset_low();
    sleep_ms(100);
    board_reset_high();
}

int get_mac(uint8_t* buf) {
    if (!buf) return -1;
    return hw_addr(buf);
}

int get_uuid(uint8_t* buf) {
    if (!buf) return -1;
    // The MAC fills the first 6 bytes and the other 10 stay zero. If the lookup fails, all 16 are
    // zero and the negative code is returned.
    std::memset(buf, 0, 16);
    return hw_addr(buf);
}
