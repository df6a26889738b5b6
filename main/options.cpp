#include "main/options.h"

#include "frontend/coins.h"

#include <fcntl.h>
#include <getopt.h>
#include <jansson.h>
#include <libgen.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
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

// A configuration file is a few kilobytes of JSON; anything near this is a mistake (a log
// or an image named by accident) and is refused before it is read.
constexpr off_t kMaxConfigBytes = 1 << 20;

// A port of the API: 0 turns the API off, anything else must be a TCP port.
constexpr long kMaxPort = 65535;

// What applying one option gave: ok, help, or refused with the reason. An empty reason on
// a refusal means the line was printed already (a configuration file reports its own).
struct Outcome {
    OptStatus status = OptStatus::ok;
    std::string why;
};

Outcome accepted() { return {}; }

[[gnu::format(printf, 1, 2)]] Outcome refused(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return {OptStatus::rejected, text};
}

Outcome reported() { return {OptStatus::rejected, {}}; }

// The parser's own complaints go to stderr, the line before the usage hint.
[[gnu::format(printf, 1, 2)]] void option_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// The option's name as a user writes it: its long name, else its letter.
std::string option_name(int code) {
    for (const struct option* opt = kLongOptions; opt->name; ++opt)
        if (opt->val == code) return std::string("--") + opt->name;
    if (code > 0 && code < 128) return std::string("-") + static_cast<char>(code);
    return "(unknown option)";
}

// Whether the option (long or short) takes an argument; false for an unknown code.
bool takes_value(int code) {
    for (const struct option* opt = kLongOptions; opt->name; ++opt)
        if (opt->val == code) return opt->has_arg != no_argument;
    const char* at = code > 0 && code < 128 ? std::strchr(kShortOptions, code) : nullptr;
    return at && at[1] == ':';
}

bool known_code(int code) {
    for (const struct option* opt = kLongOptions; opt->name; ++opt)
        if (opt->val == code) return true;
    return code > 0 && code < 128 && code != ':' && std::strchr(kShortOptions, code);
}

// Pool n-1, created with the pools before it when needed; none when add_pool refuses
// (all kMaxPools configured, or no memory).
struct pool* pool_for(int n) {
    while (total_pools < n)
        if (!add_pool()) return nullptr;
    return pools[n - 1];
}

Outcome no_room_for_pool() { return refused("no room for another pool (at most %d)", kMaxPools); }

// Reads a base-10 integer into *out when it lies in min..max. Text after the digits is
// ignored and an empty text reads as 0; a value beyond 64 bits is out of range, never
// wrapped.
Outcome int_arg(const char* arg, long min, long max, int* out) {
    errno = 0;
    const long long v = std::strtoll(arg, nullptr, 10);
    if (errno == ERANGE || v < min || v > max)
        return refused("'%s' is outside %ld..%ld", arg, min, max);
    *out = static_cast<int>(v);
    return accepted();
}

// The algorithms this build can mine: the coins whose pool front-end is built, by their
// --algo words.
std::string algorithm_list() {
    std::string list;
    for (int algo = 0; algo < ALGO_COUNT; ++algo) {
        const Coin* coin = coin_for(algo);
        if (!coin || !coin->frontend) continue;
        list += (list.empty() ? "" : ", ") + std::string(coin->name);
    }
    return list;
}

Outcome set_algo(char* arg) {
    const Coin* coin = coin_named(arg);
    if (!coin || !coin->frontend)
        return refused("Unknown algo parameter '%s' (this build mines %s)", arg,
                       algorithm_list().c_str());
    opt_algo = coin->algo;
    return accepted();
}

// A port text: decimal digits only, 0..65535.
bool read_port(const char* text, int* port) {
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text)) return false;
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || v > kMaxPort) return false;
    *port = static_cast<int>(v);
    return true;
}

Outcome set_api_bind(char* arg) {
    const char* colon = std::strrchr(arg, ':');
    const char* port_text = colon ? colon + 1 : arg;
    if (!colon && std::strchr(arg, '.')) {
        std::free(opt_api_allow);
        opt_api_allow = strdup(arg);
        return accepted();
    }
    int port = 0;
    if (!read_port(port_text, &port))
        return refused("port '%s' is not a number in 1..%ld (0: no API)", port_text, kMaxPort);
    if (colon && colon != arg) {
        std::free(opt_api_allow);
        opt_api_allow = strndup(arg, colon - arg);
    }
    opt_api_port = port;
    return accepted();
}

bool pool_option_conflict(bool conflict) {
    if (conflict) applog(LOG_ERR, "Use only user + pass or userpass, but not both");
    return conflict;
}

void replace(char*& field, const char* value, size_t len) {
    std::free(field);
    field = strndup(value, len);
}

Outcome set_user(char* arg) {
    if (pool_option_conflict(userpass_count > 0)) return accepted();
    struct pool* p = pool_for(++user_count);
    if (!p) return no_room_for_pool();
    replace(p->rpc_user, arg, std::strlen(arg));
    return accepted();
}

Outcome set_pass(char* arg) {
    if (pool_option_conflict(userpass_count > 0)) return accepted();
    struct pool* p = pool_for(++pass_count);
    if (!p) return no_room_for_pool();
    replace(p->rpc_pass, arg, std::strlen(arg));
    // Hide the password from the process list.
    if (*arg) {
        const size_t len = std::strlen(arg);
        arg[0] = 'x';
        std::memset(arg + 1, 0, len - 1);
    }
    return accepted();
}

Outcome set_userpass(char* arg) {
    if (pool_option_conflict(user_count > 0 || pass_count > 0)) return accepted();
    struct pool* p = pool_for(++userpass_count);
    if (!p) return no_room_for_pool();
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
    return accepted();
}

// Why a pool's address ("host:port", or "[v6 address]:port") cannot be connected to;
// empty when it can. Checked while the options are read, so that a mistyped pool is
// refused before anything of the board is powered.
std::string address_problem(const char* addr) {
    const char* host = addr;
    const char* host_end;
    const char* colon;
    if (*host == '[') {
        host_end = std::strchr(host, ']');
        if (!host_end) return "the IPv6 address has no closing ']'";
        colon = host_end + 1;
        ++host;
        if (*colon != ':') colon = nullptr;
    } else {
        colon = host_end = std::strchr(host, ':');
    }
    if (!colon) return "no port is given (host:port)";
    if (host_end == host) return "no host is given (host:port)";
    if (host_end - host > 255) return "the host name is longer than 255 characters";
    const char* port = colon + 1;
    long value = 0;
    bool digits = *port != '\0';
    for (const char* c = port; *c && digits; ++c) {
        digits = *c >= '0' && *c <= '9';
        if (digits && value <= 65535) value = value * 10 + (*c - '0');
    }
    if (!digits || value < 1 || value > 65535) return "the port is not a number of 1 to 65535";
    return {};
}

Outcome set_url(char* arg) {
    struct pool* p = pool_for(++url_count);
    if (!p) return no_room_for_pool();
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

    // The argument shown from here on has its password hidden.
    std::string url;
    if (!scheme_end) {
        url = std::string("stratum+tcp://") + addr;
    } else {
        const size_t scheme_len = scheme_end + 3 - arg;
        bool known = false;
        for (const char* s : {"http://", "https://", "stratum+tcp://"})
            if (scheme_len == std::strlen(s) && strncasecmp(arg, s, scheme_len) == 0) known = true;
        if (!known) return refused("'%.300s': unknown protocol (stratum+tcp:// is known)", arg);
        url = std::string(arg, scheme_len) + addr;
    }
    if (const std::string why = address_problem(addr); !why.empty())
        return refused("'%.300s' is not a pool address: %s", arg, why.c_str());
    replace(p->rpc_url, url.c_str(), url.size());
    const char* sep = std::strstr(p->rpc_url, "://");
    p->sockaddr_url = sep ? sep + 3 : p->rpc_url;
    p->has_stratum = strncasecmp(p->rpc_url, "stratum", 7) == 0;
    return accepted();
}

Outcome apply_option(int code, char* arg);
Outcome parse_config(json_t* config, const char* path);

// The argument text of a JSON number: an integer at its full width (so that a value
// beyond an int is refused by the range check, not wrapped), a real with "%f".
bool json_number_text(json_t* val, std::string* text) {
    char num[32];
    if (json_is_integer(val)) {
        std::snprintf(num, sizeof num, "%" JSON_INTEGER_FORMAT, json_integer_value(val));
        *text = num;
        return true;
    }
    const double v = json_real_value(val);
    if (!std::isfinite(v)) return false;
    const int len = std::snprintf(nullptr, 0, "%f", v);
    text->assign(static_cast<size_t>(len) + 1, '\0');
    std::snprintf(text->data(), text->size(), "%f", v);
    text->pop_back();
    return true;
}

Outcome apply_json_value(const struct option& opt, json_t* val, const char* path) {
    if (opt.has_arg == no_argument) {
        if (!json_is_true(val)) return accepted();
        char empty[1] = "";
        return apply_option(opt.val, empty);
    }
    if (json_is_string(val)) {
        // The parser may rewrite its argument (password scrubbing): give it a copy.
        std::string arg = json_string_value(val);
        return apply_option(opt.val, arg.data());
    }
    if (json_is_number(val)) {
        std::string arg;
        if (!json_number_text(val, &arg)) return refused("not a finite number");
        return apply_option(opt.val, arg.data());
    }
    if (json_is_array(val)) {
        size_t i;
        json_t* elem;
        json_array_foreach(val, i, elem) {
            if (!json_is_object(elem)) {
                applog(LOG_ERR, "JSON %s array value invalid", opt.name);
                continue;
            }
            if (Outcome o = parse_config(elem, path); o.status != OptStatus::ok) return o;
        }
        return accepted();
    }
    applog(LOG_ERR, "JSON option %s invalid", opt.name);
    return accepted();
}

Outcome parse_config(json_t* config, const char* path) {
    for (const struct option* opt = kLongOptions; opt->name; ++opt) {
        json_t* val = json_object_get(config, opt->name);
        if (!val) continue;
        Outcome o = apply_json_value(*opt, val, path);
        if (o.status != OptStatus::rejected || o.why.empty()) {
            if (o.status != OptStatus::ok) return o;
            continue;
        }
        option_error("%s: \"%s\": %s", path, opt->name, o.why.c_str());
        return reported();
    }
    return accepted();
}

// A file descriptor closed on every path out.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
};

// The file's whole text, when it is a regular file of at most kMaxConfigBytes. It is
// opened without blocking, so that a FIFO with no writer cannot hold start-up.
Outcome read_config_text(const char* path, std::string* text) {
    const FileDescriptor file{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) return refused("unable to open %s: %s", path, std::strerror(errno));
    struct stat st;
    if (fstat(file.fd, &st) != 0) return refused("%s: %s", path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refused("%s is not a regular file", path);
    const auto too_large = [path] {
        return refused("%s is larger than %jd bytes", path, static_cast<intmax_t>(kMaxConfigBytes));
    };
    if (st.st_size > kMaxConfigBytes) return too_large();
    // One byte more than the limit shows a file that grew after fstat.
    text->resize(static_cast<size_t>(kMaxConfigBytes) + 1);
    size_t got = 0;
    while (got < text->size()) {
        const ssize_t n = read(file.fd, text->data() + got, text->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused("%s: %s", path, std::strerror(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > static_cast<size_t>(kMaxConfigBytes)) return too_large();
    text->resize(got);
    return accepted();
}

// The parser's reason without the text it quotes ("near '...'"): the file may be a link
// to a secret, and its words must not reach the log.
std::string reason_without_text(const char* reason) {
    std::string why = reason;
    if (const size_t near = why.find(" near "); near != std::string::npos) why.resize(near);
    return why;
}

// A configuration file that cannot be read or parsed ends start-up: its settings would
// otherwise be silently missing (or, with no pool on the command line, every pool).
Outcome load_config(const char* path) {
    if (config_depth >= kMaxConfigDepth)
        return refused("%s: configuration files nested too deeply", path);
    std::string text;
    if (Outcome o = read_config_text(path, &text); o.status != OptStatus::ok) return o;
    json_error_t err;
    json_t* config = json_loadb(text.data(), text.size(), 0, &err);
    if (!config)
        return err.line > 0 ? refused("%s:%d:%d: %s", path, err.line, err.column,
                                      reason_without_text(err.text).c_str())
                            : refused("%s: %s", path, reason_without_text(err.text).c_str());
    if (!json_is_object(config)) {
        json_decref(config);
        return refused("%s:1:1: the top level of the configuration is not an object", path);
    }
    ++config_depth;
    Outcome o = parse_config(config, path);
    --config_depth;
    json_decref(config);
    return o;
}

Outcome set_version_path(char* arg) {
    // A copy: a configuration file's text is released once the file is applied.
    std::free(opt_version_path);
    opt_version_path = strdup(arg);
    return accepted();
}

Outcome set_debug(char*) {
    opt_debug = true;
    opt_log_level = LOG_DEBUG;
    return accepted();
}

// The frequency and voltage switches are set even when the value is then rejected.
Outcome set_custom_freq(char* arg) {
    opt_custom_freq_swith = true;
    if (Outcome o = int_arg(arg, 0, 999, &opt_custom_freq); o.status != OptStatus::ok) return o;
    applog(LOG_NOTICE, "opt_custom_freq %d", opt_custom_freq);
    return accepted();
}

Outcome set_custom_voltage(char* arg) {
    opt_custom_voltage_swith = true;
    if (Outcome o = int_arg(arg, 0, 9999, &opt_custom_voltage); o.status != OptStatus::ok) return o;
    applog(LOG_NOTICE, "opt_custom_voltage %d", opt_custom_voltage);
    return accepted();
}

// A real factor: a finite number other than 0.
bool read_factor(const char* arg, double* out) {
    char* end;
    const double v = std::strtod(arg, &end);
    if (end == arg || v == 0 || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

Outcome set_diff_factor(char* arg) {
    double v;
    if (!read_factor(arg, &v)) return refused("'%s' is not a finite number other than 0", arg);
    opt_diff_factor = v;
    return accepted();
}

Outcome set_diff_multiplier(char* arg) {
    double v;
    if (!read_factor(arg, &v) || !std::isfinite(1.0 / v))
        return refused("'%s' is not a finite number other than 0", arg);
    opt_diff_factor = 1.0 / v;
    return accepted();
}

Outcome set_web_listen(char* arg) {
    ListenAddress address;
    if (!parse_listen_address(arg, &address))
        return refused("'%s' is not PORT, ADDRESS:PORT or [IPV6]:PORT with a port in 0..%ld", arg,
                       kMaxPort);
    std::free(opt_web_listen);
    opt_web_listen = strdup(arg);
    return accepted();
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
    Outcome (*run)(char* arg) = nullptr;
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
    {.code = 'h',
     .run =
         [](char*) {
             return Outcome{OptStatus::help, {}};
         }},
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

Outcome apply_option(int code, char* arg) {
    for (const OptionHandler& h : kHandlers) {
        if (h.code != code) continue;
        for (const Switch& s : h.switches)
            if (s.flag) *s.flag = s.value;
        if (h.run) return h.run(arg);
        if (h.number.value) return int_arg(arg, h.number.min, h.number.max, h.number.value);
        return accepted();
    }
    return refused("not supported by this program");
}

// The line for an option getopt could not hand over: unknown, ambiguous, or its
// argument missing or unwanted. `text` is the word of the command line it read last.
void report_unparsed(int code, const char* text) {
    if (code != 0 && known_code(code)) {
        option_error("option %s %s", option_name(code).c_str(),
                     takes_value(code) ? "needs a value" : "takes no value");
        return;
    }
    if (code != 0)
        option_error("unknown option -%c", static_cast<char>(code));
    else
        option_error("unknown or ambiguous option '%s'", text ? text : "");
}

}  // namespace

OptStatus parse_arg(int code, char* arg) {
    const Outcome o = apply_option(code, arg);
    if (o.status == OptStatus::rejected && !o.why.empty())
        option_error("option %s: %s", option_name(code).c_str(), o.why.c_str());
    return o.status;
}

OptStatus parse_cmdline(int argc, char* argv[]) {
    opterr = 0;  // the parser prints nothing of its own
    optind = 0;  // a full restart: the command line may be parsed twice
    for (;;) {
        optopt = 0;
        const int code = getopt_long_only(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (code == -1) break;
        if (code == '?' || code == ':') {
            report_unparsed(optopt, optind > 0 && optind <= argc ? argv[optind - 1] : nullptr);
            return OptStatus::rejected;
        }
        if (const OptStatus st = parse_arg(code, optarg); st != OptStatus::ok) return st;
    }
    if (optind < argc) {
        applog(LOG_ERR, "%s: unsupported non-option argument -- '%s'\n", argv[0], argv[optind]);
        return OptStatus::rejected;
    }
    return OptStatus::ok;
}

bool asks_for_help(int argc, char* argv[]) {
    opterr = 0;
    optind = 0;
    bool help = false;
    for (;;) {
        const int code = getopt_long_only(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (code == -1 || code == '?' || code == ':') break;
        if (code == 'h') {
            help = true;
            break;
        }
    }
    optind = 0;
    return help;
}

OptStatus require_algorithm() {
    const Coin* coin = coin_for(opt_algo);
    if (coin && coin->frontend) return OptStatus::ok;
    option_error("no algorithm given: --algo is one of %s", algorithm_list().c_str());
    return OptStatus::rejected;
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
