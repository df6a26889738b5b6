#include "platform/ui.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/thread_annotations.h"
#include "platform/diag.h"
#include "platform/gpio.h"
#include "platform/hal_conf.h"
#include "platform/poller.h"

namespace {

// Times are in milliseconds. `countdown` is what remains until the next toggle, and `next` is the
// level (0 or 1) that toggle will write.
struct Blink {
    int interval;
    int countdown;
    int next;
};

// The UI mutex is taken after the GPIO callback mutex (key handler) and before the GPIO
// access mutex (LED writes).
basalt::Mutex g_ui_mutex;
// Keyed by GPIO line, not by UiType; an LED blinks exactly as long as it has an entry.
std::map<int, Blink> g_blink GUARDED_BY(g_ui_mutex);
std::array<KeyCallback, kUiKeyListeners> g_listeners GUARDED_BY(g_ui_mutex){};
int g_show_fd GUARDED_BY(g_ui_mutex) = -1;  // display opened by lcd_show_result

basalt::Mutex g_lcd_mutex;
int g_lcd_fd GUARDED_BY(g_lcd_mutex) = -1;
char g_lcd_frame[kLcdFrame] GUARDED_BY(g_lcd_mutex);

// Returns 0 for "no such line", folding negative addresses and unknown types into it, so callers
// test against 0 before using the result.
int line_of(int type) {
    int v = -1;
    switch (type) {
        case UI_RED_LED:
            v = hal_led_red_addr();
            break;
        case UI_GREEN_LED:
            v = hal_led_green_addr();
            break;
        case UI_KEY_RESET:
            v = hal_key_reset_addr();
            break;
        case UI_KEY_IPREPORT:
            v = hal_key_ipreport_addr();
            break;
        default:
            break;
    }
    return v < 0 ? 0 : v;
}

// Maps the line back to a key type. The `line != 0` tests keep an unconfigured key, whose line_of
// is also 0, from matching.
void key_handler(int line, int value) {
    int type = 0;
    if (line != 0 && line == line_of(UI_KEY_RESET)) {
        type = UI_KEY_RESET;
    } else if (line != 0 && line == line_of(UI_KEY_IPREPORT)) {
        type = UI_KEY_IPREPORT;
    } else {
        PLAT_PRINT("unmaped port = %d\n", line);
        PLAT_PRINT("gpio port %d is not a supported key\n", line);
        return;
    }
    // Listeners are called from a copy, after the lock is released, so a callback may itself
    // register listeners or switch LEDs. A listener removed meanwhile can still get one last call.
    std::array<KeyCallback, kUiKeyListeners> listeners;
    {
        basalt::LockGuard lock(g_ui_mutex);
        listeners = g_listeners;
    }
    for (KeyCallback fn : listeners)
        if (fn) fn(type, value != 0);
}

void blink_pass() {
    basalt::LockGuard lock(g_ui_mutex);
    for (auto& [line, b] : g_blink) {
        // Intervals that are not multiples of the tick still toggle at the next tick.
        if (b.countdown <= 0) {
            gpio_write(line, b.next);
            b.next ^= 1;
            // The overshoot is dropped, not carried over. With interval 500 and a 200 ms tick the
            // countdown ends successive passes at 300, 100 and -100, so the LED toggles on every
            // third tick, about 600 ms apart.
            b.countdown = b.interval;
        }
        b.countdown -= kUiBlinkIntervalMs;
    }
}

// After the blink table, which its passes read: at exit it stops before the table goes.
Poller g_blinker(std::chrono::milliseconds(kUiBlinkIntervalMs), blink_pass);

constexpr int kPanelTypes[] = {UI_RED_LED, UI_GREEN_LED, UI_KEY_RESET, UI_KEY_IPREPORT};

// Rewrites the display from offset 0; a short write counts as failure.
int lcd_write_frame(int fd) REQUIRES(g_lcd_mutex) {
    ::lseek(fd, 0, SEEK_SET);
    ssize_t n = ::write(fd, g_lcd_frame, kLcdFrame);
    return n == kLcdFrame ? 0 : -1;
}

// Needed by lcd_show_result, since lcd_init answers 0 rather than the descriptor when the display
// is already open.
int current_lcd_fd() {
    basalt::LockGuard lock(g_lcd_mutex);
    return g_lcd_fd;
}

}  // namespace

int ui_init() {
    const Poller::Start started = g_blinker.start([] {
        if (gpio_init() != 0) {
            PLAT_PRINT_FN("ui_init", "gpio init failed\n");
            return false;
        }
        for (int type : kPanelTypes)
            if (int line = line_of(type); line > 0) gpio_export(line);
        for (int type : {UI_KEY_RESET, UI_KEY_IPREPORT})
            if (int line = line_of(type); line > 0) gpio_reg_callback(line, key_handler);
        basalt::LockGuard ui(g_ui_mutex);
        g_listeners.fill(nullptr);
        g_blink.clear();
        return true;
    });
    return started == Poller::Start::kSetupFailed ? -1 : 0;
}

void ui_uninit() {
    if (!g_blinker.stop()) return;
    {
        basalt::LockGuard ui(g_ui_mutex);
        g_blink.clear();
    }
    for (int type : {UI_KEY_RESET, UI_KEY_IPREPORT})
        if (int line = line_of(type); line > 0) gpio_unreg_callback(line, key_handler);
    for (int type : kPanelTypes)
        if (int line = line_of(type); line > 0) gpio_unexport(line);
    gpio_uninit();
}

int gpio_ctrl_ui(int type, int state) {
    int line = (type == UI_RED_LED || type == UI_GREEN_LED) ? line_of(type) : 0;
    if (line == 0) {
        PLAT_PRINT("unsuported gpio port\n");
        return -1;
    }
    basalt::LockGuard lock(g_ui_mutex);
    switch (state) {
        case UI_ON:
            g_blink.erase(line);
            return gpio_write(line, 1);
        case UI_OFF:
            g_blink.erase(line);
            return gpio_write(line, 0);
        case UI_BLINK:
            g_blink.emplace(line, Blink{kUiBlinkIntervalMs, 0, 1});  // an existing blink stays
            return 0;
        default:
            PLAT_PRINT("unsuported led status\n");
            return -2;
    }
}

int red_led_on() { return gpio_ctrl_ui(UI_RED_LED, UI_ON); }
int red_led_off() { return gpio_ctrl_ui(UI_RED_LED, UI_OFF); }
int red_led_flicker() { return gpio_ctrl_ui(UI_RED_LED, UI_BLINK); }
int green_led_on() { return gpio_ctrl_ui(UI_GREEN_LED, UI_ON); }
int green_led_off() { return gpio_ctrl_ui(UI_GREEN_LED, UI_OFF); }
int green_led_flicker() { return gpio_ctrl_ui(UI_GREEN_LED, UI_BLINK); }
int beeper_on() { return gpio_ctrl_ui(UI_BEEPER, UI_ON); }
int beeper_off() { return gpio_ctrl_ui(UI_BEEPER, UI_OFF); }
int beeper_flicker() { return gpio_ctrl_ui(UI_BEEPER, UI_BLINK); }

int gpio_set_led_filker_freq(int type, int interval) {
    int line = (type == UI_RED_LED || type == UI_GREEN_LED) ? line_of(type) : 0;
    if (line == 0) {
        PLAT_PRINT("unsuported led port\n");
        return -1;
    }
    if (interval == kUiBlinkIntervalMs) {
        PLAT_PRINT("interval is same with default\n");
        return 0;
    }
    basalt::LockGuard lock(g_ui_mutex);
    auto it = g_blink.find(line);
    if (it != g_blink.end()) it->second = Blink{interval, 0, 1};
    return 0;
}

int reg_key_callback(KeyCallback fn) {
    basalt::LockGuard lock(g_ui_mutex);
    for (KeyCallback& slot : g_listeners) {
        if (!slot) {
            slot = fn;
            return 0;
        }
    }
    PLAT_PRINT("no more listener available\n");
    return -2;
}

int unreg_key_callback(KeyCallback fn) {
    basalt::LockGuard lock(g_ui_mutex);
    for (KeyCallback& slot : g_listeners) {
        if (slot == fn && fn) {
            slot = nullptr;
            return 0;
        }
    }
    PLAT_PRINT("listener not registered before\n");
    return 0;
}

const char* lcd_path() {
    const char* env = std::getenv("BASALT_LCD_DEV");
    return env && *env ? env : "/dev/mica-lcd";
}

int lcd_init(const char* path) {
    if (!path) {
        PLAT_PRINT("bad param\n");
        return -3;
    }
    basalt::LockGuard lock(g_lcd_mutex);
    if (g_lcd_fd >= 0) return 0;
    int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        PLAT_PRINT("open lcd failed!!!\n");
        return -1;
    }
    g_lcd_fd = fd;
    std::memset(g_lcd_frame, ' ', sizeof g_lcd_frame);
    return fd;
}

int lcd_write(int fd, int line, const char* text, size_t n) {
    basalt::LockGuard lock(g_lcd_mutex);
    if (g_lcd_fd < 0) return -2;
    if (fd != g_lcd_fd || line < 0 || line >= kLcdLines || n > static_cast<size_t>(kLcdFrame) ||
        (n > 0 && !text)) {
        PLAT_PRINT("bad param\n");
        return -3;
    }
    size_t off = static_cast<size_t>(line) * kLcdColumns;
    size_t room = kLcdFrame - off;
    std::memcpy(g_lcd_frame + off, text, n < room ? n : room);
    lcd_write_frame(fd);
    return 0;
}

int lcd_clear(int fd) {
    basalt::LockGuard lock(g_lcd_mutex);
    if (g_lcd_fd < 0 || fd != g_lcd_fd) return -2;
    std::memset(g_lcd_frame, ' ', sizeof g_lcd_frame);
    return lcd_write_frame(fd);
}

// Nothing is left to flush, as lcd_write sends the frame itself.
int lcd_flush() { return 0; }

int lcd_uninit(int fd) {
    basalt::LockGuard lock(g_lcd_mutex);
    if (g_lcd_fd < 0 || fd != g_lcd_fd) return -2;
    g_lcd_fd = -1;
    if (::close(fd) != 0) {
        PLAT_PRINT("lcd close failed!!!\n");
        return -1;
    }
    return 0;
}

// Opens and blanks the display on first use and keeps the descriptor for later calls; a failed
// open is tried again next time.
int lcd_show_result(int line, const char* text, size_t n) {
    int fd = -1;
    {
        basalt::LockGuard lock(g_ui_mutex);
        if (g_show_fd < 0) {
            int opened = lcd_init(lcd_path());
            if (opened < 0) {
                PLAT_PRINT("failed to init %s\n", lcd_path());
                return -1;
            }
            g_show_fd = current_lcd_fd();
            lcd_clear(g_show_fd);
        }
        // Copied out so that the device write runs without g_ui_mutex and does not hold up
        // blinking or key events.
        fd = g_show_fd;
    }
    return lcd_write(fd, line, text, n);
}

// Does not open the display: before the first lcd_show_result there is nothing to clear and it
// returns 0.
int lcd_clear_result() {
    basalt::LockGuard lock(g_ui_mutex);
    if (g_show_fd < 0) return 0;
    return lcd_clear(g_show_fd);
}
