// The front panel: red and green LEDs (on, off, blinking), reset and IP-report keys, and
// the character display (4 lines of 16 characters).
#pragma once

#include <cstddef>

enum UiType : int {
    UI_RED_LED = 1,
    UI_GREEN_LED = 2,
    UI_BEEPER = 16,
    UI_KEY_RESET = 256,
    UI_KEY_IPREPORT = 257,
};

enum UiState : int { UI_ON = 0, UI_OFF = 1, UI_BLINK = 2 };

constexpr int kUiBlinkIntervalMs = 200;
constexpr int kUiKeyListeners = 5;
constexpr int kLcdLines = 4;
constexpr int kLcdColumns = 16;
constexpr int kLcdFrame = kLcdLines * kLcdColumns;

using KeyCallback = void (*)(int type, int pressed);

int ui_init();
void ui_uninit();

int gpio_ctrl_ui(int type, int state);
int red_led_on();
int red_led_off();
int red_led_flicker();
int green_led_on();
int green_led_off();
int green_led_flicker();
int beeper_on();
int beeper_off();
int beeper_flicker();
int gpio_set_led_filker_freq(int type, int interval);

int reg_key_callback(KeyCallback fn);
int unreg_key_callback(KeyCallback fn);

// Display device path: BASALT_LCD_DEV, default "/dev/mica-lcd".
const char* lcd_path();
int lcd_init(const char* path);
int lcd_write(int fd, int line, const char* text, size_t n);
int lcd_clear(int fd);
int lcd_flush();
int lcd_uninit(int fd);
int lcd_show_result(int line, const char* text, size_t n);
int lcd_clear_result();
