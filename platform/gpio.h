// GPIO lines through the sysfs interface (root from BASALT_GPIO_ROOT, default
// "/sys/class/gpio"), with a polling thread that calls back on value changes.
#pragma once

using GpioCallback = void (*)(int line, int value);

int gpio_init();
int gpio_uninit();
int gpio_export(int n);
int gpio_unexport(int n);
int gpio_direction(int n, int out);
int gpio_read(int n, int* value);
int gpio_write(int n, int v);
int gpio_reg_callback(int n, GpioCallback fn);
int gpio_unreg_callback(int n, GpioCallback fn);

// The sysfs root in use.
const char* gpio_root();
