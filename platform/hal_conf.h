// The board description (hal_conf.json): chain, fan, LED and key addresses.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kHalMaxChains = 16;
constexpr int kHalMaxFans = 6;

// 0, or -1 (bad JSON), -2 (bad chain), -3 (bad object in chain), -4 (bad fan),
// -5 (bad object in fan), -6..-9 (bad red, green, reset, ipreport).
int hal_load_conf(const char* path);
// The same from text in memory.
int hal_load_conf_text(const char* text, size_t length);
// Forget the loaded description (accessors return -1 again).
void hal_unload_conf();

int hal_led_red_addr();
int hal_led_green_addr();
int hal_key_reset_addr();
int hal_key_ipreport_addr();
int hal_chain_uart_addr(int id);
int hal_chain_plug_addr(int id);
int hal_chain_reset_addr(int id);
int hal_chain_max_num();
int hal_fan_addr(int id);
int hal_fan_max_speed(int id);
int hal_fan_number();
