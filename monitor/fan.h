// Start-up fan operations: the fan check that holds start-up until two fans run, and the
// fan duty setter shared with the protection policy.
#pragma once

// Holds until more than one fan runs at 90 % of its maximum speed at full duty, then
// leaves the duty at 60 %. Returns at once when the duty is fixed by option.
int check_fan_valiad();
// Sets the duty (the fixed duty when fan_pwm_fixed is set).
int fan_pwm_set(int percent);
// The current duty.
int fan_pwm_get();
// The current duty into *duty when a fan operation has opened the PWM channel already;
// false before that. It never opens the channel (the reports read it from the first second
// of start-up, before the platform is up).
bool fan_pwm_read(int* duty);

// Initialises the fans on the first call of any fan operation.
void fan_init_once();

// The shared fan PWM handle (opened on first use); the protection policy uses it too.
int fan_pwm_handle();
