#include "api/api.h"

#include <arpa/inet.h>
#include <jansson.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "api/stats.h"
#include "common/klist.h"
#include "main/base/log.h"
#include "main/base/option_values.h"
#include "pool/pool.h"
#include "pool/threads.h"

namespace {

constexpr const char* kApiDescription = "jansson 2.6";
constexpr const char* kUnavailable = " - API will not be available";
constexpr unsigned kLogIntervalSeconds = 5;  // opt_log_interval: no option sets it
constexpr int kListenBacklog = 100;
constexpr int kBindGiveUpSeconds = 61;
constexpr unsigned kBindRetrySeconds = 30;
constexpr int kSendWaitMs = 50;
constexpr int kSendTries = 5;
constexpr int kApiNice = 10;
constexpr int kStrBufsPerAlloc = 2;
constexpr std::size_t kStrBufRound = 4096;
constexpr int kNumberBuf = 512;  // "%f" of the largest double fits

// One item of the "StrBufs" store.
struct StrBufData {
    char* buf;
    std::size_t siz;
    std::size_t len;
};

[[noreturn]] void out_of_memory_exit() {
    // The reply cannot be built: the process cannot go on serving anything sensible.
    std::exit(1);
}

// JSON string contents: '"' and '\' get a backslash; control characters become \u00XX so
// that the reply always parses.
void json_escape(std::string& out, const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += static_cast<char>(*p);
        } else if (*p < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", *p);
            out += esc;
        } else {
            out += static_cast<char>(*p);
        }
    }
}

void plain_escape(std::string& out, const char* text) {
    for (const char* p = text; *p; ++p) {
        if (*p == ',' || *p == '=' || *p == '|' || *p == '\\') out += '\\';
        out += *p;
    }
}

void add_quoted(std::string& out, const char* text) {
    out += '"';
    json_escape(out, text);
    out += '"';
}

bool is_text_kind(int kind) {
    return kind == API_ESCAPE || kind == API_STRING || kind == API_CONST;
}

std::size_t scalar_size(int kind) {
    switch (kind) {
        case API_UINT8:
            return sizeof(uint8_t);
        case API_INT16:
            return sizeof(int16_t);
        case API_UINT16:
            return sizeof(uint16_t);
        case API_INT:
            return sizeof(int);
        case API_UINT:
            return sizeof(unsigned);
        case API_UINT32:
        case API_HEX32:
            return sizeof(uint32_t);
        case API_UINT64:
            return sizeof(uint64_t);
        case API_INT64:
            return sizeof(int64_t);
        case API_BOOL:
            return sizeof(bool);
        case API_TIMEVAL:
            return sizeof(struct timeval);
        case API_TIME:
            return sizeof(time_t);
        case API_TEMP:
        case API_VOLTS:
        case API_AVG:
            return sizeof(float);
        default:
            return sizeof(double);  // the double kinds
    }
}

template <typename T>
T read_value(const void* v) {
    T out;
    std::memcpy(&out, v, sizeof out);
    return out;
}

// Formats a floating value; in JSON a value that is not finite prints as 0.
void add_real(std::string& out, const char* fmt, double v, bool isjson) {
    if (isjson && !std::isfinite(v)) v = 0;
    char buf[kNumberBuf];
    std::snprintf(buf, sizeof buf, fmt, v);
    out += buf;
}

void format_value(std::string& out, const ApiField& f, bool isjson) {
    const void* v = !f.owns_value          ? f.value
                    : is_text_kind(f.kind) ? static_cast<const void*>(f.text.c_str())
                                           : static_cast<const void*>(f.scalar.data());
    char buf[kNumberBuf];
    switch (f.kind) {
        case API_ESCAPE:
            if (isjson)
                add_quoted(out, static_cast<const char*>(v));
            else
                plain_escape(out, static_cast<const char*>(v));
            return;
        case API_STRING:
        case API_CONST:
            if (isjson)
                add_quoted(out, static_cast<const char*>(v));
            else
                out += static_cast<const char*>(v);
            return;
        case API_UINT8:
            std::snprintf(buf, sizeof buf, "%u", read_value<uint8_t>(v));
            break;
        case API_INT16:
            std::snprintf(buf, sizeof buf, "%d", read_value<int16_t>(v));
            break;
        case API_UINT16:
            std::snprintf(buf, sizeof buf, "%u", read_value<uint16_t>(v));
            break;
        case API_INT:
            std::snprintf(buf, sizeof buf, "%d", read_value<int>(v));
            break;
        case API_UINT:
            std::snprintf(buf, sizeof buf, "%u", read_value<unsigned>(v));
            break;
        case API_UINT32:
            std::snprintf(buf, sizeof buf, "%" PRIu32, read_value<uint32_t>(v));
            break;
        case API_HEX32:
            std::snprintf(buf, sizeof buf, isjson ? "\"0x%08" PRIx32 "\"" : "0x%08" PRIx32,
                          read_value<uint32_t>(v));
            break;
        case API_UINT64:
            std::snprintf(buf, sizeof buf, "%llu",
                          static_cast<unsigned long long>(read_value<uint64_t>(v)));
            break;
        case API_INT64:
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(read_value<int64_t>(v)));
            break;
        case API_DOUBLE:
            add_real(out, "%f", read_value<double>(v), isjson);
            return;
        case API_ELAPSED:
            add_real(out, "%.0f", read_value<double>(v), isjson);
            return;
        case API_BOOL:
            out += read_value<bool>(v) ? "true" : "false";
            return;
        case API_TIMEVAL: {
            const auto tv = read_value<struct timeval>(v);
            std::snprintf(buf, sizeof buf, "%lld.%06ld", static_cast<long long>(tv.tv_sec),
                          static_cast<long>(tv.tv_usec));
            break;
        }
        case API_TIME:
            std::snprintf(buf, sizeof buf, "%llu",
                          static_cast<unsigned long long>(read_value<time_t>(v)));
            break;
        case API_MHS:
        case API_UTILITY:
        case API_FREQ:
            add_real(out, "%.2f", read_value<double>(v), isjson);
            return;
        case API_MHTOTAL:
            add_real(out, "%.4f", read_value<double>(v), isjson);
            return;
        case API_TEMP:
            add_real(out, "%.2f", read_value<float>(v), isjson);
            return;
        case API_VOLTS:
            add_real(out, "%.3f", read_value<float>(v), isjson);
            return;
        case API_AVG:
            add_real(out, "%.3f", read_value<float>(v), isjson);
            return;
        case API_HS:
            add_real(out, "%.15f", read_value<double>(v), isjson);
            return;
        case API_DIFF:
            add_real(out, "%.8f", read_value<double>(v), isjson);
            return;
        case API_PERCENT:
            add_real(out, "%.4f", read_value<double>(v) * 100.0, isjson);
            return;
        default:
            applog(LOG_ERR, "API: unknown2 data type %d ignored", f.kind);
            out += isjson ? "\"Unknown\"" : "Unknown";
            return;
    }
    out += buf;
}

// The text of group slot 'R': every non-privileged command, each followed by '|', after a
// leading '|'.
const std::string& read_only_group() {
    static const std::string text = [] {
        std::string t = "|";
        for (const ApiCommand* c = cmds; c->name; ++c)
            if (!c->privileged) {
                t += c->name;
                t += '|';
            }
        return t;
    }();
    return text;
}

// The numeric text of a peer; IPv4-mapped IPv6 addresses print as IPv4.
std::string peer_text(const struct sockaddr* peer) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, text,
                  sizeof text);
    } else if (peer->sa_family == AF_INET6) {
        const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a6))
            inet_ntop(AF_INET, a6->s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, a6, text, sizeof text);
    }
    return text;
}

std::array<uint8_t, 16> mapped_ipv4(const void* in4) {
    std::array<uint8_t, 16> ip{};
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, in4, 4);
    return ip;
}

bool peer_address(const struct sockaddr* peer, std::array<uint8_t, 16>* ip) {
    if (peer->sa_family == AF_INET) {
        *ip = mapped_ipv4(&reinterpret_cast<const sockaddr_in*>(peer)->sin_addr);
        return true;
    }
    if (peer->sa_family == AF_INET6) {
        std::memcpy(ip->data(), &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, 16);
        return true;
    }
    return false;
}

// One entry of the access list, already stripped of leading blanks; false when it does not
// parse.
bool parse_access_entry(std::string entry, IpAccess* out) {
    out->group = 'R';
    // An optional group letter and ':' may precede the address. Every admitted peer is
    // read-only, so the letter does not widen what the peer may run.
    if (entry.size() > 2 && std::isalpha(static_cast<unsigned char>(entry[0])) && entry[1] == ':')
        entry.erase(0, 2);
    if (entry == "0/0") {
        out->ip.fill(0);
        out->mask.fill(0);
        return true;
    }
    std::string addr = entry;
    int bits = 128;
    bool have_bits = false;
    const std::size_t slash = entry.find('/');
    if (slash != std::string::npos) {
        addr = entry.substr(0, slash);
        const std::string count = entry.substr(slash + 1);
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(count.c_str(), &end, 10);
        if (count.empty() || *end || errno) return false;
        if (v <= 0 || v > 128) return false;
        bits = static_cast<int>(v);
        have_bits = true;
    }
    if (!addr.empty() && addr.front() == '[') {
        if (addr.back() != ']') return false;
        const std::string inner = addr.substr(1, addr.size() - 2);
        in6_addr a6;
        if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
        std::memcpy(out->ip.data(), &a6, 16);
    } else {
        in_addr a4;
        if (inet_pton(AF_INET, addr.c_str(), &a4) != 1) return false;
        out->ip = mapped_ipv4(&a4);
        if (have_bits) {
            bits += 96;
            if (bits > 128) return false;
        }
    }
    out->mask.fill(0);
    for (int i = 0; i < bits; ++i) out->mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    for (int i = 0; i < 16; ++i) out->ip[i] &= out->mask[i];
    return true;
}

}  // namespace

// ---- reply buffer ---------------------------------------------------------------------

IoData::IoData() {
    buffer = static_cast<char*>(std::malloc(kIoStartSize));
    if (!buffer) {
        applog(LOG_ERR, "OOM buf siz=%d tot=%d ext=%d", kIoStartSize, 0, 0);
        out_of_memory_exit();
    }
    size = kIoStartSize;
    cur = buffer;
    *cur = '\0';
    strbufs = k_new_list("StrBufs", sizeof(StrBufData), kStrBufsPerAlloc, 0, false);
}

IoData::~IoData() {
    if (strbufs) {
        for (KItem* it = strbufs->head; it; it = it->next)
            std::free(static_cast<StrBufData*>(it->data)->buf);
        k_free_list(strbufs);
    }
    std::free(buffer);
}

void IoData::reset() {
    cur = buffer;
    *cur = '\0';
    close = false;
}

void api_io_add(IoData* io, std::string_view text) {
    const int len = static_cast<int>(text.size());
    const int tot = static_cast<int>(io->length());
    if (io->size - tot - len < kIoSpare) {
        const int need = tot + len + kIoSpare;
        int newsize = io->size + kIoGrowBy;
        if (newsize < need) newsize = (need / kIoRoundTo + 2) * kIoRoundTo;
        char* grown = static_cast<char*>(std::realloc(io->buffer, newsize));
        if (!grown) {
            applog(LOG_ERR, "OOM buf siz=%d tot=%d ext=%d", io->size, tot, len);
            out_of_memory_exit();
        }
        io->buffer = grown;
        io->cur = grown + tot;
        io->size = newsize;
    }
    std::memcpy(io->cur, text.data(), text.size());
    io->cur += len;
    *io->cur = '\0';
}

void api_io_add(IoData* io, const char* text) { api_io_add(io, std::string_view(text)); }

// ---- string buffers -------------------------------------------------------------------

StrBuf::StrBuf(IoData* io) : list_(io->strbufs), item_(k_unlink_head(list_)) {
    if (!item_) {
        applog(LOG_ERR, "Failed to malloc escape buf %d", static_cast<int>(kStrBufRound));
        out_of_memory_exit();
    }
    auto* d = static_cast<StrBufData*>(item_->data);
    d->len = 0;
    if (d->buf) d->buf[0] = '\0';
}

StrBuf::~StrBuf() { k_add_head(list_, item_); }

void StrBuf::add(const char* text) {
    auto* d = static_cast<StrBufData*>(item_->data);
    const std::size_t add = std::strlen(text);
    if (d->len + add + 1 > d->siz) {
        const std::size_t grow = (add + 1 + kStrBufRound - 1) / kStrBufRound * kStrBufRound;
        char* grown = static_cast<char*>(std::realloc(d->buf, d->siz + grow));
        if (!grown) {
            applog(LOG_ERR, "Failed to malloc escape buf %d", static_cast<int>(d->siz + grow));
            out_of_memory_exit();
        }
        d->buf = grown;
        d->siz += grow;
    }
    std::memcpy(d->buf + d->len, text, add + 1);
    d->len += add;
}

void StrBuf::addf(const char* fmt, ...) {
    char buf[kNumberBuf];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    add(buf);
}

const char* StrBuf::c_str() const {
    const auto* d = static_cast<const StrBufData*>(item_->data);
    return d->buf ? d->buf : "";
}

// ---- records --------------------------------------------------------------------------

ApiData* api_add_data_full(ApiData* root, const char* name, int kind, const void* value,
                           bool copy) {
    ApiField f;
    f.name = name;
    if (kind < 0 || kind >= API_KIND_COUNT) {
        applog(LOG_ERR, "API: unknown1 data type %d ignored", kind);
        kind = API_CONST;
        value = "Unknown";
        copy = false;
    }
    if (!value) {
        kind = API_CONST;
        value = "(null)";
        copy = false;
    }
    f.kind = kind;
    f.owns_value = copy;
    if (!copy) {
        f.value = value;
    } else if (is_text_kind(kind)) {
        f.text = static_cast<const char*>(value);  // copies stop at the text's NUL
    } else {
        std::memcpy(f.scalar.data(), value, scalar_size(kind));
    }
    root->fields.push_back(std::move(f));
    return root;
}

#define API_ADDER(fn, type, kind)                                                \
    ApiData* fn(ApiData* root, const char* name, const type* value, bool copy) { \
        return api_add_data_full(root, name, kind, value, copy);                 \
    }
API_ADDER(api_add_escape, char, API_ESCAPE)
API_ADDER(api_add_string, char, API_STRING)
API_ADDER(api_add_const, char, API_CONST)
API_ADDER(api_add_uint8, uint8_t, API_UINT8)
API_ADDER(api_add_int16, int16_t, API_INT16)
API_ADDER(api_add_uint16, uint16_t, API_UINT16)
API_ADDER(api_add_int, int, API_INT)
API_ADDER(api_add_uint, unsigned, API_UINT)
API_ADDER(api_add_uint32, uint32_t, API_UINT32)
API_ADDER(api_add_hex32, uint32_t, API_HEX32)
API_ADDER(api_add_uint64, uint64_t, API_UINT64)
API_ADDER(api_add_int64, int64_t, API_INT64)
API_ADDER(api_add_double, double, API_DOUBLE)
API_ADDER(api_add_elapsed, double, API_ELAPSED)
API_ADDER(api_add_bool, bool, API_BOOL)
API_ADDER(api_add_timeval, struct timeval, API_TIMEVAL)
API_ADDER(api_add_time, time_t, API_TIME)
API_ADDER(api_add_mhs, double, API_MHS)
API_ADDER(api_add_mhtotal, double, API_MHTOTAL)
API_ADDER(api_add_temp, float, API_TEMP)
API_ADDER(api_add_utility, double, API_UTILITY)
API_ADDER(api_add_freq, double, API_FREQ)
API_ADDER(api_add_volts, float, API_VOLTS)
API_ADDER(api_add_hs, double, API_HS)
API_ADDER(api_add_diff, double, API_DIFF)
API_ADDER(api_add_percent, double, API_PERCENT)
API_ADDER(api_add_avg, float, API_AVG)
#undef API_ADDER

void print_data(IoData* io, const ApiData* root, bool isjson, bool precom) {
    std::string out;
    if (precom) out += ',';
    if (isjson) out += '{';
    bool first = true;
    for (const ApiField& f : root->fields) {
        if (!first) out += ',';
        first = false;
        if (isjson) {
            add_quoted(out, f.name.c_str());
            out += ':';
        } else {
            out += f.name;
            out += '=';
        }
        format_value(out, f, isjson);
    }
    out += isjson ? '}' : '|';
    api_io_add(io, out);
}

void api_open_section(IoData* io, const char* name, bool isjson, bool plain_prefix) {
    if (isjson) {
        std::string open = ",\"";
        open += name;
        open += "\":[";
        api_io_add(io, open);
        io->close = true;
    } else if (plain_prefix) {
        api_io_add(io, name);
        api_io_add(io, ",");
    }
}

// ---- status section -------------------------------------------------------------------

static std::string status_text(const ApiCode& c, int paramid, const char* param2) {
    const char* p2 = param2 ? param2 : "";
    char buf[1024];
    switch (c.param) {
        case PARAM_PMAX:
            std::snprintf(buf, sizeof buf, c.text, total_pools);
            break;
        case PARAM_POOLMAX:
            std::snprintf(buf, sizeof buf, c.text, paramid, total_pools - 1);
            break;
        case PARAM_CMD:
        case PARAM_STR:
            std::snprintf(buf, sizeof buf, c.text, p2);
            break;
        case PARAM_POOL: {
            const char* url = "";
            if (paramid >= 0 && paramid < total_pools && pools[paramid] && pools[paramid]->rpc_url)
                url = pools[paramid]->rpc_url;
            std::snprintf(buf, sizeof buf, c.text, paramid, url);
            break;
        }
        case PARAM_BOTH:
            std::snprintf(buf, sizeof buf, c.text, paramid, p2);
            break;
        case PARAM_BOOL:
            std::snprintf(buf, sizeof buf, c.text, paramid ? "true" : "false");
            break;
        case PARAM_SET:
            std::snprintf(buf, sizeof buf, c.text, p2, paramid);
            break;
        case PARAM_PGA:
        case PARAM_ASC:
        case PARAM_PID:
        case PARAM_INT:
            std::snprintf(buf, sizeof buf, c.text, paramid);
            break;
        case PARAM_DMAX:
            buf[0] = '\0';
            break;
        default:
            std::snprintf(buf, sizeof buf, "%s", c.text);
            break;
    }
    return buf;
}

void api_message(IoData* io, int code, int paramid, const char* param2, bool isjson) {
    static constexpr char kSeverity[] = {'E', 'W', 'I', 'S'};
    const ApiCode* found = nullptr;
    for (const ApiCode* c = codes; c->severity != ApiSeverity::End; ++c)
        if (c->code == code) {
            found = c;
            break;
        }
    char severity[2] = {'F', '\0'};
    int shown = -1;
    std::string msg;
    if (found) {
        severity[0] = kSeverity[static_cast<int>(found->severity)];
        shown = code;
        msg = status_text(*found, paramid, param2);
    } else {
        msg = std::to_string(code);
    }
    ApiData root;
    api_add_string(&root, "STATUS", severity, true);
    api_add_time(&root, "When", &io->when, true);
    api_add_int(&root, "Code", &shown, true);
    api_add_escape(&root, "Msg", msg.c_str(), true);
    api_add_escape(&root, "Description", kApiDescription, false);
    if (isjson) api_io_add(io, "{\"STATUS\":[");
    print_data(io, &root, isjson, false);
    if (isjson) api_io_add(io, "]");
}

// ---- access ---------------------------------------------------------------------------

std::vector<IpAccess> api_parse_access(const char* list) {
    std::vector<IpAccess> out;
    if (!list) return out;
    std::string text(list);
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        std::size_t start = at;
        while (start < comma && (text[start] == ' ' || text[start] == '\t')) ++start;
        if (start < comma) {
            IpAccess entry;
            if (parse_access_entry(text.substr(start, comma - start), &entry)) out.push_back(entry);
        }
        at = comma + 1;
    }
    return out;
}

char api_check_access(const std::vector<IpAccess>* list, bool remote, const struct sockaddr* peer) {
    std::array<uint8_t, 16> ip{};
    if (!peer_address(peer, &ip)) return 0;
    if (list) {
        for (const IpAccess& e : *list) {
            bool match = true;
            for (int i = 0; i < 16 && match; ++i) match = (ip[i] & e.mask[i]) == e.ip[i];
            if (match) return e.group;
        }
        return 0;
    }
    if (remote) return 'R';
    static constexpr std::array<uint8_t, 16> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<uint8_t, 16> kLoop4 = {0, 0, 0,    0,    0,   0, 0, 0,
                                                       0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return (ip == kLoop4 || ip == kLoop6) ? 'R' : 0;
}

bool api_group_allows(char group, const char* command) {
    if (group != 'R') return false;
    std::string needle = "|";
    needle += command;
    needle += '|';
    return read_only_group().find(needle) != std::string::npos;
}

ApiSettings api_settings_from_options() {
    ApiSettings s;
    s.host = opt_api_host ? opt_api_host : "0.0.0.0";
    s.port = opt_api_port;
    if (opt_api_allow) s.allow = opt_api_allow;
    s.remote = opt_api_remote;
    return s;
}

// ---- server ---------------------------------------------------------------------------

ApiServer::ApiServer(ApiSettings settings) : settings_(std::move(settings)) {}

ApiServer::~ApiServer() {
    basalt::LockGuard lock(listen_mutex_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool ApiServer::open(unsigned pause_seconds) {
    (void)read_only_group();
    if (settings_.allow) {
        access_ = api_parse_access(settings_.allow->c_str());
        if (access_.empty()) {
            applog(LOG_WARNING, "API not running (no valid IPs specified)%s", kUnavailable);
            return false;
        }
        use_access_ = true;
    }
    if (pause_seconds) sleep(pause_seconds);
    return bind_listen();
}

bool ApiServer::bind_listen() {
    struct addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    const std::string port = std::to_string(settings_.port);
    if (getaddrinfo(settings_.host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        applog(LOG_ERR, "API failed to resolve %s", settings_.host.c_str());
        return false;
    }
    struct addrinfo* chosen = nullptr;
    int fd = -1;
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0) {
            chosen = a;
            break;
        }
    }
    if (fd < 0) {
        applog(LOG_ERR, "API initialisation failed (%s)%s", std::strerror(errno), kUnavailable);
        freeaddrinfo(res);
        return false;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        applog(LOG_DEBUG, "API setsockopt SO_REUSEADDR failed (ignored): %s", std::strerror(errno));
    const time_t first = time(nullptr);
    while (bind(fd, chosen->ai_addr, chosen->ai_addrlen) < 0) {
        if (time(nullptr) - first > kBindGiveUpSeconds) {
            applog(LOG_ERR, "API bind to port %d failed (%s)%s", settings_.port,
                   std::strerror(errno), kUnavailable);
            ::close(fd);
            freeaddrinfo(res);
            return false;
        }
        applog(LOG_WARNING, "API bind to port %d failed - trying again in 30sec", settings_.port);
        sleep(kBindRetrySeconds);
    }
    freeaddrinfo(res);
    if (listen(fd, kListenBacklog) < 0) {
        applog(LOG_ERR, "API3 initialisation failed (%s)%s", std::strerror(errno), kUnavailable);
        ::close(fd);
        return false;
    }
    struct sockaddr_storage local = {};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        bound_port_ = local.ss_family == AF_INET6
                          ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                          : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    {
        basalt::LockGuard lock(listen_mutex_);
        listen_fd_ = fd;
    }
    if (use_access_)
        applog(LOG_WARNING, "API running in IP access mode on port %d (%d)", settings_.port, fd);
    else if (settings_.remote)
        applog(LOG_WARNING, "API running in UNRESTRICTED read access mode on port %d (%d)",
               settings_.port, fd);
    else
        applog(LOG_WARNING, "API running in local read access mode on port %d (%d)", settings_.port,
               fd);
    return true;
}

void ApiServer::stop() {
    stopping_ = true;
    basalt::LockGuard lock(listen_mutex_);
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
}

void ApiServer::serve() {
    int listen_fd;
    {
        basalt::LockGuard lock(listen_mutex_);
        listen_fd = listen_fd_;
    }
    for (;;) {
        struct sockaddr_storage peer = {};
        socklen_t len = sizeof peer;
        const int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (!stopping_ && (err == EINTR || err == ECONNABORTED || err == EPROTO)) continue;
            // Out of descriptors or memory for a moment: wait instead of giving up the API.
            if (!stopping_ && (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)) {
                usleep(100000);
                continue;
            }
            if (!stopping_)
                applog(LOG_ERR, "API failed (%s)%s (%d)", std::strerror(err), kUnavailable,
                       listen_fd);
            break;
        }
        handle_connection(fd, reinterpret_cast<sockaddr*>(&peer));
    }
    if (opt_debug) applog(LOG_DEBUG, "API: terminating due to: %s", "UNKNOWN!");
    basalt::LockGuard lock(listen_mutex_);
    if (listen_fd_ >= 0) {
        shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

void ApiServer::handle_connection(int fd, const struct sockaddr* peer) {
    const char group = api_check_access(use_access_ ? &access_ : nullptr, settings_.remote, peer);
    peer_ = peer_text(peer);
    applog(LOG_DEBUG, "API: connection from %s - %s", peer_.c_str(),
           group ? "Accepted" : "Ignored");
    if (!group) {
        ::close(fd);
        return;
    }
    struct timeval tv = {kApiRecvTimeoutMs / 1000, (kApiRecvTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[kApiRequestMax + 1];
    const ssize_t n = recv(fd, buf, kApiRequestMax, 0);
    if (n < 0) {
        applog(LOG_DEBUG, "API: recv failed: %s", std::strerror(errno));
        ::close(fd);
        return;
    }
    buf[n] = '\0';
    if (opt_debug) applog(LOG_DEBUG, "API: recv command: (%d) '%.2000s'", static_cast<int>(n), buf);
    run_request(buf, group, fd);
    send_reply(fd);
    ::close(fd);
}

std::string_view ApiServer::answer(std::string_view request, char group) {
    std::string text(request.substr(0, kApiRequestMax));
    peer_ = "in-process";
    run_request(text.data(), group, -1);
    return io_.text();
}

void ApiServer::dispatch(const char* name, const char* param, bool isjson, bool joined, char group,
                         int fd) {
    const ApiCommand* cmd = api_find_command(name);
    if (!cmd) {
        api_message(&io_, MSG_INVCMD, 0, nullptr, isjson);
    } else if (joined && !cmd->joinable) {
        api_message(&io_, MSG_ACCDENY, 0, cmd->name, isjson);
    } else if (!api_group_allows(group, cmd->name)) {
        applog(LOG_DEBUG, "API: access denied to '%s' for '%s' command", peer_.c_str(), cmd->name);
        api_message(&io_, MSG_ACCDENY, 0, cmd->name, isjson);
    } else {
        cmd->handler(&io_, fd, param, isjson, group);
    }
}

// Ends a reply (or one part of a joined JSON reply) opened at `mark`: the open section's
// "]" and, in JSON, the id member. A part that wrote nothing still gets a whole object.
void ApiServer::end_part(std::size_t mark, bool isjson) {
    if (io_.close) {
        api_io_add(&io_, "]");
        io_.close = false;
    }
    if (isjson) api_io_add(&io_, io_.length() == mark ? "{\"id\":1}" : ",\"id\":1}");
}

void ApiServer::run_request(char* request, char group, int fd) {
    io_.reset();
    io_.when = time(nullptr);
    bool isjson = false;
    std::string command;
    std::string param_text;
    bool have_param = false;

    if (request[0] == '{') {
        isjson = true;
        json_error_t err;
        json_t* root = json_loads(request, 0, &err);
        if (!root || !json_is_object(root)) {
            if (root) json_decref(root);
            api_message(&io_, MSG_INVJSON, 0, nullptr, true);
            end_part(0, true);
            return;
        }
        json_t* cmd = json_object_get(root, "command");
        if (!cmd) {
            json_decref(root);
            api_message(&io_, MSG_MISCMD, 0, "command", true);
            end_part(0, true);
            return;
        }
        if (!json_is_string(cmd)) {
            json_decref(root);
            api_message(&io_, MSG_INVCMD, 0, nullptr, true);
            end_part(0, true);
            return;
        }
        command = json_string_value(cmd);
        json_t* param = json_object_get(root, "parameter");
        char num[kNumberBuf];
        if (json_is_string(param)) {
            param_text = json_string_value(param);
            have_param = true;
        } else if (json_is_integer(param)) {
            std::snprintf(num, sizeof num, "%d", static_cast<int>(json_integer_value(param)));
            param_text = num;
            have_param = true;
        } else if (json_is_real(param)) {
            std::snprintf(num, sizeof num, "%f", json_real_value(param));
            param_text = num;
            have_param = true;
        }
        json_decref(root);
    } else {
        // Tools send the command with or without a line end: it is not part of the request.
        std::size_t len = std::strlen(request);
        while (len && (request[len - 1] == '\n' || request[len - 1] == '\r')) --len;
        request[len] = '\0';
        char* bar = std::strchr(request, '|');
        if (bar) {
            *bar = '\0';
            param_text = bar + 1;
            have_param = true;
        }
        command = request;
    }

    if (command.find('+') == std::string::npos) {
        dispatch(command.c_str(), have_param ? param_text.c_str() : nullptr, isjson, false, group,
                 fd);
        end_part(0, isjson);
        return;
    }

    // A joined request: every part without the parameter.
    std::set<const ApiCommand*> done;
    bool first = true;
    std::size_t at = 0;
    while (at <= command.size()) {
        std::size_t plus = command.find('+', at);
        if (plus == std::string::npos) plus = command.size();
        const std::string name = command.substr(at, plus - at);
        at = plus + 1;
        if (name.empty()) continue;
        const ApiCommand* known = api_find_command(name.c_str());
        if (known && !done.insert(known).second) continue;
        std::string open;
        if (isjson) {
            open += first ? "{" : ",";
            add_quoted(open, name.c_str());
            open += ":[";
        } else {
            open += "CMD=";
            plain_escape(open, name.c_str());
            open += '|';
        }
        first = false;
        api_io_add(&io_, open);
        const std::size_t mark = io_.length();
        dispatch(name.c_str(), nullptr, isjson, true, group, fd);
        end_part(mark, isjson);
        if (isjson) api_io_add(&io_, "]");
    }
    end_part(0, isjson);
}

void ApiServer::send_reply(int fd) {
    const char* buf = io_.buffer;
    const int total = static_cast<int>(io_.length()) + 1;  // with the terminating NUL
    applog(LOG_DEBUG, "API: send reply: (%d) '%.10s%s'", total, buf, total > 11 ? "..." : "");
    int sent = 0;
    int sendc = 0;
    while (sent < total && sendc < kSendTries) {
        struct pollfd p = {fd, POLLOUT, 0};
        const int ready = poll(&p, 1, kSendWaitMs);
        if (ready <= 0) {
            applog(LOG_WARNING, "API: send select failed (%d)", ready);
            return;
        }
        const ssize_t n = send(fd, buf + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        ++sendc;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            applog(LOG_WARNING, "API: send (%d:%d) failed: %s", total - sent, fd,
                   std::strerror(errno));
            return;
        }
        if (sendc == 1) {
            if (n == total)
                applog(LOG_DEBUG, "API: sent all of %d first go", total);
            else
                applog(LOG_DEBUG, "API: sent %d of %d first go", static_cast<int>(n), total);
        } else {
            if (n == total - sent)
                applog(LOG_DEBUG, "API: sent all of remaining %d (sendc=%d)", total - sent, sendc);
            else
                applog(LOG_DEBUG, "API: sent %d of remaining %d (sendc=%d)", static_cast<int>(n),
                       total - sent, sendc);
        }
        sent += static_cast<int>(n);
    }
}

// ---- thread ---------------------------------------------------------------------------

void api(int thr_id) {
    char name[16];
    std::snprintf(name, sizeof name, "%.10s_%d", "api", 0);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    applog(LOG_NOTICE, "%s on pid %ld", name, static_cast<long>(getpid()));
    (void)thr_id;
    zero_stats();
    ApiServer server(api_settings_from_options());
    if (!server.open(kLogIntervalSeconds)) return;
    server.serve();
}

void* api_thread_main(void* slot) {
    auto* thr = static_cast<ThreadSlot*>(slot);
    pthread_detach(pthread_self());
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "qz@%s", "API");
    prctl(PR_SET_NAME, name, 0, 0, 0);
    errno = 0;
    if (nice(kApiNice) == 0) applog(LOG_DEBUG, "Unable to set thread to low priority");
    api(thr->id);
    thr->pth = {};
    return nullptr;
}
