// Fan power lines and tachometer.
#pragma once

constexpr int kFanPowerLines[2] = {954, 955};
constexpr int kFanSpeedReads = 6;

int fan_init();
void fan_uninit();
// rpm, or -1 when the fan did not show up within six reads 10 ms apart.
int fan_get_realtime_speed(int id);
int fan_get_max_num();
int fan_get_max_speed(int id);
