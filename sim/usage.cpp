/*
 * Supplies the command line's help as one fixed text, with nothing computed or filled in. Its
 * numbers are therefore typed by hand, and a change to a default or constant in the header has to
 * be repeated here: the 30 seconds of --watchdog stand for kDefaultWatchdogS, the tickets 10 and 8
 * and the limit of 2 chains for kTestTicketFew, kTestTicketMany and kFewChains, and the GPIO
 * numbers 941 to 944, 954 and 955 for the simulator's line constants. The ranges given for chains
 * and fans are likewise enforced by Simulator::start, not by this text.
 */
#include "sim/simulator.h"

namespace basalt::sim {

// The pointer is to a string literal, which lives as long as the program: the caller must not free
// or modify it, and may ask for it before any simulator has started. Two rates in the text can be
// recomputed when their inputs change. For beam, 200 MHz times 32e6 hashes is 6.4e9 per second,
// and divided by 2^27 that gives 47.68 solutions. For ckb, 2e7 times 700 MHz is 1.4e10 per second,
// and over a 32-bit ticket mask, 2^32, that gives 3.26 nonces per chip.
const char* usage_text() {
    // A raw string: line breaks and spaces are printed as typed and backslashes escape nothing.
    // The text begins right after the opening parenthesis, as a break there would print an empty
    // first line, and the closing one stands on its own line so that the output ends with a
    // newline. A closing parenthesis directly followed by a double quote would end the literal
    // early, so the text must not contain that pair. Notes for maintainers cannot go inside
    // either, since they would show up in the help.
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
  --beam-rate R         beam solutions per second per chain (default 47.68: the chip's
                        theoretical rate over its ticket mask of 2^27)
  --test-ticket T       ckb and vbk chips search their current work for real, with the
                        coin's own hash (Eaglesong, vBlake), to T leading zero bits, not
                        the ticket mask's 32, and the board announces T to the daemon on
                        fpga.sock; each nonce reports its true zero-bit count (default:
                        10 for up to 2 chains, 8 for more)
  --hash-scale F        ckb and vbk chips find nonces at F times a real chip's rate: one
                        per 2^ticket-mask hashes at the chip's clock and open cores (ckb
                        2e7 hashes per second per MHz over 20 cores: 3.26 per second per
                        chip at 700 MHz; vbk 5e6 over 5 cores at 350 MHz); exponential
                        gaps per chip; 0 turns the search off (default 1)
  --known-answers       no search and no test ticket: the chips send only the known
                        answers of the vectors, which pass the daemon's 32-bit checks
  --ambient C           air temperature around the board, -40 to 80 (default 25)
  --thermal-tau S       the chips' thermal time constant in seconds (default 4)
  --watchdog S          a voltage controller that has heard a heartbeat since power-on
                        turns its chain's power off when it hears none for S seconds
                        (default 30; 0: never)
  --no-watchdog         the same as --watchdog 0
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
  fpga.sock             register requests (12 bytes: op, word index, value; 4-byte reply);
                        op 3 asks for the test ticket (0: none)
  control.sock          control commands, one per line, one answer line each
  env                   export lines: BASALT_FPGA_DEV, BASALT_GPIO_ROOT, BASALT_LCD_DEV,
                        BASALT_PIC_APP, HAL_CONFIG_PATH
  environment           the same as KEY=value lines, for systemd's EnvironmentFile=
  config/hal_conf.json  the board description (chains, fans, LED and key lines)
  gpio/                 export, unexport and gpioN/{value,direction} for the LED (941
                        red, 942 green), key (943 reset, 944 ip report) and fan power
                        (954, 955) lines; fans spin only while both power lines read 1
  lcd                   a regular file standing for the display
  pic16f1704_app.txt    an empty controller program file

The board keeps time like hardware: a UART byte takes 10 bit times at the line rate each
way (send-ready reads busy and the send space stays taken until the last byte is out);
the receive buffer holds 1023 bytes and loses what arrives while it is full; bytes sent
at one rate and read at another arrive as what a UART at the other rate samples; an I2C
byte takes 25 us. The chips are a daisy chain: a dead chip passes nothing on, so address
assignment, commands and results stop there. Chip temperatures follow the chip's clock,
open cores and core voltage (820 mV nominal), against the air of the fans: towards
ambient + 40 C at full load and full fans, much hotter without air, settling within a few
--thermal-tau. The board sensor reads half way between the chip and the ambient. Fans
ramp from standstill to full speed in 1.5 s.

Control commands (answers are ok, error: ..., or data). CHAIN counts the plugged chains
from 0 and CHIP a chain's chips from 0, in chain order: the daemon's page, API and /metrics
count chains from 1, so their chain 1 is CHAIN 0 here. Both may be * for all:
  state                           one line of JSON: chains (powered, dc_dc: the voltage
                                  controller's power stage, watchdog_trips: times its
                                  watchdog turned it off, voltages_mv, baud:
                                  the chips' line rate, chips_addressed, frames, works,
                                  bad_works, results, golden_results, dropped: bytes lost
                                  to a full receive buffer, rejected {crc, length,
                                  address}: frames the chips refused, chips [{address,
                                  addressed, dead, temp, board_temp, nonces}]), host_baud,
                                  fans (pwm, power, rpm, duty: per fan, -1 when fixed or
                                  stopped), ambient, hash_scale (factor,
                                  test_ticket), leds (red, green, red_toggles,
                                  green_toggles)
  temp CHAIN CHIP local|remote C|auto
                                  pins a chip's board (local) or chip (remote) sensor at
                                  C, or gives it back to the thermal model
  ambient C                       the air temperature around the board
  sensor CHAIN CHIP invalid|silent|ok
                                  the sensor reads -64, does not answer, or works
  fan ID RPM|stop|auto            a fixed speed, a stopped fan, or following the duty
  chip CHAIN CHIP dead|alive      the chip and every chip behind it fall silent (no
                                  replies, no results, no frames passed on), or back
  chip CHAIN CHIP rate F          the chip finds nonces at F (0 to 100) times its rate
                                  (a slow chip; 1 is back to normal)
  chain CHAIN dead|alive          the whole chain
  crc CHAIN PERCENT [results|replies|both]
                                  that share of the chain's results, register replies or
                                  both carries a bad CRC (default results)
  pic CHAIN silent|ok             the voltage controller stops answering, or answers
  watchdog CHAIN SECONDS|off      the controller's watchdog time-out from now on (counted
                                  from its last heartbeat), or no watchdog
  uart CHANNEL busy|full|ok       the channel stays busy, shows no send space, or works
  i2c stuck|ok                    the I2C master never becomes ready, or works
  handshake stuck|ok              the start-up handshake never completes, or works
  key reset|ipreport press|release
                                  writes the key's GPIO value
  chipinfo CHAIN CHIP             JSON: address, baud, pll, ticket_mask, cores, ...
  pic-state CHAIN                 JSON: dc_dc, in_app, voltage_code, freq, heartbeats,
                                  requests, bad_requests, watchdog_s, watchdog_trips
  help                            the command names
)";
}

}  // namespace basalt::sim
