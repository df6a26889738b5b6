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

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "main/base/log.h"
#include "main/base/option_values.h"
#include "pool/pool.h"

void parse_number(const char* text, long* out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text ? text : "", &end, 0);
    if (!text || !*text || (end && *end)) applog(LOG_ERR, "'%s' is not a number", text ? text : "");
    if (v == LONG_MAX || v == LONG_MIN) applog(LOG_ERR, "'%s' is out of range", text);
    *out = v;
}

void keep_sockalive(int fd)
{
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

bool stratum_connect(struct pool* pool)
{
    basalt::LockGuard lock(pool->stratum_lock);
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

    if (pool->sockbuf.capacity() < kSockBufInitial) pool->sockbuf.reserve(kSockBufInitial);
    pool->sockbuf.clear();

    if (pool->sock == -1) {
        pool->sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (pool->sock == -1) return false;
        const int on = 1;
        if (setsockopt(pool->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            applog(LOG_ERR, "API setsockopt SO_REUSEADDR failed (ignored): %s", std::strerror(errno));
    }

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
    if (!resolved || connect(pool->sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(pool->sock);
        pool->sock = -1;
        return false;
    }
    keep_sockalive(pool->sock);
    return true;
}

void stratum_disconnect(struct pool* pool)
{
    basalt::LockGuard lock(pool->stratum_lock);
    if (pool->sock == -1) return;
    shutdown(pool->sock, SHUT_RDWR);
    close(pool->sock);
    pool->sock = -1;
    pool->sockbuf.clear();
    applog(LOG_DEBUG, "pool %d disconnect", pool->pool_no);
}

bool socket_full(int fd, int seconds)
{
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

// Reads until the buffer holds a newline or the window has passed since the first read.
// Each read waits only for the rest of the window, so a peer that stops mid-line cannot
// hold the session (and the stratum lock) past it.
static bool fill_line_buffer(struct pool* pool, std::chrono::milliseconds window) REQUIRES(pool->stratum_lock)
{
    const auto start = std::chrono::steady_clock::now();
    static thread_local char chunk[kRecvChunk + 4];
    for (;;) {
        const auto left = window - std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start);
        if (left.count() <= 0) return true;
        pollfd pfd{pool->sock, POLLIN, 0};
        const int rc = poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc == 0) return true;
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        std::memset(chunk, 0, sizeof chunk);
        const ssize_t n = recv(pool->sock, chunk, kRecvChunk, 0);
        if (n == 0) {
            applog(LOG_DEBUG, "stratum_recv_line read 0 bytes");
            return false;
        }
        if (n < 0) {
            const int err = errno;
            applog(LOG_DEBUG, "stratum_recv_line recv failed err %zd %d\n", n, err);
            if (err == EAGAIN && socket_full(pool->sock, 1)) continue;
            applog(LOG_DEBUG, "stratum_recv_line recv failed detailed error %d\n", err);
            return false;
        }
        pool->sockbuf.append(chunk, static_cast<std::size_t>(n));
        if (std::memchr(chunk, '\n', static_cast<std::size_t>(n))) return true;
        if (pool->sockbuf.size() > kMaxLineBuffer) {
            applog(LOG_ERR, "pool %d, line of more than %zu bytes without a newline", pool->pool_no,
                   kMaxLineBuffer);
            return false;
        }
    }
}

std::optional<std::string> stratum_recv_line_within(struct pool* pool, std::chrono::milliseconds window)
{
    std::string line;
    {
        basalt::LockGuard lock(pool->stratum_lock);
        if (pool->sockbuf.find('\n') == std::string::npos && pool->sock != -1 &&
            !fill_line_buffer(pool, window)) {
            applog(LOG_ERR, "pool %d, stratum_recv_line failed", pool->pool_no);
            return std::nullopt;
        }
        const std::size_t begin = pool->sockbuf.find_first_not_of('\n');
        if (begin == std::string::npos) {
            pool->sockbuf.clear();
            applog(LOG_ERR, "stratum_recv_line failed to parse a newline-terminated string");
            return std::nullopt;
        }
        const std::size_t end = pool->sockbuf.find('\n', begin);
        line = pool->sockbuf.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        pool->sockbuf.erase(0, end == std::string::npos ? std::string::npos : end + 1);
    }
    if (opt_protocol) applog(LOG_NOTICE, "pool %d, < %s", pool->pool_no, line.c_str());
    return line;
}

std::optional<std::string> stratum_recv_line(struct pool* pool)
{
    return stratum_recv_line_within(pool, kRecvLineWindow);
}

bool send_line(int fd, std::string_view text)
{
    if (fd == -1) {
        applog(LOG_DEBUG, "socket invalid!");
        return false;
    }
    std::string out(text);
    out.push_back('\n');
    std::size_t sent = 0;
    while (sent < out.size()) {
        // A socket whose send buffer is full fails the send at once instead of blocking
        // the caller (the nonce submit thread) behind a stuck peer.
        pollfd pfd{fd, POLLOUT, 0};
        if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLOUT)) return false;
        const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN) return false;
            continue;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string protocol_log_text(const struct pool* pool, const char* text)
{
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

bool stratum_send_line(struct pool* pool, const char* text)
{
    if (opt_protocol) applog(LOG_NOTICE, "pool %d > %s", pool->pool_no, protocol_log_text(pool, text).c_str());
    basalt::LockGuard lock(pool->stratum_lock);
    return send_line(pool->sock, text ? text : "");
}

int stratum_sock(struct pool* pool)
{
    basalt::LockGuard lock(pool->stratum_lock);
    return pool->sock;
}

std::size_t stratum_buffered(struct pool* pool)
{
    basalt::LockGuard lock(pool->stratum_lock);
    return pool->sockbuf.size();
}
