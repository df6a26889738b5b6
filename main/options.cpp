#include "main/options.h"

#include "frontend/coins.h"

#include <getopt.h>
#include <jansson.h>
#include <libgen.h>
#include <strings.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/web.h"
#include "pool/pool.h"

namespace {

// Codes of the long options that have no short letter.
enum : int {
    OPT_API_REMOTE = 1000,
    OPT_CERT,
    OPT_CPU_PRIORITY,
    OPT_NO_COLOR,
    OPT_NO_REDIRECT,
    OPT_NO_EXTRANONCE,
    OPT_SHOW_DIFF,
    OPT_HIDE_DIFF,
    OPT_POOLS,
    OPT_MICA_FREQ,
    OPT_MICA_VOLTAGE,
    OPT_MICA_FAN_PWM,
    OPT_WEB_LISTEN,
    OPT_VERSION_FILE = 'v',
};

// The long-option table; its order also governs how a configuration file is applied.
const struct option kLongOptions[] = {
    {"algo", required_argument, nullptr, 'a'},
    {"api-bind", required_argument, nullptr, 'b'},
    {"api-remote", no_argument, nullptr, OPT_API_REMOTE},
    {"background", no_argument, nullptr, 'B'},
    {"cert", required_argument, nullptr, OPT_CERT},
    {"config", required_argument, nullptr, 'c'},
    {"cpu-priority", required_argument, nullptr, OPT_CPU_PRIORITY},
    {"no-color", no_argument, nullptr, OPT_NO_COLOR},
    {"debug", no_argument, nullptr, 'D'},
    {"diff-factor", required_argument, nullptr, 'f'},
    {"diff-multiplier", required_argument, nullptr, 'm'},
    {"help", no_argument, nullptr, 'h'},
    {"no-redirect", no_argument, nullptr, OPT_NO_REDIRECT},
    {"no-extranonce", no_argument, nullptr, OPT_NO_EXTRANONCE},
    {"pass", required_argument, nullptr, 'p'},
    {"protocol", no_argument, nullptr, 'P'},
    {"protocol-dump", no_argument, nullptr, 'P'},
    {"quiet", no_argument, nullptr, 'q'},
    {"retries", required_argument, nullptr, 'r'},
    {"retry-pause", required_argument, nullptr, 'R'},
    {"scantime", required_argument, nullptr, 's'},
    {"show-diff", no_argument, nullptr, OPT_SHOW_DIFF},
    {"hide-diff", no_argument, nullptr, OPT_HIDE_DIFF},
    {"syslog", no_argument, nullptr, 'S'},
    {"timeout", required_argument, nullptr, 'T'},
    {"url", required_argument, nullptr, 'o'},
    {"user", required_argument, nullptr, 'u'},
    {"userpass", required_argument, nullptr, 'O'},
    {"pools", required_argument, nullptr, OPT_POOLS},
    {"version", required_argument, nullptr, 'V'},
    {"version-file", required_argument, nullptr, OPT_VERSION_FILE},
    {"mica-freq", required_argument, nullptr, OPT_MICA_FREQ},
    {"mica-voltage", required_argument, nullptr, OPT_MICA_VOLTAGE},
    {"mica-fan-ctrl", no_argument, nullptr, 'F'},
    {"mica-fan-pwm", required_argument, nullptr, OPT_MICA_FAN_PWM},
    {"web-listen", required_argument, nullptr, OPT_WEB_LISTEN},
    {nullptr, 0, nullptr, 0},
};

const char kShortOptions[] = "Sa:b:Bc:CDf:hm:p:Px:qr:R:s:T:o:u:O:V:F";

// Uses of each pool-defining option; the k-th use of a kind describes pool k-1.
int url_count, user_count, pass_count, userpass_count;

// A configuration file may load another one; the chain is cut here so that a file that
// names itself cannot recurse without end.
constexpr int kMaxConfigDepth = 8;
int config_depth;

// Pool n-1, created with the pools before it when needed; none when add_pool refuses
// (all kMaxPools configured, or no memory).
struct pool* pool_for(int n) {
    while (total_pools < n)
        if (!add_pool()) return nullptr;
    return pools[n - 1];
}

// Reads a base-10 integer into *out when it lies in min..max.
OptStatus int_arg(const char* arg, long min, long max, int* out) {
    const long v = std::strtol(arg, nullptr, 10);
    if (v < min || v > max) return OptStatus::rejected;
    *out = static_cast<int>(v);
    return OptStatus::ok;
}

// An unknown name is logged and leaves the algorithm as it was.
OptStatus set_algo(char* arg) {
    if (const Coin* coin = coin_named(arg))
        opt_algo = coin->algo;
    else
        applog(LOG_ERR, "Unknown algo parameter '%s'", arg);
    return OptStatus::ok;
}

OptStatus set_api_bind(char* arg) {
    const char* colon = std::strrchr(arg, ':');
    if (colon) {
        if (colon != arg) {
            std::free(opt_api_allow);
            opt_api_allow = strndup(arg, colon - arg);
        }
        opt_api_port = static_cast<int>(std::strtol(colon + 1, nullptr, 10));
    } else if (std::strchr(arg, '.')) {
        std::free(opt_api_allow);
        opt_api_allow = strdup(arg);
    } else {
        opt_api_port = static_cast<int>(std::strtol(arg, nullptr, 10));
    }
    return OptStatus::ok;
}

bool pool_option_conflict(bool conflict) {
    if (conflict) applog(LOG_ERR, "Use only user + pass or userpass, but not both");
    return conflict;
}

void replace(char*& field, const char* value, size_t len) {
    std::free(field);
    field = strndup(value, len);
}

OptStatus set_user(char* arg) {
    if (pool_option_conflict(userpass_count > 0)) return OptStatus::ok;
    struct pool* p = pool_for(++user_count);
    if (!p) return OptStatus::rejected;
    replace(p->rpc_user, arg, std::strlen(arg));
    return OptStatus::ok;
}

OptStatus set_pass(char* arg) {
    if (pool_option_conflict(userpass_count > 0)) return OptStatus::ok;
    struct pool* p = pool_for(++pass_count);
    if (!p) return OptStatus::rejected;
    replace(p->rpc_pass, arg, std::strlen(arg));
    // Hide the password from the process list.
    if (*arg) {
        const size_t len = std::strlen(arg);
        arg[0] = 'x';
        std::memset(arg + 1, 0, len - 1);
    }
    return OptStatus::ok;
}

OptStatus set_userpass(char* arg) {
    if (pool_option_conflict(user_count > 0 || pass_count > 0)) return OptStatus::ok;
    struct pool* p = pool_for(++userpass_count);
    if (!p) return OptStatus::rejected;
    replace(p->rpc_userpass, arg, std::strlen(arg));

    char* copy = strdup(arg);
    char* save = nullptr;
    char* user = copy ? strtok_r(copy, ":", &save) : nullptr;
    if (!user) {
        applog(LOG_ERR, "Failed to find : delimited user info");
    } else {
        char* pass = strtok_r(nullptr, ":", &save);
        replace(p->rpc_user, user, std::strlen(user));
        replace(p->rpc_pass, pass ? pass : "", pass ? std::strlen(pass) : 0);
    }
    std::free(copy);

    if (char* colon = std::strchr(arg, ':')) {
        const size_t rest = std::strlen(colon);
        *colon = 'x';
        std::memset(colon + 1, 0, rest - 1);
    }
    return OptStatus::ok;
}

OptStatus set_url(char* arg) {
    struct pool* p = pool_for(++url_count);
    if (!p) return OptStatus::rejected;
    char* scheme_end = std::strstr(arg, "://");
    char* addr = scheme_end ? scheme_end + 3 : arg;

    if (char* at = std::strrchr(addr, '@')) {
        const size_t cred_len = at - addr;
        if (char* colon = static_cast<char*>(std::memchr(addr, ':', cred_len))) {
            replace(p->rpc_userpass, addr, cred_len);
            replace(p->rpc_user, addr, colon - addr);
            replace(p->rpc_pass, colon + 1, at - colon - 1);
            if (at - colon > 1) {
                // Keep the argument, but with the password shown as a single x.
                colon[1] = 'x';
                std::memmove(colon + 2, at, std::strlen(at) + 1);
                at = colon + 2;
            }
        } else {
            replace(p->rpc_user, addr, cred_len);
        }
        addr = at + 1;
    }

    std::string url;
    if (!scheme_end) {
        if (!*addr) {
            std::fprintf(stderr, "invalid URL -- '%s'\n", arg);
        } else {
            url = std::string("stratum+tcp://") + addr;
        }
    } else {
        const size_t scheme_len = scheme_end + 3 - arg;
        bool known = false;
        for (const char* s : {"http://", "https://", "stratum+tcp://"})
            if (scheme_len == std::strlen(s) && strncasecmp(arg, s, scheme_len) == 0) known = true;
        if (!known) {
            std::fprintf(stderr, "unknown protocol -- '%s'\n", arg);
            return OptStatus::ok;
        }
        url = std::string(arg, scheme_len) + addr;
    }
    replace(p->rpc_url, url.c_str(), url.size());
    const char* sep = std::strstr(p->rpc_url, "://");
    p->sockaddr_url = sep ? sep + 3 : p->rpc_url;
    p->has_stratum = strncasecmp(p->rpc_url, "stratum", 7) == 0;
    return OptStatus::ok;
}

OptStatus parse_config(json_t* config, const char* path);

OptStatus apply_json_value(const struct option& opt, json_t* val, const char* path) {
    if (opt.has_arg == no_argument) {
        if (!json_is_true(val)) return OptStatus::ok;
        char empty[1] = "";
        return parse_arg(opt.val, empty);
    }
    char num[64];
    if (json_is_string(val)) {
        // The parser may rewrite its argument (password scrubbing): give it a copy.
        std::string arg = json_string_value(val);
        return parse_arg(opt.val, arg.data());
    }
    if (json_is_integer(val)) {
        std::snprintf(num, sizeof num, "%d", static_cast<int>(json_integer_value(val)));
        return parse_arg(opt.val, num);
    }
    if (json_is_real(val)) {
        std::snprintf(num, sizeof num, "%f", json_real_value(val));
        return parse_arg(opt.val, num);
    }
    if (json_is_array(val)) {
        size_t i;
        json_t* elem;
        json_array_foreach(val, i, elem) {
            if (!json_is_object(elem)) {
                applog(LOG_ERR, "JSON %s array value invalid", opt.name);
                continue;
            }
            if (const OptStatus st = parse_config(elem, path); st != OptStatus::ok) return st;
        }
        return OptStatus::ok;
    }
    applog(LOG_ERR, "JSON option %s invalid", opt.name);
    return OptStatus::ok;
}

OptStatus parse_config(json_t* config, const char* path) {
    for (const struct option* opt = kLongOptions; opt->name; ++opt) {
        json_t* val = json_object_get(config, opt->name);
        if (!val) continue;
        if (const OptStatus st = apply_json_value(*opt, val, path); st != OptStatus::ok) return st;
    }
    return OptStatus::ok;
}

OptStatus load_config(const char* path) {
    if (config_depth >= kMaxConfigDepth) {
        std::fprintf(stderr, "%s: configuration files nested too deeply\n", path);
        return OptStatus::ok;
    }
    json_error_t err;
    json_t* config = json_load_file(path, 0, &err);
    if (!config || !json_is_object(config)) {
        if (config)
            std::snprintf(err.text, sizeof err.text,
                          "top level of the configuration is not an object");
        if (config || err.line < 0)
            std::fprintf(stderr, "%s\n", err.text);
        else
            std::fprintf(stderr, "%s:%d: %s\n", path, err.line, err.text);
        json_decref(config);
        return OptStatus::ok;
    }
    ++config_depth;
    const OptStatus st = parse_config(config, path);
    --config_depth;
    json_decref(config);
    return st;
}

OptStatus set_version_path(char* arg) {
    // A copy: a configuration file's text is released once the file is applied.
    std::free(opt_version_path);
    opt_version_path = strdup(arg);
    return OptStatus::ok;
}

OptStatus set_debug(char*) {
    opt_debug = true;
    opt_log_level = LOG_DEBUG;
    return OptStatus::ok;
}

// The frequency and voltage switches are set even when the value is then rejected.
OptStatus set_custom_freq(char* arg) {
    opt_custom_freq_swith = true;
    if (int_arg(arg, 0, 999, &opt_custom_freq) != OptStatus::ok) return OptStatus::rejected;
    applog(LOG_NOTICE, "opt_custom_freq %d", opt_custom_freq);
    return OptStatus::ok;
}

OptStatus set_custom_voltage(char* arg) {
    opt_custom_voltage_swith = true;
    if (int_arg(arg, 0, 9999, &opt_custom_voltage) != OptStatus::ok) return OptStatus::rejected;
    applog(LOG_NOTICE, "opt_custom_voltage %d", opt_custom_voltage);
    return OptStatus::ok;
}

OptStatus set_diff_factor(char* arg) {
    char* end;
    const double v = std::strtod(arg, &end);
    if (end == arg || v == 0) return OptStatus::rejected;
    opt_diff_factor = v;
    return OptStatus::ok;
}

OptStatus set_diff_multiplier(char* arg) {
    const double v = std::strtod(arg, nullptr);
    if (v == 0) return OptStatus::rejected;
    opt_diff_factor = 1.0 / v;
    return OptStatus::ok;
}

OptStatus set_web_listen(char* arg) {
    ListenAddress address;
    if (!parse_listen_address(arg, &address)) return OptStatus::rejected;
    std::free(opt_web_listen);
    opt_web_listen = strdup(arg);
    return OptStatus::ok;
}

// A switch an option turns on or off.
struct Switch {
    bool* flag = nullptr;
    bool value = false;
};

// A number option: a base-10 value in min..max.
struct NumberOption {
    int* value = nullptr;
    long min = 0;
    long max = 0;
};

// What an option code does: set its switches, then run its handler or read its number.
struct OptionHandler {
    int code;
    std::array<Switch, 2> switches = {};
    OptStatus (*run)(char* arg) = nullptr;
    NumberOption number = {};
};

// Codes outside this table ('x', --cert, --show-diff, --hide-diff, --pools and unknown
// options) are rejected; 'C' is accepted and does nothing.
const OptionHandler kHandlers[] = {
    {.code = 'a', .run = set_algo},
    {.code = 'b', .run = set_api_bind},
    {.code = OPT_API_REMOTE, .switches = {{{.flag = &opt_api_remote, .value = true}}}},
    {.code = 'B',
     .switches = {{{.flag = &opt_daemon, .value = true}, {.flag = &use_colors, .value = false}}}},
    {.code = 'c', .run = [](char* arg) { return load_config(arg); }},
    {.code = OPT_CPU_PRIORITY, .number = {.value = &opt_priority, .min = 0, .max = 5}},
    {.code = OPT_NO_COLOR, .switches = {{{.flag = &use_colors, .value = false}}}},
    {.code = 'D', .run = set_debug},
    {.code = 'f', .run = set_diff_factor},
    {.code = 'm', .run = set_diff_multiplier},
    {.code = 'h', .run = [](char*) { return OptStatus::help; }},
    {.code = OPT_NO_REDIRECT, .switches = {{{.flag = &opt_redirect, .value = false}}}},
    {.code = OPT_NO_EXTRANONCE, .switches = {{{.flag = &opt_extranonce, .value = false}}}},
    {.code = 'p', .run = set_pass},
    {.code = 'P', .switches = {{{.flag = &opt_protocol, .value = true}}}},
    {.code = 'q', .switches = {{{.flag = &opt_quiet, .value = true}}}},
    {.code = 'r', .number = {.value = &opt_retries, .min = -1, .max = 9999}},
    {.code = 'R', .number = {.value = &opt_fail_pause, .min = 1, .max = 9999}},
    {.code = 's', .number = {.value = &opt_scantime, .min = 1, .max = 9999}},
    {.code = 'S',
     .switches = {{{.flag = &use_syslog, .value = true}, {.flag = &use_colors, .value = false}}}},
    {.code = 'T', .number = {.value = &opt_timeout, .min = 1, .max = 99999}},
    {.code = 'o', .run = set_url},
    {.code = 'u', .run = set_user},
    {.code = 'O', .run = set_userpass},
    {.code = 'V', .run = set_version_path},
    {.code = OPT_VERSION_FILE, .run = set_version_path},
    {.code = OPT_MICA_FREQ, .run = set_custom_freq},
    {.code = OPT_MICA_VOLTAGE, .run = set_custom_voltage},
    {.code = 'F', .switches = {{{.flag = &fan_pwm_fixed, .value = true}}}},
    {.code = OPT_MICA_FAN_PWM, .number = {.value = &fan_pwm, .min = 0, .max = 100}},
    {.code = OPT_WEB_LISTEN, .run = set_web_listen},
    {.code = 'C'},
};

}  // namespace

OptStatus parse_arg(int code, char* arg) {
    for (const OptionHandler& h : kHandlers) {
        if (h.code != code) continue;
        for (const Switch& s : h.switches)
            if (s.flag) *s.flag = s.value;
        if (h.run) return h.run(arg);
        if (h.number.value) return int_arg(arg, h.number.min, h.number.max, h.number.value);
        return OptStatus::ok;
    }
    return OptStatus::rejected;
}

OptStatus parse_cmdline(int argc, char* argv[]) {
    opterr = 0;  // the parser prints nothing of its own
    optind = 0;  // a full restart: the command line may be parsed twice
    for (;;) {
        const int code = getopt_long_only(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (code == -1) break;
        if (const OptStatus st = parse_arg(code, optarg); st != OptStatus::ok) return st;
    }
    if (optind < argc) {
        applog(LOG_ERR, "%s: unsupported non-option argument -- '%s'\n", argv[0], argv[optind]);
        return OptStatus::rejected;
    }
    return OptStatus::ok;
}

void reset_options() {
    opt_algo = ALGO_UNKNOWN;
    opt_log_level = LOG_NOTICE;
    opt_debug = opt_quiet = use_syslog = false;
    use_colors = true;
    opt_daemon = opt_protocol = false;
    opt_retries = 3;
    opt_fail_pause = 10;
    opt_scantime = 5;
    opt_timeout = 60;
    opt_diff_factor = 1.0;
    opt_extranonce = opt_redirect = true;
    opt_priority = 0;
    opt_api_port = 4028;
    std::free(opt_api_allow);
    opt_api_allow = nullptr;
    opt_api_remote = false;
    std::free(opt_version_path);
    opt_version_path = nullptr;
    opt_custom_freq_swith = opt_custom_voltage_swith = false;
    opt_custom_freq = opt_custom_voltage = -1;
    fan_pwm_fixed = false;
    fan_pwm = 100;
    std::free(opt_web_listen);
    opt_web_listen = nullptr;

    for (int i = 0; i < total_pools; ++i) {
        struct pool* p = pools[i];
        for (char* field : {p->rpc_url, p->rpc_user, p->rpc_pass, p->rpc_userpass, p->stratum_url})
            std::free(field);
        delete p;
    }
    std::free(pools);
    pools = nullptr;
    total_pools = 0;
    url_count = user_count = pass_count = userpass_count = 0;
    config_depth = 0;
}

bool pool_options_given() { return url_count + user_count + pass_count + userpass_count > 0; }

void get_defconfig_path(char* buf, size_t size, const char* program_path) {
    if (size == 0) return;
    const char* home = std::getenv("HOME");
    struct stat st;
    std::snprintf(buf, size, "%s\\.schist\\schist-conf.json", home ? home : "");
    if (stat(buf, &st) != 0) {
        char* copy = strdup(program_path ? program_path : "");
        const char* dir = copy ? dirname(copy) : ".";
        const char* sep = std::strchr(dir, '\\') ? "\\" : "/";
        std::snprintf(buf, size, "%s%sschist-conf.json", dir, sep);
        std::free(copy);
    }
    if (stat(buf, &st) != 0)
        buf[0] = '\0';
    else
        buf[size - 1] = '\0';
}
