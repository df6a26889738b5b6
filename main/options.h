// The option parser: fills the option values from the command line and the JSON
// configuration file. Only start-up uses it.
#pragma once

#include <cstddef>

#include "main/base/option_values.h"

// Parser entry points (the basalt_main library).
void parse_cmdline(int argc, char* argv[]);
void parse_arg(int code, char* arg);
bool pool_options_given();  // any -o, -u, -p or -O so far
void get_defconfig_path(char* buf, size_t size, const char* program_path);
[[noreturn]] void usage_exit(int status);
