// Board-level start-up and controls: plug detection, bypass mode, hardware type and
// version, chain reset lines, Ethernet MAC.
#pragma once

#include <cstdint>

constexpr int kMaxCapChains = 4;
constexpr int kMaxCapChannels = 16;

struct CapChain {
    int32_t chain_id;
    int32_t channel_count;
    int32_t channels[kMaxCapChannels];
};

struct SystemCapability {
    int32_t chain_count;
    CapChain chains[kMaxCapChains];
};

extern int32_t platform_inited;
extern int32_t platform_is_k5;

// 0, -1 (FPGA), -2 (GPIO), -3 (board description). Idempotent.
int platform_init();
void platform_uninit();
void get_system_capability(SystemCapability* dst);

int get_hardware_type();
int set_hardware_type(int type);
int enable_bypass_mode();
int disable_bypass_mode();
int is_bypass_mode_enable();
int get_hardware_version();

void chain_reset_low(int chain);
void chain_reset_high(int chain);
void chain_reset(int chain);
void board_reset_low();
void board_reset_high();
void board_reset();

int get_mac(uint8_t* buf);   // 6 bytes
int get_uuid(uint8_t* buf);  // 16 bytes
