// The option values every layer reads. The option parser at the top of the daemon fills
// them at start-up from the command line and the JSON configuration file.
#pragma once

#include <cstddef>

#include "base/log.h"

enum AlgoType {
    ALGO_BEAM = 0,
    ALGO_GRIN29 = 1,
    ALGO_VBK = 2,
    ALGO_CKB = 3,
    ALGO_AE = 4,
    ALGO_UNKNOWN = 5,
};
constexpr int ALGO_COUNT = 5;
// The most pools a run can configure: the per-pool tables hold this many entries.
constexpr int kMaxPools = 32;

extern int opt_algo;
extern bool opt_daemon;
extern bool opt_protocol;
extern int opt_retries;
extern int opt_fail_pause;
extern int opt_scantime;
extern int opt_timeout;
extern double opt_diff_factor;
extern bool opt_extranonce;
extern bool opt_redirect;
extern int opt_priority;
extern int opt_api_port;
extern char* opt_api_allow;
extern bool opt_api_remote;
extern const char* opt_api_host;
extern char* opt_version_path;
extern bool opt_custom_freq_swith;
extern int opt_custom_freq;
extern bool opt_custom_voltage_swith;
extern int opt_custom_voltage;
extern bool fan_pwm_fixed;
extern int fan_pwm;
// Address and port of the operator's web listener; none: no listener.
extern char* opt_web_listen;
