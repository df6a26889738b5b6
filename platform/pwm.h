// The fan PWM output (register 18): on and off shares of a period of 100.
#pragma once

int pwm_init(int index, int value);
int pwm_set(int handle, int duty);
int pwm_get(int handle, int* duty);
int pwm_uninit(int handle);
