// The option globals and their defaults. They are filled at start-up by the option
// parser and read by every subsystem afterwards.
#include "base/option_values.h"

#include <cstdlib>

int opt_algo = ALGO_UNKNOWN;
int opt_log_level = LOG_NOTICE;
bool opt_debug = false;
bool opt_quiet = false;
bool use_syslog = false;
bool use_colors = true;
bool opt_daemon = false;
bool opt_protocol = false;
int opt_retries = 3;
int opt_fail_pause = 10;
int opt_scantime = 5;
int opt_timeout = 60;
double opt_diff_factor = 1.0;
bool opt_extranonce = true;
bool opt_redirect = true;
int opt_priority = 0;
int opt_api_port = 4028;
char* opt_api_allow = nullptr;
bool opt_api_remote = false;
const char* opt_api_host = "0.0.0.0";
char* opt_version_path = nullptr;
bool opt_custom_freq_swith = false;
int opt_custom_freq = -1;
bool opt_custom_voltage_swith = false;
int opt_custom_voltage = -1;
bool fan_pwm_fixed = false;
int fan_pwm = 100;
char* opt_web_listen = nullptr;

static std::string default_flash_log() {
    const char* env = std::getenv("BASALT_FLASH_LOG");
    return env && *env ? env : "/nvdata/flash.log";
}
std::string flash_log_file = default_flash_log();
