#include "monitor/fan.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/option_values.h"
#include "common/thread_annotations.h"
#include "platform/fan.h"
#include "platform/pwm.h"
#include "platform/ui.h"

namespace {

constexpr int kCheckPassMs = 500;
constexpr int kFullDuty = 100;
constexpr int kRunDuty = 60;

basalt::Mutex g_fan_mutex;
bool g_fans_inited GUARDED_BY(g_fan_mutex) = false;
int g_pwm_handle GUARDED_BY(g_fan_mutex) = -1;

}  // namespace

void fan_init_once() {
    basalt::LockGuard lock(g_fan_mutex);
    if (g_fans_inited) return;
    g_fans_inited = true;
    fan_init();
}

int fan_pwm_handle() {
    basalt::LockGuard lock(g_fan_mutex);
    if (g_pwm_handle < 0) {
        int h = pwm_init(0, 1);
        // Only a positive handle is kept, so after a failed pwm_init the next call tries again.
        // The lock is held across the opening, so two threads cannot both open the channel.
        if (h > 0) g_pwm_handle = h;
        return h;
    }
    return g_pwm_handle;
}

int fan_pwm_set(int percent) {
    return pwm_set(fan_pwm_handle(), fan_pwm_fixed ? fan_pwm : percent);
}

int fan_pwm_get() {
    int duty = 0;
    pwm_get(fan_pwm_handle(), &duty);
    return duty;
}

bool fan_pwm_read(int* duty) {
    int handle;
    {
        basalt::LockGuard lock(g_fan_mutex);
        handle = g_pwm_handle;
    }
    return handle > 0 && pwm_get(handle, duty) == 0;
}

int check_fan_valiad() {
    fan_init_once();
    if (fan_pwm_fixed) return 0;
    green_led_off();
    red_led_off();
    fan_pwm_set(kFullDuty);
    applog(LOG_NOTICE, "Begain %s", "check_fan_valiad");
    const int fans = fan_get_max_num();
    int running = 0;
    for (unsigned pass = 1;; ++pass) {
        running = 0;
        for (int id = 0; id < fans; ++id) {
            // A stopped fan never counts, also when the board's table gives no maximum.
            const int speed = fan_get_realtime_speed(id);
            // Integer arithmetic: a maximum of 6000 asks for at least 5400.
            if (speed > 0 && speed >= fan_get_max_speed(id) * 90 / 100) ++running;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kCheckPassMs));
        // At 500 ms a pass, full duty is set again about every 10 s and missing fans are logged
        // about every 60 s.
        if (pass % 20 == 0) fan_pwm_set(kFullDuty);
        if (running > 1) break;
        if (pass % 120 == 0) applog(LOG_ERR, "%s Fan lost(%d)", "check_fan_valiad", running);
    }
    applog(LOG_NOTICE, "%s, check_fan_speed ok, fan_num = %d", "check_fan_valiad", running);
    fan_pwm_set(kRunDuty);
    return 0;
}
