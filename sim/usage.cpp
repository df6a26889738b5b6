#include "sim/simulator.h"

namespace basalt::sim {

const char* usage_text() {
    return R"(Usage: basalt-sim --dir DIR --algo ALGO --chains N [options]

A simulated control board: the FPGA register window on DIR/fpga.sock, one voltage
controller per chain behind the I2C master, the hashing chips behind the UART channels,
fans, and a fake sysfs GPIO tree. Runs until SIGTERM or SIGINT, then removes its sockets
and exits with status 0.

Options:
  --dir DIR             where the board's files go (created when missing)
  --algo ALGO           chip type: beam, grin29, vbk, ckb, ae (default ckb)
  --chains N            plugged chains, 0 to 4 (default 4)
  --chips N             chips per chain (default: ckb 27, beam 1, others 4)
  --baud RATE           line rate of the chips after power-on: 115200, 460800, 921600,
                        1562500, 3125000, 6250000 or 12500000 (default 115200)
  --result-delay MS     from a work packet to its known answers (default 20)
  --bad-rate R          results per second per chain that are well framed but do not
                        verify (default 0)
  --beam-rate R         beam solutions per second per chain (default 1)
  --fans N              fans, 0 to 6 (default 2)
  --fan-max RPM         maximum fan speed (default 6000)
  --k5                  k5 board: plug bits 24-31 and the k5 register map
  --hw-version V        hardware version in register 0 (default 0x0106)
  --vectors-dir DIR     known-answer vectors (default: the directory set at build time)
  --vectors FILE        more known answers (repeatable)
  --vectors-only        only the --vectors files
  --seed N              random numbers for bad results and beam solutions (default 1)
  --help                this text

Files in DIR:
  fpga.sock             register requests (12 bytes: op, word index, value; 4-byte reply)
  control.sock          control commands, one per line, one answer line each
  env                   export lines: BASALT_FPGA_DEV, BASALT_GPIO_ROOT, BASALT_LCD_DEV,
                        BASALT_PIC_APP, HAL_CONFIG_PATH
  config/hal_conf.json  the board description (chains, fans, LED and key lines)
  gpio/                 export, unexport and gpioN/{value,direction} for the LED (941
                        red, 942 green), key (943 reset, 944 ip report) and fan power
                        (954, 955) lines; fans spin only while both power lines read 1
  lcd                   a regular file standing for the display
  pic16f1704_app.txt    an empty controller program file

Control commands (CHAIN and CHIP may be * for all; answers are ok, error: ..., or data):
  state                           one line of JSON: chains (powered, voltages_mv, baud,
                                  chips_addressed, frames, works, bad_works, results,
                                  golden_results), host_baud, fans (pwm, power, rpm), leds (red,
                                  green, red_toggles, green_toggles)
  temp CHAIN CHIP local|remote C  a chip's board (local) or chip (remote) temperature
  sensor CHAIN CHIP invalid|silent|ok
                                  the sensor reads -64, does not answer, or works
  fan ID RPM|stop|auto            a fixed speed, a stopped fan, or following the duty
  chip CHAIN CHIP dead|alive      no replies and no results, or back
  chain CHAIN dead|alive          the whole chain
  crc CHAIN PERCENT               that share of the chain's results carries a bad CRC
  pic CHAIN silent|ok             the voltage controller stops answering, or answers
  uart CHANNEL busy|full|ok       the channel stays busy, shows no send space, or works
  i2c stuck|ok                    the I2C master never becomes ready, or works
  handshake stuck|ok              the start-up handshake never completes, or works
  key reset|ipreport press|release
                                  writes the key's GPIO value
  chipinfo CHAIN CHIP             JSON: address, baud, pll, ticket_mask, cores, ...
  pic-state CHAIN                 JSON: dc_dc, in_app, voltage_code, freq, heartbeats, ...
  help                            the command names
)";
}

}  // namespace basalt::sim
