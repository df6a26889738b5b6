#include "platform/fan.h"

#include <chrono>
#include <thread>

#include "platform/diag.h"
#include "platform/fpga.h"
#include "platform/gpio.h"
#include "platform/hal_conf.h"
#include "platform/platform.h"

int fan_init() {
    if (!platform_inited) {
        PLAT_PRINT("please init platform first!!");
        return -1;
    }
    // Both lines are set up whatever happens to the other; a fresh export is an input.
    int rc = 0;
    for (int line : kFanPowerLines) {
        gpio_export(line);
        const int dir = gpio_direction(line, 1);
        if (dir != 0) {
            PLAT_PRINT("gpio%d direction out failed %d\n", line, dir);
            rc = -1;
        }
        // The power lines are written directly, not through a shell command.
        const int wr = gpio_write(line, 1);
        if (wr != 0) {
            PLAT_PRINT("gpio%d system call failed %d\n", line, wr);
            rc = -1;
        }
    }
    return rc;
}

void fan_uninit() {}

int fan_get_realtime_speed(int id) {
    for (int i = 0; i < kFanSpeedReads; ++i) {
        uint32_t v = 0;
        fpga_read(FPGA_REG_FAN_SPEED, &v);
        if (static_cast<int>((v >> 8) & 7) == id) return static_cast<int>(v & 0xFF) * 120;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int fan_get_max_num() { return hal_fan_number(); }

int fan_get_max_speed(int id) { return hal_fan_max_speed(id); }
