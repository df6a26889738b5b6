// What the monitor and the protection policy reach outside the daemon, besides the chains'
// own device operations: the monotonic clock, the fans and their PWM, the LEDs, the
// persistent event log and the system command runner. The default is the real board;
// tests put a fake in its place to drive the clock and watch the outputs.
#pragma once

#include <cstdint>

struct MonitorBoard {
    int64_t (*now_ms)();  // monotonic milliseconds
    void (*fan_init)();   // once per process
    int (*fan_count)();
    int (*fan_speed)(int id);  // rpm, -1 when absent
    int (*fan_max_speed)(int id);
    int (*pwm_get)();          // duty in percent
    int (*pwm_set)(int duty);  // sets exactly this duty
    void (*red_led)(bool on);
    void (*green_led)(bool on);
    int (*flash_log)(const char* text);
    int (*run_command)(const char* command);
};

extern const MonitorBoard kRealMonitorBoard;

const MonitorBoard& monitor_board();
// Replaces the board for the rest of the process (tests only; before any timer starts).
void set_monitor_board(const MonitorBoard& board);

// The system command of a reboot: BASALT_REBOOT_CMD, "reboot" when unset.
const char* reboot_command();
