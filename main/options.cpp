#include "main/options.h"

#include "frontend/coins.h"

#include <getopt.h>
#include <jansson.h>
#include <libgen.h>
#include <strings.h>
#include <sys/stat.h>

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

void set_algo(const char* arg) {
    if (const Coin* coin = coin_named(arg)) {
        opt_algo = coin->algo;
        return;
    }
    applog(LOG_ERR, "Unknown algo parameter '%s'", arg);
}

void set_api_bind(const char* arg) {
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
}

bool pool_option_conflict(bool conflict) {
    if (conflict) applog(LOG_ERR, "Use only user + pass or userpass, but not both");
    return conflict;
}

void replace(char*& field, const char* value, size_t len) {
    std::free(field);
    field = strndup(value, len);
}

OptStatus set_user(const char* arg) {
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

}  // namespace

OptStatus parse_arg(int code, char* arg) {
    switch (code) {
        case 'a':
            set_algo(arg);
            break;
        case 'b':
            set_api_bind(arg);
            break;
        case OPT_API_REMOTE:
            opt_api_remote = true;
            break;
        case 'B':
            opt_daemon = true;
            use_colors = false;
            break;
        case 'c':
            return load_config(arg);
        case OPT_CPU_PRIORITY:
            return int_arg(arg, 0, 5, &opt_priority);
        case OPT_NO_COLOR:
            use_colors = false;
            break;
        case 'D':
            opt_debug = true;
            opt_log_level = LOG_DEBUG;
            break;
        case 'f': {
            char* end;
            const double v = std::strtod(arg, &end);
            if (end == arg || v == 0) return OptStatus::rejected;
            opt_diff_factor = v;
            break;
        }
        case 'm': {
            const double v = std::strtod(arg, nullptr);
            if (v == 0) return OptStatus::rejected;
            opt_diff_factor = 1.0 / v;
            break;
        }
        case 'h':
            return OptStatus::help;
        case OPT_NO_REDIRECT:
            opt_redirect = false;
            break;
        case OPT_NO_EXTRANONCE:
            opt_extranonce = false;
            break;
        case 'p':
            return set_pass(arg);
        case 'P':
            opt_protocol = true;
            break;
        case 'q':
            opt_quiet = true;
            break;
        case 'r':
            return int_arg(arg, -1, 9999, &opt_retries);
        case 'R':
            return int_arg(arg, 1, 9999, &opt_fail_pause);
        case 's':
            return int_arg(arg, 1, 9999, &opt_scantime);
        case 'S':
            use_syslog = true;
            use_colors = false;
            break;
        case 'T':
            return int_arg(arg, 1, 99999, &opt_timeout);
        case 'o':
            return set_url(arg);
        case 'u':
            return set_user(arg);
        case 'O':
            return set_userpass(arg);
        case 'V':
        case OPT_VERSION_FILE:
            // A copy: a configuration file's text is released once the file is applied.
            std::free(opt_version_path);
            opt_version_path = strdup(arg);
            break;
        case OPT_MICA_FREQ:
            opt_custom_freq_swith = true;  // set even when the value is then rejected
            if (int_arg(arg, 0, 999, &opt_custom_freq) != OptStatus::ok) return OptStatus::rejected;
            applog(LOG_NOTICE, "opt_custom_freq %d", opt_custom_freq);
            break;
        case OPT_MICA_VOLTAGE:
            opt_custom_voltage_swith = true;
            if (int_arg(arg, 0, 9999, &opt_custom_voltage) != OptStatus::ok)
                return OptStatus::rejected;
            applog(LOG_NOTICE, "opt_custom_voltage %d", opt_custom_voltage);
            break;
        case 'F':
            fan_pwm_fixed = true;
            break;
        case OPT_MICA_FAN_PWM:
            return int_arg(arg, 0, 100, &fan_pwm);
        case OPT_WEB_LISTEN: {
            ListenAddress address;
            if (!parse_listen_address(arg, &address)) return OptStatus::rejected;
            std::free(opt_web_listen);
            opt_web_listen = strdup(arg);
            break;
        }
        case 'C':
            break;
        default:  // 'x', --cert, --show-diff, --hide-diff, --pools, unknown options
            return OptStatus::rejected;
    }
    return OptStatus::ok;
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
