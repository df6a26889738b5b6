// The option parser: fills the option values from the command line and the JSON
// configuration file. Only start-up uses it.
#pragma once

#include <cstddef>

#include "base/option_values.h"

// Exit statuses of the daemon.
enum ExitStatus : int {
    kExitOk = 0,           // normal end, --help, SIGINT/SIGTERM, no device, parent of -B
    kExitFailure = 1,      // rejected option, no pool, no credentials, failed thread start
    kExitBaudFailed = -1,  // chip baud detection failed (seen by the shell as 255)
};

// What the parser asks the caller to do once it has stopped.
enum class OptStatus {
    ok,        // every option applied; go on
    help,      // --help: print the usage text and end with kExitOk
    rejected,  // a rejected option or value, or no room for another pool: end with kExitFailure
};

// Parser entry points (the basalt_main library). Both stop at the first option that is
// not ok and return its status; they never end the process themselves. A refused option
// gets one line on stderr naming it and what is wrong with it.
[[nodiscard]] OptStatus parse_cmdline(int argc, char* argv[]);
[[nodiscard]] OptStatus parse_arg(int code, char* arg);
bool pool_options_given();  // any -o, -u, -p or -O so far
// ok when --algo named a coin this build mines; else prints the line that says so (with
// the algorithms of this build) and returns rejected. Start-up asks once every option is
// read, before any hardware is touched.
[[nodiscard]] OptStatus require_algorithm();
// True when the command line, read without applying any option, asks for the usage text
// before any word it cannot read: such a run only prints and ends, so it needs no check
// for another running daemon.
bool asks_for_help(int argc, char* argv[]);
void get_defconfig_path(char* buf, size_t size, const char* program_path);
// Puts every option value back to its default, forgets the pools and the pool option
// counts, so that one process can parse more than one command line.
void reset_options();

// Flushes stdio and ends the process with status, without running static destructors
// (other threads may still be using the objects they would free).
[[noreturn]] void quick_finish(int status);
// With kExitOk prints the usage text on stdout, else the hint on stderr; then ends the
// process with that status. Only the top of start-up calls it.
[[noreturn]] void usage_exit(int status);
// The usage_exit status that ends a parse with `status` (not ok).
int exit_status_of(OptStatus status);
