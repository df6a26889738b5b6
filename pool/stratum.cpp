#include "pool/stratum.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/option_values.h"
#include "pool/pool.h"

// Base 0 accepts C prefixes, so "0x1F" reads as 31 and "010" as 8. Errors are logged but not
// returned, and `out` is written either way, so the caller has to check the range.
void parse_number(const char* text, long* out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text ? text : "", &end, 0);
    if (!text || !*text || (end && *end)) applog(LOG_ERR, "'%s' is not a number", text ? text : "");
    if (v == LONG_MAX || v == LONG_MIN) applog(LOG_ERR, "'%s' is out of range", text);
    *out = v;
}

void keep_sockalive(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int flags = fcntl(fd, F_GETFD, 0);
    // Keeps the socket from being inherited by a program this process executes.
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    // Stratum lines are short; without this the kernel could hold one back until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // After 45 idle seconds one probe goes out, and if it is still unanswered 30 seconds later the
    // kernel drops the connection, so a vanished peer is noticed after about 75 seconds.
    const int cnt = 1, idle = 45, intvl = 30;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
}

// Connects a fresh socket to one address by the deadline; -1 when refused, unreachable or
// too slow (a connect that took the whole `window` logs so), with the reason in *why.
static int connect_by(const addrinfo& addr, std::chrono::steady_clock::time_point until,
                      std::chrono::milliseconds window, std::string* why) {
    const int fd = socket(addr.ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd == -1) {
        *why = std::strerror(errno);
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        applog(LOG_ERR, "API setsockopt SO_REUSEADDR failed (ignored): %s", std::strerror(errno));
    const int flags = fcntl(fd, F_GETFL, 0);
    bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    if (ok && connect(fd, addr.ai_addr, addr.ai_addrlen) != 0) {
        ok = errno == EINPROGRESS;
        if (!ok) *why = std::strerror(errno);
        while (ok) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd pfd{fd, POLLOUT, 0};
            const int rc = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
            if (rc < 0 && errno == EINTR) continue;
            int err = 0;
            socklen_t len = sizeof err;
            ok = rc > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            if (rc == 0) {
                applog(LOG_ERR, "connect timed out after %lld ms",
                       static_cast<long long>(window.count()));
                *why = "timed out after " + std::to_string(window.count()) + " ms";
            } else if (!ok) {
                *why = std::strerror(err ? err : errno);
            }
            break;
        }
    }
    if (ok) ok = fcntl(fd, F_SETFL, flags) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

// Resolves the host and connects to its addresses in turn, all within the window; -1 with
// the reason in *why.
static int connect_host_within(const HostPort& where, std::chrono::milliseconds window,
                               std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(where.port);
    if (const int rc = getaddrinfo(where.host.c_str(), port.c_str(), &hints, &res);
        rc != 0 || !res) {
        applog(LOG_ERR, "pool host %s not found", where.host.c_str());
        *why = std::string("name not resolved: ") + (rc ? gai_strerror(rc) : "no address");
        if (res) freeaddrinfo(res);
        return -1;
    }
    const auto until = std::chrono::steady_clock::now() + window;
    int fd = -1;
    for (const addrinfo* a = res; a && fd == -1 && std::chrono::steady_clock::now() < until;
         a = a->ai_next)
        fd = connect_by(*a, until, window, why);
    freeaddrinfo(res);
    if (fd == -1 && why->empty())
        *why = "timed out after " + std::to_string(window.count()) + " ms";
    return fd;
}

// Connections made for each pool number, read and counted under the pool's stratum lock.
static std::atomic<uint32_t> connections[kMaxPools];

// Null for a pool number outside the table; such a pool's connections go uncounted and
// stratum_connection reports 0.
static std::atomic<uint32_t>* connection_count(const struct pool* pool) {
    return pool->pool_no >= 0 && pool->pool_no < kMaxPools ? &connections[pool->pool_no] : nullptr;
}

// The number changes with each successful connect, so comparing two readings tells whether the
// connection was replaced in between.
uint32_t stratum_connection(struct pool* pool) {
    basalt::LockGuard lock(pool->stratum_lock);
    const std::atomic<uint32_t>* n = connection_count(pool);
    return n ? n->load() : 0;
}

bool stratum_connect(struct pool* pool) { return stratum_connect_within(pool, kConnectWindow); }

// Accepts "host:port" and "[address]:port": "[::1]:3333" gives host "::1" and port 3333. Without
// brackets the host ends at the first colon, so an IPv6 address needs them.
std::optional<HostPort> split_host_port(const char* address) {
    const char* host = address ? address : "";
    const char* host_end = nullptr;
    const char* colon = nullptr;
    if (*host == '[') {
        // An IPv6 address in brackets: the colons inside are the address's own.
        ++host;
        host_end = std::strchr(host, ']');
        if (host_end && host_end[1] == ':') colon = host_end + 1;
    } else {
        colon = host_end = std::strchr(host, ':');
    }
    // A missing colon is tested first because host_end may be null in that case, as with an
    // unclosed bracket, and must not enter the subtraction.
    if (!colon || host_end == host || host_end - host > 255 || colon[1] == '\0') {
        applog(LOG_ERR, "%s, prase url err!", "stratum_connect");
        return std::nullopt;
    }
    long port = 0;
    parse_number(colon + 1, &port);
    // Also catches text with no leading number, which parse_number stores as 0. Past this check
    // the cast to 16 bits loses nothing.
    if (port < 1 || port > 65535) {
        applog(LOG_ERR, "pool port %s is outside 1-65535", colon + 1);
        return std::nullopt;
    }
    return HostPort{.host = std::string(host, host_end), .port = static_cast<uint16_t>(port)};
}

bool stratum_connect_within(struct pool* pool, std::chrono::milliseconds window) {
    static constexpr char kScheme[] = "stratum+tcp://";
    const char* url = pool->stratum_url ? pool->stratum_url : "";
    std::optional<HostPort> where;
    if (strncasecmp(url, kScheme, sizeof kScheme - 1) == 0)
        where = split_host_port(url + sizeof kScheme - 1);
    else
        applog(LOG_ERR, "%s, prase url err!", "stratum_connect");
    if (!where) {
        basalt::LockGuard lock(pool->stratum_lock);
        pool->connect_error = "the URL is not stratum+tcp://HOST:PORT";
        return false;
    }
    applog(LOG_DEBUG, "url: %s, server: %s, port: %d", url, where->host.c_str(), where->port);

    std::string why;
    const int fd = connect_host_within(*where, window, &why);
    if (fd != -1) keep_sockalive(fd);

    basalt::LockGuard lock(pool->stratum_lock);
    pool->connect_error = fd == -1 ? why : std::string();
    if (pool->sockbuf.capacity() < kSockBufInitial) pool->sockbuf.reserve(kSockBufInitial);
    pool->sockbuf.clear();
    // A connect replaces the connection the pool had; a failed one leaves it closed.
    if (pool->sock != -1) close(pool->sock);
    pool->sock = fd;
    if (std::atomic<uint32_t>* n = connection_count(pool); n && fd != -1) n->fetch_add(1);
    return fd != -1;
}

std::string stratum_connect_error(struct pool* pool) {
    basalt::LockGuard lock(pool->stratum_lock);
    return pool->connect_error;
}

void stratum_disconnect(struct pool* pool) {
    basalt::LockGuard lock(pool->stratum_lock);
    if (pool->sock == -1) return;
    // A reader may be polling this descriptor without the lock. The shutdown wakes it, which a
    // bare close need not do, and it then finds that the pool's socket has changed.
    shutdown(pool->sock, SHUT_RDWR);
    close(pool->sock);
    pool->sock = -1;
    pool->sockbuf.clear();
    applog(LOG_DEBUG, "pool %d disconnect", pool->pool_no);
}

// True means that a read would not block, which includes a closed or failed connection. Lines
// already in the pool's buffer are not considered. An interrupted wait starts over with the full
// time.
bool socket_full(int fd, int seconds) {
    if (fd == -1) {
        applog(LOG_DEBUG, "socket invalid!");
        return false;
    }
    applog(LOG_DEBUG, "socket_full before select");
    pollfd pfd{fd, POLLIN, 0};
    int rc;
    do rc = poll(&pfd, 1, seconds * 1000);
    while (rc < 0 && errno == EINTR);
    if (rc > 0) {
        applog(LOG_DEBUG, "socket_full select true");
        return true;
    }
    applog(LOG_DEBUG, "socket_full select false");
    return false;
}

namespace {

// One read of a plain connection without waiting.
ssize_t read_plain([[maybe_unused]] struct pool* pool, int fd, char* buf, std::size_t n)
    REQUIRES(pool->stratum_lock) {
    const ssize_t got = recv(fd, buf, n, MSG_DONTWAIT);
    if (got == 0) {
        applog(LOG_DEBUG, "stratum_recv_line read 0 bytes");
        return 0;
    }
    if (got < 0) {
        // Saved first, because logging may overwrite errno.
        const int err = errno;
        applog(LOG_DEBUG, "stratum_recv_line recv failed err %zd %d\n", got, err);
        // Not an error: poll can report data that is no longer there, and the caller simply waits
        // again.
        if (err == EAGAIN || err == EINTR) return kReadAgain;
        applog(LOG_DEBUG, "stratum_recv_line recv failed detailed error %d\n", err);
        return -1;
    }
    return got;
}

// A plain socket has no bytes held back above the kernel, so poll alone can tell when to read. A
// source that reports pending bytes makes the reader skip the poll.
bool nothing_pending(struct pool*) { return false; }

}  // namespace

const ChunkSource kPlainChunks = {.pending = nothing_pending, .read = read_plain};

// Reads from `fd` until the buffer holds a newline. The first byte of a line is waited for
// at most `window`; from that byte on the whole line must arrive within `window` too: a peer
// that trickles bytes without ever ending the line is cut off like a silent one (false), never
// kept alive by the trickle. The wait for bytes runs without the stratum lock, so a peer that
// stops mid-line never holds up a sender. Bytes are taken under the lock and only while `fd`
// is still the pool's socket.
static bool fill_line_buffer(struct pool* pool, int fd, std::chrono::milliseconds window,
                             const ChunkSource& source) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point first_byte_by = Clock::now() + window;
    static thread_local char chunk[kRecvChunk + 4];
    for (;;) {
        bool partial;
        Clock::time_point until;
        {
            basalt::LockGuard lock(pool->stratum_lock);
            // A non-empty buffer here means a line has begun, so its own start time sets the
            // deadline instead of the time of this call.
            partial = !pool->sockbuf.empty();
            until = partial ? pool->line_started + window : first_byte_by;
        }
        // Rounds up so that a remaining fraction of a millisecond becomes 1 and not 0, which would
        // end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            // Silence with nothing buffered is not reported here: recv_line_from finds the buffer
            // empty, logs that and returns no line.
            if (!partial) return true;
            applog(LOG_ERR, "pool %d, no end of line within %lld ms of its first byte",
                   pool->pool_no, static_cast<long long>(window.count()));
            return false;
        }
        if (!source.pending(pool)) {
            pollfd pfd{fd, POLLIN, 0};
            const int rc = poll(&pfd, 1, static_cast<int>(left.count()));
            // The deadline test at the top of the loop decides whether this is really the end.
            if (rc == 0) continue;
            if (rc < 0) {
                if (errno == EINTR) continue;
                return false;
            }
        }
        basalt::LockGuard lock(pool->stratum_lock);
        // The lock was free during the poll, so another thread may have closed or replaced the
        // connection; bytes from `fd` must not enter the new one's buffer.
        if (pool->sock != fd) {
            applog(LOG_DEBUG, "pool %d, connection dropped while reading", pool->pool_no);
            return false;
        }
        std::memset(chunk, 0, sizeof chunk);
        const ssize_t n = source.read(pool, fd, chunk, kRecvChunk);
        if (n == kReadAgain) continue;
        if (n <= 0) return false;
        // Has to be read before the append, after which the buffer is never empty.
        const bool had_partial = !pool->sockbuf.empty();
        pool->sockbuf.append(chunk, static_cast<std::size_t>(n));
        const bool ends_line = std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr;
        // A new line begins with this chunk, or after a newline inside it.
        if (!had_partial || ends_line) pool->line_started = Clock::now();
        if (ends_line) return true;
        // Bounds the memory a peer can take up by sending without a newline inside the window.
        if (pool->sockbuf.size() > kMaxLineBuffer) {
            applog(LOG_ERR, "pool %d, line of more than %zu bytes without a newline", pool->pool_no,
                   kMaxLineBuffer);
            return false;
        }
    }
}

std::optional<std::string> recv_line_from(struct pool* pool, std::chrono::milliseconds window,
                                          const ChunkSource& source, const char* failure) {
    // Stays -1 when a newline is already buffered, or when the pool has no socket; either way
    // nothing is read and the buffer alone decides.
    int fd = -1;
    {
        basalt::LockGuard lock(pool->stratum_lock);
        if (pool->sockbuf.find('\n') == std::string::npos) fd = pool->sock;
    }
    const bool filled = fd == -1 || fill_line_buffer(pool, fd, window, source);
    std::string line;
    {
        basalt::LockGuard lock(pool->stratum_lock);
        if (!filled) {
            if (failure) applog(LOG_ERR, failure, pool->pool_no);
            return std::nullopt;
        }
        // Skips empty lines, so "\n\n{a}\n" yields "{a}".
        const std::size_t begin = pool->sockbuf.find_first_not_of('\n');
        if (begin == std::string::npos) {
            pool->sockbuf.clear();
            applog(LOG_ERR, "stratum_recv_line failed to parse a newline-terminated string");
            return std::nullopt;
        }
        const std::size_t end = pool->sockbuf.find('\n', begin);
        line =
            pool->sockbuf.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // Whatever follows the newline stays for later calls: from "{a}\n{b}\n" this call returns
        // "{a}", and the next one gets "{b}" without touching the socket.
        pool->sockbuf.erase(0, end == std::string::npos ? std::string::npos : end + 1);
    }
    if (opt_protocol) applog(LOG_NOTICE, "pool %d, < %s", pool->pool_no, line.c_str());
    return line;
}

std::optional<std::string> stratum_recv_line_within(struct pool* pool,
                                                    std::chrono::milliseconds window) {
    return recv_line_from(pool, window, kPlainChunks, "pool %d, stratum_recv_line failed");
}

// A positive opt_timeout, in seconds, replaces the default window; zero or less keeps it.
std::chrono::milliseconds receive_window() {
    return opt_timeout > 0 ? std::chrono::milliseconds(std::chrono::seconds(opt_timeout))
                           : kRecvLineWindow;
}

std::optional<std::string> stratum_recv_line(struct pool* pool) {
    return stratum_recv_line_within(pool, receive_window());
}

// Writes the text and a newline without waiting; the bytes that went out.
static std::size_t send_some(int fd, std::string_view text) {
    // Text and newline are joined so that they can go out in one send rather than two small
    // packets.
    std::string out(text);
    out.push_back('\n');
    std::size_t sent = 0;
    while (sent < out.size()) {
        // A socket whose send buffer is full fails the send at once instead of blocking
        // the caller (the nonce submit thread) behind a stuck peer.
        const ssize_t n =
            send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Covers a full send buffer as well as a broken connection; the caller judges by the
            // count how much the peer may have received.
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

bool send_line(int fd, std::string_view text) {
    if (fd == -1) {
        applog(LOG_DEBUG, "socket invalid!");
        return false;
    }
    return send_some(fd, text) == text.size() + 1;
}

std::string protocol_log_text(const struct pool* pool, const char* text) {
    std::string out(text ? text : "");
    const char* pass = pool->rpc_pass;
    // An empty password would make the search text a bare pair of quotes and mask every empty
    // string in the line.
    if (!pass || !*pass) return out;
    // The password as it stands in a JSON line: quoted, with quotes and backslashes escaped.
    std::string quoted = "\"";
    for (const char* c = pass; *c; ++c) {
        if (*c == '"' || *c == '\\') quoted += '\\';
        quoted += *c;
    }
    quoted += '"';
    // The mask is 5 characters long, so the search resumes just behind it. Without that step a
    // password of "***" would match its own mask forever.
    for (std::size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at + 5))
        out.replace(at, quoted.size(), "\"***\"");
    return out;
}

bool stratum_send_line(struct pool* pool, const char* text) {
    if (opt_protocol)
        applog(LOG_NOTICE, "pool %d > %s", pool->pool_no, protocol_log_text(pool, text).c_str());
    // A null text is sent as an empty line, just the newline.
    const std::string_view line(text ? text : "");
    basalt::LockGuard lock(pool->stratum_lock);
    if (pool->sock == -1) {
        applog(LOG_DEBUG, "socket invalid!");
        return false;
    }
    const std::size_t sent = send_some(pool->sock, line);
    if (sent == line.size() + 1) return true;
    // When nothing went out the connection is kept, because the peer has seen no part of the line
    // and the same line can be sent again.
    if (sent > 0) {
        // The peer holds a fragment now; only a new connection starts a clean line.
        applog(LOG_ERR, "pool %d, line cut after %zu of %zu bytes, dropping the connection",
               pool->pool_no, sent, line.size() + 1);
        shutdown(pool->sock, SHUT_RDWR);
        close(pool->sock);
        pool->sock = -1;
        pool->sockbuf.clear();
    }
    return false;
}

// The descriptor is only a snapshot: another thread may close or replace it as soon as the lock is
// released.
int stratum_sock(struct pool* pool) {
    basalt::LockGuard lock(pool->stratum_lock);
    return pool->sock;
}

// Counts raw bytes, including newlines and an unfinished line, so a non-zero result does not mean
// that a whole line is ready.
std::size_t stratum_buffered(struct pool* pool) {
    basalt::LockGuard lock(pool->stratum_lock);
    return pool->sockbuf.size();
}
