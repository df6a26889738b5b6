/*
 * Drives the fan PWM register through handles that are the index plus one: pwm_init turns index 0
 * or 1 into handle 1 or 2, and only handle 1 reaches the FPGA.
 */
#include "platform/pwm.h"

#include <atomic>

#include "platform/diag.h"
#include "platform/fpga.h"
#include "platform/platform.h"

namespace {
// The value given to pwm_init, kept with each handle (1 and 2).
std::atomic<int> g_pwm_value[2];
}  // namespace

int pwm_init(int index, int value) {
    if (!platform_inited) {
        PLAT_PRINT("please init platform first!!");
        return -2;
    }
    if (index != 0 && index != 1) {
        PLAT_PRINT("bad param");
        return -3;
    }
    g_pwm_value[index].store(value, std::memory_order_relaxed);
    return index + 1;
}

int pwm_set(int handle, int duty) {
    if (handle == 1) {
        // Clamped to 0-100 so that the off share, 100 - d, cannot wrap; duty 30 writes 30 << 16 |
        // 70, which is 0x1E0046.
        uint32_t d = duty < 0 ? 0u : duty > 100 ? 100u : static_cast<uint32_t>(duty);
        fpga_write(FPGA_REG_PWM, d << 16 | (100 - d));
        return 0;
    }
    if (handle == 2) {
        PLAT_PRINT("pwm type %d not supported\n", 1);
        return 0;
    }
    PLAT_PRINT("bad param");
    return -3;
}

int pwm_get(int handle, int* duty) {
    if (handle == 1) {
        uint32_t v = 0;
        fpga_read(FPGA_REG_PWM, &v);
        // The on share sits in the upper half, so 0x1E0046 reads back as 30.
        if (duty) *duty = static_cast<int>(v >> 16);
        return 0;
    }
    if (handle == 2) return -5;
    PLAT_PRINT("bad param");
    return -3;
}

int pwm_uninit(int handle) {
    if (handle != 1 && handle != 2) {
        PLAT_PRINT("bad param");
        return -3;
    }
    g_pwm_value[handle - 1].store(0, std::memory_order_relaxed);
    return 0;
}
