/*
 * Prints the help text or a short hint and ends the process with a matching status. An OptStatus
 * becomes an exit status in exit_status_of, usage_exit picks the text and the stream from that
 * status, and quick_finish flushes and leaves through _exit. Neither usage_exit nor quick_finish
 * returns to its caller.
 */
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "main/options.h"

// Adjacent literals join into one string, so every line carries its own \n except the last, where
// puts adds it. An option appended at the end needs a \n on the line before it.
static const char kUsage[] =
    "Usage: BASALT [OPTIONS]\n"
    "Options:\n"
    "  -a, --algo=ALGO       specify the algorithm to use\n"
    "                          beam         Equihash(150,5)\n"
    "                          grin29       Cuckaroo29\n"
    "                          vbk          VBlake2\n"
    "  -o, --url=URL         URL of mining server\n"
    "  -O, --userpass=U:P    username:password pair for mining server\n"
    "  -u, --user=USERNAME   username for mining server\n"
    "  -p, --pass=PASSWORD   password for mining server\n"
    "  -r, --retries=N       number of times to retry if a network call fails\n"
    "                          (default: retry indefinitely)\n"
    "  -R, --retry-pause=N   time to pause between retries, in seconds (default: 30)\n"
    "  -T, --timeout=N       timeout for long poll and stratum (default: 300 seconds)\n"
    "  -s, --scantime=N      upper bound on time spent scanning current work when\n"
    "                          long polling is unavailable, in seconds (default: 5)\n"
    "  -f, --diff-factor     Divide req. difficulty by this factor (std is 1.0)\n"
    "  -m, --diff-multiplier Multiply difficulty by this factor (std is 1.0)\n"
    "      --no-extranonce   disable Stratum extranonce support\n"
    "      --no-redirect     ignore requests to change the URL of the mining server\n"
    "  -q, --quiet           disable per-thread hashmeter output\n"
    "      --no-color        disable colored output\n"
    "  -D, --debug           enable debug output\n"
    "  -P, --protocol-dump   verbose dump of protocol-level activities\n"
    "  -S, --syslog          use system log for output messages\n"
    "  -B, --background      run the miner in the background\n"
    "      --cpu-priority    set process priority (default: 0 idle, 2 normal to 5 highest)\n"
    "  -b, --api-bind        IP/Port for the miner API (default: 127.0.0.1:4028)\n"
    "      --api-remote      Allow remote control\n"
    "  -c, --config=FILE     load a JSON-format configuration file\n"
    "  -V, --version         display version information and exit\n"
    "  -F, --mica-fan-ctrl  set if fixed fan's pwm\n"
    "      --mica-fan-pwm=N set pwm value when fan pwm fixed\n"
    "      --mica-freq=N  set working freq\n"
    "      --mica-voltage=N  set working power voltage\n"
    "  -h, --help            display this help text and exit";

// _exit runs no atexit handlers or static destructors and does not flush stdio. Without the two
// flushes, text still buffered, as stdout is when it goes to a pipe or file, would be lost.
void quick_finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// Only help counts as success; any other value becomes kExitFailure.
int exit_status_of(OptStatus status) { return status == OptStatus::help ? kExitOk : kExitFailure; }

void usage_exit(int status) {
    // The full text goes to stdout, where it can be piped; a failure gets just the hint, on
    // stderr.
    if (status == kExitOk)
        std::puts(kUsage);
    else
        std::fprintf(stderr, "Try `BASALT --help' for more information.\n");
    quick_finish(status);
}
