// The TCP API: a one-request-per-connection service through which monitoring tools query
// the daemon. A request is plain text ("command" or "command|parameter") or a JSON object
// ({"command":...,"parameter":...}); the reply comes in the same form and ends with a NUL.
// Commands may be joined with '+'. Every admitted peer has read-only rights.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/conn_loop.h"
#include "common/thread_annotations.h"

struct KList;
struct KItem;

// The reply being built. The buffer grows when an append would leave fewer than
// kIoSpare spare bytes.
struct IoData {
    int size = 0;            // capacity of buffer
    char* buffer = nullptr;  // text start
    char* cur = nullptr;     // end of text (a NUL is kept there)
    bool sock = true;
    time_t when = 0;           // the request time the status sections report
    bool close = false;        // a JSON data section is open and needs its closing "]"
    KList* strbufs = nullptr;  // the "StrBufs" store of formatting buffers

    IoData();
    ~IoData();
    IoData(const IoData&) = delete;
    IoData& operator=(const IoData&) = delete;

    std::size_t length() const { return static_cast<std::size_t>(cur - buffer); }
    std::string_view text() const { return {buffer, length()}; }
    void reset();
};

constexpr int kIoStartSize = 65536;
constexpr int kIoGrowBy = 131072;
constexpr int kIoRoundTo = 65536;
constexpr int kIoSpare = 12;

void api_io_add(IoData* io, const char* text);
void api_io_add(IoData* io, std::string_view text);

// Value kinds of reply fields.
enum ApiKind : int {
    API_ESCAPE = 0,
    API_STRING = 1,
    API_CONST = 2,
    API_UINT8 = 3,
    API_INT16 = 4,
    API_UINT16 = 5,
    API_INT = 6,
    API_UINT = 7,
    API_UINT32 = 8,
    API_HEX32 = 9,
    API_UINT64 = 10,
    API_INT64 = 11,
    API_DOUBLE = 12,
    API_ELAPSED = 13,
    API_BOOL = 14,
    API_TIMEVAL = 15,
    API_TIME = 16,
    API_MHS = 17,
    API_MHTOTAL = 18,
    API_TEMP = 19,
    API_UTILITY = 20,
    API_FREQ = 21,
    API_VOLTS = 22,
    API_HS = 23,
    API_DIFF = 24,
    API_PERCENT = 25,
    API_AVG = 26,
    API_KIND_COUNT = 27,
};

// One field of a reply record. With a copied value the field owns the bytes (text kinds
// in `text`, the others in `scalar`); otherwise it points at the caller's data.
struct ApiField {
    int kind = API_CONST;
    std::string name;
    const void* value = nullptr;
    bool owns_value = false;
    std::string text;
    alignas(std::max_align_t) std::array<unsigned char, sizeof(struct timeval)> scalar{};
};

// A reply record: its fields in the order they were added.
struct ApiData {
    std::vector<ApiField> fields;
};

// The general adder: a null value becomes the constant text "(null)"; an unknown kind
// logs and becomes the text "Unknown".
ApiData* api_add_data_full(ApiData* root, const char* name, int kind, const void* value, bool copy);
ApiData* api_add_escape(ApiData* root, const char* name, const char* value, bool copy);
ApiData* api_add_string(ApiData* root, const char* name, const char* value, bool copy);
ApiData* api_add_const(ApiData* root, const char* name, const char* value, bool copy);
ApiData* api_add_uint8(ApiData* root, const char* name, const uint8_t* value, bool copy);
ApiData* api_add_int16(ApiData* root, const char* name, const int16_t* value, bool copy);
ApiData* api_add_uint16(ApiData* root, const char* name, const uint16_t* value, bool copy);
ApiData* api_add_int(ApiData* root, const char* name, const int* value, bool copy);
ApiData* api_add_uint(ApiData* root, const char* name, const unsigned* value, bool copy);
ApiData* api_add_uint32(ApiData* root, const char* name, const uint32_t* value, bool copy);
ApiData* api_add_hex32(ApiData* root, const char* name, const uint32_t* value, bool copy);
ApiData* api_add_uint64(ApiData* root, const char* name, const uint64_t* value, bool copy);
ApiData* api_add_int64(ApiData* root, const char* name, const int64_t* value, bool copy);
ApiData* api_add_double(ApiData* root, const char* name, const double* value, bool copy);
ApiData* api_add_elapsed(ApiData* root, const char* name, const double* value, bool copy);
ApiData* api_add_bool(ApiData* root, const char* name, const bool* value, bool copy);
ApiData* api_add_timeval(ApiData* root, const char* name, const struct timeval* value, bool copy);
ApiData* api_add_time(ApiData* root, const char* name, const time_t* value, bool copy);
ApiData* api_add_mhs(ApiData* root, const char* name, const double* value, bool copy);
ApiData* api_add_mhtotal(ApiData* root, const char* name, const double* value, bool copy);
ApiData* api_add_temp(ApiData* root, const char* name, const float* value, bool copy);
ApiData* api_add_utility(ApiData* root, const char* name, const double* value, bool copy);
ApiData* api_add_freq(ApiData* root, const char* name, const double* value, bool copy);
ApiData* api_add_volts(ApiData* root, const char* name, const float* value, bool copy);
ApiData* api_add_hs(ApiData* root, const char* name, const double* value, bool copy);
ApiData* api_add_diff(ApiData* root, const char* name, const double* value, bool copy);
ApiData* api_add_percent(ApiData* root, const char* name, const double* value, bool copy);
ApiData* api_add_avg(ApiData* root, const char* name, const float* value, bool copy);

// Formats a record into the reply, with a leading "," when precom is set.
void print_data(IoData* io, const ApiData* root, bool isjson, bool precom);

// The status section every reply starts with.
void api_message(IoData* io, int code, int paramid, const char* param2, bool isjson);

// Opens a data section: in JSON ",\"NAME\":[" and the close flag; in plain text "NAME,"
// when plain_prefix is set.
void api_open_section(IoData* io, const char* name, bool isjson, bool plain_prefix);

// Growable text buffers taken from the "StrBufs" store of the server.
class StrBuf {
public:
    explicit StrBuf(IoData* io);
    ~StrBuf();
    StrBuf(const StrBuf&) = delete;
    StrBuf& operator=(const StrBuf&) = delete;
    void add(const char* text);
    void addf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    const char* c_str() const;

private:
    KList* list_;
    KItem* item_;
};

// Command table (api_commands.cpp).
using ApiHandler = void (*)(IoData* io, int sock, const char* param, bool isjson, char group);
struct ApiCommand {
    const char* name;
    ApiHandler handler;
    bool privileged;
    bool joinable;
};
extern const ApiCommand cmds[];
const ApiCommand* api_find_command(const char* name);

// Status codes (api_commands.cpp).
enum class ApiSeverity : int { Error = 0, Warning = 1, Info = 2, Success = 3, End = 4 };
enum ApiParam : int {
    PARAM_PGA = 0,
    PARAM_ASC = 1,
    PARAM_PID = 2,
    PARAM_PGAMAX = 3,
    PARAM_ASCMAX = 4,
    PARAM_PMAX = 5,
    PARAM_POOLMAX = 6,
    PARAM_DMAX = 7,
    PARAM_CMD = 8,
    PARAM_POOL = 9,
    PARAM_STR = 10,
    PARAM_BOTH = 11,
    PARAM_BOOL = 12,
    PARAM_SET = 13,
    PARAM_INT = 14,
    PARAM_NONE = 15,
};
struct ApiCode {
    ApiSeverity severity;
    int code;
    ApiParam param;
    const char* text;
};
extern const ApiCode codes[];

// Status codes the server itself sends.
enum ApiStatus : int {
    MSG_POOL = 7,
    MSG_NOPOOL = 8,
    MSG_NODEVS = 10,
    MSG_SUMM = 11,
    MSG_INVCMD = 14,
    MSG_NONCENUM = 16,
    MSG_VERSION = 22,
    MSG_INVJSON = 23,
    MSG_MISCMD = 24,
    MSG_MINECONFIG = 33,
    MSG_ACCDENY = 45,
    MSG_NUMPGA = 59,
    MSG_NOTIFY = 60,
    MSG_DEVDETAILS = 69,
    MSG_MINESTATS = 70,
    MSG_MISCHK = 71,
    MSG_CHECK = 72,
    MSG_MINECOIN = 78,
    MSG_NOUSBSTA = 88,
    MSG_NUMASC = 104,
};

// An access-list entry: IPv4 addresses are held as IPv4-mapped IPv6 addresses.
struct IpAccess {
    std::array<uint8_t, 16> ip{};
    std::array<uint8_t, 16> mask{};
    char group = 'R';
};

// Parses a comma-separated access list; entries that do not parse are dropped.
std::vector<IpAccess> api_parse_access(const char* list);
// The peer's group letter, or 0 when it is refused.
char api_check_access(const std::vector<IpAccess>* list, bool remote, const struct sockaddr* peer);
// Whether a command is allowed for a group.
bool api_group_allows(char group, const char* command);

// The request receive time limit: a peer that sends nothing cannot hold a connection slot.
constexpr int kApiRecvTimeoutMs = 2000;
constexpr int kApiRequestMax = 8191;
// Each wait for the socket to take more of the reply, and the send calls a reply may take.
constexpr int kApiSendWaitMs = 50;
constexpr int kApiSendTries = 5;

constexpr ConnLimits kApiConnLimits = {
    .name = "API",
    .max_connections = kConnMaxConnections,
    .max_per_peer = kConnMaxPerPeer,
    .request_ms = kApiRecvTimeoutMs,
    .send_wait_ms = kApiSendWaitMs,
    .send_tries = kApiSendTries,
    .linger_ms = kConnLingerMs,
    .request_max = kApiRequestMax,
    .drain_max = kConnDrainMax,
};

// Where and how the server listens (the api options by default).
struct ApiSettings {
    std::string host = "0.0.0.0";
    int port = 4028;
    std::optional<std::string> allow;
    bool remote = false;
    ConnLimits limits = kApiConnLimits;
};
ApiSettings api_settings_from_options();

// The server: set-up, then the connections of many peers at once on the server thread until
// accept fails. Commands run one at a time, under the command lock.
class ApiServer : private ConnService {
public:
    explicit ApiServer(ApiSettings settings);
    ~ApiServer() override;
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Access list, groups and the listening socket; false (after the log line) when the
    // API is not available.
    bool open(unsigned pause_seconds = 0);
    int port() const { return bound_port_; }
    // Serves connections until accept fails (or stop() is called).
    void serve();
    void stop();

    // Builds the reply to one request text, as the peer of the given group would get it
    // (the text without its terminating NUL).
    std::string answer(std::string_view request, char group) EXCLUDES(command_mutex_);

private:
    bool bind_listen();
    void run_request(char* request, char group, int fd) REQUIRES(command_mutex_);
    void run_joined(const std::string& command, bool isjson, char group, int fd)
        REQUIRES(command_mutex_);
    void dispatch(const char* name, const char* param, bool isjson, bool joined, char group, int fd)
        REQUIRES(command_mutex_);
    void end_part(std::size_t mark, bool isjson) REQUIRES(command_mutex_);

    // The connection loop's calls.
    int admit(const struct sockaddr* peer, const std::string& peer_text) override;
    ConnStep request(int tag, const std::string& peer_text, std::string& text, bool eof,
                     std::string* reply) override EXCLUDES(command_mutex_);
    void read_failed(int err) override;
    void sent(int fd, ssize_t n, int err, std::size_t before, std::size_t total,
              int tries) override;
    void send_timed_out() override;
    bool accept_failed(int err) override;

    ApiSettings settings_;
    std::vector<IpAccess> access_;
    bool use_access_ = false;
    // The listening socket: set by open, closed by serve when it ends, shut down by stop
    // from another thread; the lock keeps stop from touching a descriptor already closed.
    basalt::Mutex listen_mutex_;
    int listen_fd_ GUARDED_BY(listen_mutex_) = -1;
    int serving_fd_ = -1;  // the listening socket while serve runs (its log lines)
    int bound_port_ = 0;
    std::atomic<bool> stopping_{false};
    // Commands read and write state of the whole daemon (run statistics, the string
    // buffers, the reply buffer) that was never meant for two at once: one runs at a time.
    basalt::Mutex command_mutex_;
    std::string peer_ GUARDED_BY(command_mutex_);
    IoData io_ GUARDED_BY(command_mutex_);
};

// The server thread: start routine for the API slot of the thread table.
void* api_thread_main(void* slot);
void api(int thr_id);
