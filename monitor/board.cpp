#include "monitor/board.h"

#include <cstdlib>
#include <ctime>

#include "base/log.h"
#include "monitor/fan.h"
#include "platform/fan.h"
#include "platform/pwm.h"
#include "platform/ui.h"

namespace {

// 12 s and 345678901 ns give 12345: the rest below a millisecond is cut off, not rounded.
int64_t real_now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Goes straight to pwm_set, so unlike fan_pwm_set it ignores fan_pwm_fixed.
int real_pwm_set(int duty) { return pwm_set(fan_pwm_handle(), duty); }
void real_red_led(bool on) { on ? red_led_on() : red_led_off(); }
void real_green_led(bool on) { on ? green_led_on() : green_led_off(); }
int real_run_command(const char* command) { return std::system(command); }

const MonitorBoard* g_board = &kRealMonitorBoard;

}  // namespace

const MonitorBoard kRealMonitorBoard = {
    .now_ms = real_now_ms,
    .fan_init = fan_init_once,
    .fan_count = fan_get_max_num,
    .fan_speed = fan_get_realtime_speed,
    .fan_max_speed = fan_get_max_speed,
    .pwm_get = fan_pwm_get,
    .pwm_set = real_pwm_set,
    .red_led = real_red_led,
    .green_led = real_green_led,
    .flash_log = flash_log,
    .run_command = real_run_command,
};

const MonitorBoard& monitor_board() { return *g_board; }

void set_monitor_board(const MonitorBoard& board) {
    // The static copy lets the caller pass a temporary; a later call overwrites it.
    static MonitorBoard copy;
    copy = board;
    g_board = &copy;
}

const char* reboot_command() {
    const char* cmd = std::getenv("BASALT_REBOOT_CMD");
    // An empty variable counts as unset.
    return cmd && *cmd ? cmd : "reboot";
}
