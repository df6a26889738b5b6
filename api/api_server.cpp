// The API server: the listening socket, the connections of many peers served on the server
// thread, the request's parsing and dispatch, the reply's text, and the server thread.
#include <arpa/inet.h>
#include <jansson.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "api/api.h"
#include "api/api_text.h"
#include "api/stats.h"
#include "base/helpers.h"
#include "base/log.h"
#include "base/option_values.h"
#include "pool/threads.h"

namespace {

// Suffix for the log lines that report why the server could not start or had to give up, appended
// through a %s after the cause.
constexpr const char* kUnavailable = " - API will not be available";
constexpr unsigned kLogIntervalSeconds = 5;  // opt_log_interval: no option sets it
constexpr int kListenBacklog = 100;
// Checked after a failed bind, before the next wait. With 30 second waits the tries fall at about
// 0, 30, 60 and 90 seconds: 60 is not above 61, so the fourth try still happens, and its failure
// ends the startup.
constexpr int kBindGiveUpSeconds = 61;
constexpr unsigned kBindRetrySeconds = 30;
// An increment, not an absolute level: a thread that starts at nice 0 ends at 10, which lowers its
// priority.
constexpr int kApiNice = 10;

// A request's command text (parts joined with '+') and its parameter, if it has one.
struct ApiRequest {
    // Picks the reply format as well as the parser; it is set before parsing, so even a refusal
    // goes out as JSON.
    bool isjson = false;
    std::string command;
    // Unset and empty differ: "cmd" leaves this unset and the handler gets a null pointer, while
    // "cmd|" gives it an empty string.
    std::optional<std::string> param;
};

// The status that answers a request that cannot be read, and its text parameter.
struct ApiRefusal {
    int code;
    const char* param;
};

// Lets unique_ptr drop the one reference that json_loads returns, on each early return as well as
// at the end.
struct JsonDecref {
    void operator()(json_t* j) const { json_decref(j); }
};

// A JSON request: an object with a "command" string and an optional "parameter" (a
// string, or a number given as its text).
std::optional<ApiRefusal> parse_json_request(const char* text, ApiRequest* out) {
    json_error_t err;
    // With flags 0, text left over after the first JSON value makes the load fail, so that request
    // is refused as invalid JSON.
    const std::unique_ptr<json_t, JsonDecref> root(json_loads(text, 0, &err));
    if (!root || !json_is_object(root.get()))
        return ApiRefusal{.code = MSG_INVJSON, .param = nullptr};
    // json_object_get returns a borrowed reference that lives only as long as root, so the strings
    // are copied into out before returning.
    const json_t* cmd = json_object_get(root.get(), "command");
    if (!cmd) return ApiRefusal{.code = MSG_MISCMD, .param = "command"};
    if (!json_is_string(cmd)) return ApiRefusal{.code = MSG_INVCMD, .param = nullptr};
    out->command = json_string_value(cmd);
    const json_t* param = json_object_get(root.get(), "parameter");
    char num[kApiNumberBuf];
    // An absent parameter is a null pointer, which the json_is_* tests accept and answer with
    // false. It then stays unset, as it does for true, null, arrays and objects; none of these is
    // an error.
    if (json_is_string(param)) {
        out->param = json_string_value(param);
    } else if (json_is_integer(param)) {
        std::snprintf(num, sizeof num, "%d", static_cast<int>(json_integer_value(param)));
        out->param = num;
    } else if (json_is_real(param)) {
        // "%f" writes six decimals, so 1.5 reaches the handler as "1.500000".
        std::snprintf(num, sizeof num, "%f", json_real_value(param));
        out->param = num;
    }
    return std::nullopt;
}

// A plain request: "command" or "command|parameter". Tools send it with or without a line
// end: that is not part of the request.
void parse_plain_request(char* text, ApiRequest* out) {
    // Cuts the caller's buffer in place, so it must be writable and NUL-terminated. "a+b|7\r\n"
    // loses its line end, then splits into command "a+b" and parameter "7". Only the first '|'
    // splits; later ones stay in the parameter.
    std::size_t len = std::strlen(text);
    while (len && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    text[len] = '\0';
    if (char* bar = std::strchr(text, '|')) {
        *bar = '\0';
        out->param = bar + 1;
    }
    out->command = text;
}

}  // namespace

// ---- server ---------------------------------------------------------------------------

ApiServer::ApiServer(ApiSettings settings) : settings_(std::move(settings)) {}

// Closes a socket that was opened but never served. After serve() the descriptor is already -1, so
// it is not closed twice.
ApiServer::~ApiServer() {
    basalt::LockGuard lock(listen_mutex_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Must succeed before serve(). The allow list is parsed before the pause, so a bad list is
// reported at once and no socket is opened.
bool ApiServer::open(unsigned pause_seconds) {
    (void)api_read_only_group();
    if (settings_.allow) {
        access_ = api_parse_access(settings_.allow->c_str());
        // An allow list without one usable entry stops the startup instead of falling back to the
        // mode that settings_.remote selects.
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
    const int64_t first = monotonic_seconds();
    while (bind(fd, chosen->ai_addr, chosen->ai_addrlen) < 0) {
        if (monotonic_seconds() - first > kBindGiveUpSeconds) {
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

// Callable from another thread while serve() runs. The flag is set before the shutdown, so an
// accept failure that the shutdown causes is seen as a stop and not logged as an error. The
// descriptor is only shut down here: closing it would free its number for reuse while the server
// thread still works with it.
void ApiServer::stop() {
    stopping_ = true;
    basalt::LockGuard lock(listen_mutex_);
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
}

void ApiServer::serve() {
    {
        // The lock covers only the copy. Held across conn_serve, it would block stop() for as long
        // as the server runs.
        basalt::LockGuard lock(listen_mutex_);
        serving_fd_ = listen_fd_;
    }
    conn_serve(serving_fd_, settings_.limits, *this, stopping_);
    if (opt_debug) applog(LOG_DEBUG, "API: terminating due to: %s", "UNKNOWN!");
    basalt::LockGuard lock(listen_mutex_);
    if (listen_fd_ >= 0) {
        shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        // Marks the socket as gone, so a later stop() or the destructor does not act on a number
        // the system may have given to something else.
        listen_fd_ = -1;
    }
}

// EINTR, ECONNABORTED and EPROTO concern one call or one connection, not the listening socket, so
// they return true. Other errors are logged and return false; during a stop the result is false
// without a log line.
bool ApiServer::accept_failed(int err) {
    if (!stopping_ && (err == EINTR || err == ECONNABORTED || err == EPROTO)) return true;
    if (!stopping_)
        applog(LOG_ERR, "API failed (%s)%s (%d)", std::strerror(err), kUnavailable, serving_fd_);
    return false;
}

// Returns the peer's access group as a number, 0 for a peer to be ignored. Without an allow list
// the check gets a null list, and settings_.remote is what remains to decide.
int ApiServer::admit(const struct sockaddr* peer, const std::string& peer_text) {
    const char group = api_check_access(use_access_ ? &access_ : nullptr, settings_.remote, peer);
    applog(LOG_DEBUG, "API: connection from %s - %s", peer_text.c_str(),
           group ? "Accepted" : "Ignored");
    return group;
}

void ApiServer::read_failed(int err) {
    applog(LOG_DEBUG, "API: recv failed: %s", std::strerror(err));
}

// The request is what the first read brought (cut to kApiRequestMax bytes), or nothing when
// the peer ended without sending.
ConnStep ApiServer::request(int tag, const std::string& peer_text, std::string& text, bool,
                            std::string* reply) {
    if (opt_debug)
        applog(LOG_DEBUG, "API: recv command: (%d) '%.2000s'", static_cast<int>(text.size()),
               text.c_str());
    // io_ and peer_ are shared with answer(), so the lock is held from setting the peer until the
    // reply has been copied out of the buffer.
    basalt::LockGuard lock(command_mutex_);
    peer_ = peer_text;
    run_request(text.data(), static_cast<char>(tag), -1);
    // The NUL is part of what is sent. It also explains the 11 in the log line: a text of 10
    // characters gives 11 and is shown whole, one of 11 gives 12 and is marked as cut.
    const int total = static_cast<int>(io_.length()) + 1;  // with the terminating NUL
    applog(LOG_DEBUG, "API: send reply: (%d) '%.10s%s'", total, io_.buffer,
           total > 11 ? "..." : "");
    reply->assign(io_.buffer, static_cast<std::size_t>(total));
    return ConnStep::reply;
}

// Reports one send attempt; before is the count already sent ahead of it. With total 5000, before
// 3000 and n 2000 on the second try, left is 2000 and the log says all of the remaining 2000 went
// out.
void ApiServer::sent(int fd, ssize_t n, int err, std::size_t before, std::size_t total, int tries) {
    const int left = static_cast<int>(total - before);
    if (n < 0) {
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)
            applog(LOG_WARNING, "API: send (%d:%d) failed: %s", left, fd, std::strerror(err));
        return;
    }
    const int got = static_cast<int>(n);
    if (tries == 1) {
        if (got == left)
            applog(LOG_DEBUG, "API: sent all of %d first go", left);
        else
            applog(LOG_DEBUG, "API: sent %d of %d first go", got, left);
    } else if (got == left) {
        applog(LOG_DEBUG, "API: sent all of remaining %d (sendc=%d)", left, tries);
    } else {
        applog(LOG_DEBUG, "API: sent %d of remaining %d (sendc=%d)", got, left, tries);
    }
}

void ApiServer::send_timed_out() { applog(LOG_WARNING, "API: send select failed (%d)", 0); }

// Runs a request without a socket, through the same parser and dispatch as a network peer. No
// address check happens here: the caller names the group. The view is copied because parsing needs
// a writable, NUL-terminated buffer.
std::string ApiServer::answer(std::string_view request, char group) {
    std::string text(request.substr(0, kApiRequestMax));
    basalt::LockGuard lock(command_mutex_);
    peer_ = "in-process";
    run_request(text.data(), group, -1);
    return std::string(io_.text());
}

// Leaves either one refusal message or the handler's output in io_. The checks run in order: known
// command, allowed in a joined request, allowed for the group. fd is only passed through to the
// handler.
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
        // Cleared so that the next end_part() call, for another part or for the whole reply, does
        // not write a second "]".
        io_.close = false;
    }
    if (isjson) api_io_add(&io_, io_.length() == mark ? "{\"id\":1}" : ",\"id\":1}");
}

void ApiServer::run_request(char* request, char group, int fd) {
    // Starting from an empty buffer is what lets end_part() take 0 as the mark of the whole reply.
    // Callers must hold command_mutex_.
    io_.reset();
    io_.when = time(nullptr);
    ApiRequest req;
    if (request[0] == '{') {
        req.isjson = true;
        if (const std::optional<ApiRefusal> refusal = parse_json_request(request, &req)) {
            api_message(&io_, refusal->code, 0, refusal->param, true);
            // The message leaves its JSON object open, so the refusal needs the same closing as a
            // normal reply.
            end_part(0, true);
            return;
        }
    } else {
        parse_plain_request(request, &req);
    }
    // The search sees only the command, as the parameter has been split off by now: a '+' inside a
    // parameter does not make a request joined.
    if (req.command.find('+') == std::string::npos)
        dispatch(req.command.c_str(), req.param ? req.param->c_str() : nullptr, req.isjson, false,
                 group, fd);
    else
        run_joined(req.command, req.isjson, group, fd);
    // For a joined JSON request this closes the outer object, since each part has closed its own.
    // With parts a and b the reply has the shape {"a":[{...,"id":1}],"b":[{...,"id":1}],"id":1}. A
    // command of just "+" has no parts, so the reply is {"id":1}.
    end_part(0, req.isjson);
}

// A joined request: every part without the parameter, each command once.
void ApiServer::run_joined(const std::string& command, bool isjson, char group, int fd) {
    std::set<const ApiCommand*> done;
    bool first = true;
    std::size_t at = 0;
    // "<=" is safe because substr accepts a start equal to the size: "a+" gives "a", then an empty
    // name that is skipped, and then at is 3 and the loop ends.
    while (at <= command.size()) {
        std::size_t plus = command.find('+', at);
        if (plus == std::string::npos) plus = command.size();
        const std::string name = command.substr(at, plus - at);
        at = plus + 1;
        if (name.empty()) continue;
        const ApiCommand* known = api_find_command(name.c_str());
        // Duplicates are found by table entry, not by spelling. Unknown names have no entry, so
        // each occurrence gets its own error part.
        if (known && !done.insert(known).second) continue;
        std::string open;
        if (isjson) {
            open += first ? "{" : ",";
            api_add_quoted(open, name.c_str());
            open += ":[";
        } else {
            open += "CMD=";
            api_plain_escape(open, name.c_str());
            open += '|';
        }
        // Set only after a part is really opened, so skipped empty names, as in "+a", do not put a
        // comma in front of the first part.
        first = false;
        api_io_add(&io_, open);
        // Taken after the part's opening text, so end_part() can tell a handler that wrote nothing
        // from one that left an object open.
        const std::size_t mark = io_.length();
        dispatch(name.c_str(), nullptr, isjson, true, group, fd);
        end_part(mark, isjson);
        if (isjson) api_io_add(&io_, "]");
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
    // A detached thread frees its resources when it ends, so nobody may join it.
    pthread_detach(pthread_self());
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "qz@%s", "API");
    // Holds only during the setup below: api() renames the thread to "api_0".
    prctl(PR_SET_NAME, name, 0, 0, 0);
    errno = 0;
    if (nice(kApiNice) == 0) applog(LOG_DEBUG, "Unable to set thread to low priority");
    api(thr->id);
    // Clears the handle in the slot once the server is done, since it would otherwise name a
    // thread that has ended.
    thr->pth = {};
    return nullptr;
}
