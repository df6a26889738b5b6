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

#include "main/base/log.h"
#include "main/base/option_values.h"
#include "pool/pool.h"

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
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int cnt = 1, idle = 45, intvl = 30;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
}

// Connects a fresh socket within the window; -1 when refused, unreachable or too slow.
static int connect_within(const sockaddr_in& addr, std::chrono::milliseconds window) {
    const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == -1) return -1;
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        applog(LOG_ERR, "API setsockopt SO_REUSEADDR failed (ignored): %s", std::strerror(errno));
    const int flags = fcntl(fd, F_GETFL, 0);
    bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    if (ok && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ok = errno == EINPROGRESS;
        const auto until = std::chrono::steady_clock::now() + window;
        while (ok) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd pfd{fd, POLLOUT, 0};
            const int rc = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
            if (rc < 0 && errno == EINTR) continue;
            int err = 0;
            socklen_t len = sizeof err;
            ok = rc > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            if (rc == 0)
                applog(LOG_ERR, "connect timed out after %lld ms",
                       static_cast<long long>(window.count()));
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

// Connections made for each pool number, read and counted under the pool's stratum lock.
static std::atomic<uint32_t> connections[kMaxPools];

static std::atomic<uint32_t>* connection_count(const struct pool* pool) {
    return pool->pool_no >= 0 && pool->pool_no < kMaxPools ? &connections[pool->pool_no] : nullptr;
}

uint32_t stratum_connection(struct pool* pool) {
    basalt::LockGuard lock(pool->stratum_lock);
    const std::atomic<uint32_t>* n = connection_count(pool);
    return n ? n->load() : 0;
}

bool stratum_connect(struct pool* pool) { return stratum_connect_within(pool, kConnectWindow); }

bool stratum_connect_within(struct pool* pool, std::chrono::milliseconds window) {
    static constexpr char kScheme[] = "stratum+tcp://";
    const char* url = pool->stratum_url ? pool->stratum_url : "";
    const char* host = url + sizeof kScheme - 1;
    const char* colon = nullptr;
    if (strncasecmp(url, kScheme, sizeof kScheme - 1) == 0) colon = std::strchr(host, ':');
    if (!colon || colon == host || colon - host > 255 || colon[1] == '\0') {
        applog(LOG_ERR, "%s, prase url err!", "stratum_connect");
        return false;
    }
    const std::string server(host, colon);
    long port_value = 0;
    parse_number(colon + 1, &port_value);
    const int port = static_cast<int>(port_value & 0xFFFF);
    applog(LOG_DEBUG, "url: %s, server: %s, port: %d", url, server.c_str(), port);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool resolved = inet_pton(AF_INET, server.c_str(), &addr.sin_addr) == 1;
    if (!resolved) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(server.c_str(), nullptr, &hints, &res) == 0 && res) {
            addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
            resolved = true;
        }
        if (res) freeaddrinfo(res);
    }
    const int fd = resolved ? connect_within(addr, window) : -1;
    if (fd != -1) keep_sockalive(fd);

    basalt::LockGuard lock(pool->stratum_lock);
    if (pool->sockbuf.capacity() < kSockBufInitial) pool->sockbuf.reserve(kSockBufInitial);
    pool->sockbuf.clear();
    // A connect replaces the connection the pool had; a failed one leaves it closed.
    if (pool->sock != -1) close(pool->sock);
    pool->sock = fd;
    if (std::atomic<uint32_t>* n = connection_count(pool); n && fd != -1) n->fetch_add(1);
    return fd != -1;
}

void stratum_disconnect(struct pool* pool) {
    basalt::LockGuard lock(pool->stratum_lock);
    if (pool->sock == -1) return;
    shutdown(pool->sock, SHUT_RDWR);
    close(pool->sock);
    pool->sock = -1;
    pool->sockbuf.clear();
    applog(LOG_DEBUG, "pool %d disconnect", pool->pool_no);
}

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
        const int err = errno;
        applog(LOG_DEBUG, "stratum_recv_line recv failed err %zd %d\n", got, err);
        if (err == EAGAIN || err == EINTR) return kReadAgain;
        applog(LOG_DEBUG, "stratum_recv_line recv failed detailed error %d\n", err);
        return -1;
    }
    return got;
}

bool nothing_pending(struct pool*) { return false; }

}  // namespace

const ChunkSource kPlainChunks = {.pending = nothing_pending, .read = read_plain};

// Reads from `fd` until the buffer holds a newline or the window has passed since the
// first read. The wait for bytes runs without the stratum lock, so a peer that stops
// mid-line never holds up a sender; each read waits only for the rest of the window.
// Bytes are taken under the lock and only while `fd` is still the pool's socket.
static bool fill_line_buffer(struct pool* pool, int fd, std::chrono::milliseconds window,
                             const ChunkSource& source) {
    const auto start = std::chrono::steady_clock::now();
    static thread_local char chunk[kRecvChunk + 4];
    for (;;) {
        const auto left = window - std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start);
        if (left.count() <= 0) return true;
        if (!source.pending(pool)) {
            pollfd pfd{fd, POLLIN, 0};
            const int rc = poll(&pfd, 1, static_cast<int>(left.count()));
            if (rc == 0) return true;
            if (rc < 0) {
                if (errno == EINTR) continue;
                return false;
            }
        }
        basalt::LockGuard lock(pool->stratum_lock);
        if (pool->sock != fd) {
            applog(LOG_DEBUG, "pool %d, connection dropped while reading", pool->pool_no);
            return false;
        }
        std::memset(chunk, 0, sizeof chunk);
        const ssize_t n = source.read(pool, fd, chunk, kRecvChunk);
        if (n == kReadAgain) continue;
        if (n <= 0) return false;
        pool->sockbuf.append(chunk, static_cast<std::size_t>(n));
        if (std::memchr(chunk, '\n', static_cast<std::size_t>(n))) return true;
        if (pool->sockbuf.size() > kMaxLineBuffer) {
            applog(LOG_ERR, "pool %d, line of more than %zu bytes without a newline", pool->pool_no,
                   kMaxLineBuffer);
            return false;
        }
    }
}

std::optional<std::string> recv_line_from(struct pool* pool, std::chrono::milliseconds window,
                                          const ChunkSource& source, const char* failure) {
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
        const std::size_t begin = pool->sockbuf.find_first_not_of('\n');
        if (begin == std::string::npos) {
            pool->sockbuf.clear();
            applog(LOG_ERR, "stratum_recv_line failed to parse a newline-terminated string");
            return std::nullopt;
        }
        const std::size_t end = pool->sockbuf.find('\n', begin);
        line =
            pool->sockbuf.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        pool->sockbuf.erase(0, end == std::string::npos ? std::string::npos : end + 1);
    }
    if (opt_protocol) applog(LOG_NOTICE, "pool %d, < %s", pool->pool_no, line.c_str());
    return line;
}

std::optional<std::string> stratum_recv_line_within(struct pool* pool,
                                                    std::chrono::milliseconds window) {
    return recv_line_from(pool, window, kPlainChunks, "pool %d, stratum_recv_line failed");
}

std::optional<std::string> stratum_recv_line(struct pool* pool) {
    return stratum_recv_line_within(pool, kRecvLineWindow);
}

// Writes the text and a newline without waiting; the bytes that went out.
static std::size_t send_some(int fd, std::string_view text) {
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
    if (!pass || !*pass) return out;
    // The password as it stands in a JSON line: quoted, with quotes and backslashes escaped.
    std::string quoted = "\"";
    for (const char* c = pass; *c; ++c) {
        if (*c == '"' || *c == '\\') quoted += '\\';
        quoted += *c;
    }
    quoted += '"';
    for (std::size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at + 5))
        out.replace(at, quoted.size(), "\"***\"");
    return out;
}

bool stratum_send_line(struct pool* pool, const char* text) {
    if (opt_protocol)
        applog(LOG_NOTICE, "pool %d > %s", pool->pool_no, protocol_log_text(pool, text).c_str());
    const std::string_view line(text ? text : "");
    basalt::LockGuard lock(pool->stratum_lock);
    if (pool->sock == -1) {
        applog(LOG_DEBUG, "socket invalid!");
        return false;
    }
    const std::size_t sent = send_some(pool->sock, line);
    if (sent == line.size() + 1) return true;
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

int stratum_sock(struct pool* pool) {
    basalt::LockGuard lock(pool->stratum_lock);
    return pool->sock;
}

std::size_t stratum_buffered(struct pool* pool) {
    basalt::LockGuard lock(pool->stratum_lock);
    return pool->sockbuf.size();
}
