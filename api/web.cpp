#include "api/web.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/board_state.h"
#include "api/metrics.h"
#include "api/status_json.h"
#include "base/log.h"
#include "base/option_values.h"

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr int kMaxPort = 65535;
constexpr int kListenBacklog = 16;
// After the reply the peer gets this long to close its side, so that request bytes still
// unread never turn the close into a reset that would destroy the reply.
constexpr std::chrono::milliseconds kLingerTime{1000};

using Clock = std::chrono::steady_clock;

// Each header ends in CR LF because render() puts this text straight before the blank line that
// closes the headers. The policy allows the page inline script and style, data: images and
// requests to its own origin, such as /status.json, but no outside files.
const char kPageHeaders[] =
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
    "style-src 'unsafe-inline'; connect-src 'self'; img-src data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'\r\n"
    "Referrer-Policy: no-referrer\r\n";

struct Reply {
    int code;
    const char* reason;
    const char* content_type;
    std::string body;
    const char* extra_headers = "";
};

// Content-Length gives the full body size even when with_body is false, as a HEAD reply describes
// what GET would send. extra_headers is appended outside the 512-byte buffer, where snprintf would
// cut a longer head short.
std::string render(const Reply& r, bool with_body) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 %d %s\r\n"
                  "Content-Type: %s\r\n"
                  "Content-Length: %zu\r\n"
                  "Cache-Control: no-store\r\n"
                  "X-Content-Type-Options: nosniff\r\n"
                  "Connection: close\r\n",
                  r.code, r.reason, r.content_type, r.body.size());
    std::string out = head;
    out += r.extra_headers;
    out += "\r\n";
    if (with_body) out += r.body;
    return out;
}

Reply error_reply(int code, const char* reason, const char* extra = "") {
    return {code, reason, "text/plain; charset=utf-8", std::string(reason) + "\n", extra};
}

// The end of the request line and headers: a blank line, in CR LF or bare LF form.
size_t header_end(std::string_view text) {
    const size_t crlf = text.find("\r\n\r\n");
    const size_t lf = text.find("\n\n");
    // npos is the largest size_t, so min() picks the form that was found, and gives npos if
    // neither was. For "GET / HTTP/1.1" with CR LF endings the blank line is found at 14 and the
    // result is 18.
    return std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                    lf == std::string_view::npos ? lf : lf + 2);
}

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One client: its request as it arrives, then the reply as it leaves, then the linger.
struct Connection {
    enum class Phase { reading, writing, lingering } phase = Phase::reading;
    // Closed by run(), as the struct has no destructor for it; -1 marks an entry to be removed.
    int fd = -1;
    std::string in;
    std::string out;
    size_t sent = 0;
    // Set on accept and on each change of phase, not by traffic, so a client that sends its
    // request byte by byte gets no extra time.
    Clock::time_point deadline;
};

}  // namespace

// "9100" and ":9100" give the loopback address, "[::1]:9100" gives the host ::1, and a bare "::1"
// is refused because the text before its last colon still holds a colon. out is written only on
// success.
bool parse_listen_address(const char* text, ListenAddress* out) {
    if (!text || !*text) return false;
    std::string_view s(text);
    std::string host;
    std::string_view port_text;
    if (s.front() == '[') {
        const size_t close = s.find(']');
        if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        host = std::string(s.substr(1, close - 1));
        port_text = s.substr(close + 2);
    } else if (const size_t colon = s.rfind(':'); colon != std::string_view::npos) {
        host = std::string(s.substr(0, colon));
        // An unbracketed IPv6 address cannot be told from its port.
        if (host.find(':') != std::string::npos) return false;
        port_text = s.substr(colon + 1);
    } else {
        port_text = s;
    }
    // Five digits reach at most 99999, so the sum below cannot overflow an int before the range
    // check.
    if (port_text.empty() || port_text.size() > 5) return false;
    int port = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    if (port > kMaxPort) return false;
    out->host = host.empty() ? kLoopback : host;
    out->port = port;
    return true;
}

std::string web_request_too_large() {
    return render(error_reply(431, "Request Header Fields Too Large"), true);
}

std::string web_response(std::string_view request, const SnapshotSource& source) {
    const size_t eol = request.find('\n');
    std::string_view line = request.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // METHOD SP TARGET SP HTTP/1.x
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return render(error_reply(400, "Bad Request"), true);
    const std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (version.substr(0, 7) != "HTTP/1." || target.empty() || target.front() != '/')
        return render(error_reply(400, "Bad Request"), true);

    const bool head = method == "HEAD";
    if (method != "GET" && !head)
        return render(error_reply(405, "Method Not Allowed", "Allow: GET, HEAD\r\n"), true);

    target = target.substr(0, target.find('?'));
    if (target == "/" || target == "/index.html")
        return render({200, "OK", "text/html; charset=utf-8", kWebStatusPage, kPageHeaders}, !head);
    if (target == "/metrics") {
        const BoardSnapshot board = source();
        return render({200, "OK", "text/plain; version=0.0.4; charset=utf-8",
                       format_metrics(board, board_state(board))},
                      !head);
    }
    if (target == "/status.json") {
        const BoardSnapshot board = source();
        return render(
            {200, "OK", "application/json", format_status_json(board, board_state(board))}, !head);
    }
    return render(error_reply(404, "Not Found"), !head);
}

WebServer::WebServer(SnapshotSource source, WebLimits limits)
    : source_(std::move(source)), limits_(limits) {}

WebServer::~WebServer() { stop(); }

// Tries the resolved addresses in turn and keeps the first that can be bound and listened on; err
// holds the last failure for the log. A running server must be stopped before it is started again,
// since assigning to a joinable std::thread terminates the process.
bool WebServer::start(const ListenAddress& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    const int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        applog(LOG_ERR, "web listener: cannot resolve %s: %s", address.host.c_str(),
               gai_strerror(rc));
        return false;
    }
    int err = 0;
    for (addrinfo* ai = found; ai && listen_fd_ < 0; ai = ai->ai_next) {
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The listening socket is non-blocking because a client can vanish between poll() and
        // accept4(), and a blocking accept would then stall every connection.
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0 ||
            !set_nonblocking(fd)) {
            err = errno;
            close(fd);
            continue;
        }
        listen_fd_ = fd;
    }
    freeaddrinfo(found);
    if (listen_fd_ < 0) {
        applog(LOG_ERR, "web listener: cannot listen on %s port %d: %s", address.host.c_str(),
               address.port, std::strerror(err));
        return false;
    }
    // With port 0 the kernel picks the port, so the real number has to be asked for.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        applog(LOG_ERR, "web listener: cannot create its wake-up pipe");
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // Started last, as run() uses the socket and the pipe from its first pass.
    thread_ = std::thread([this] { run(); });
    applog(LOG_NOTICE, "web status listening on %s port %d (/metrics, /, /status.json)",
           address.host.c_str(), port_);
    return true;
}

// A second call, such as the destructor's, finds no thread to join and the descriptors at -1. The
// snapshot source must not call this, as the listener thread would then join itself. Descriptors
// are closed only after the join, so that run() never polls a number the system has reused.
void WebServer::stop() {
    if (thread_.joinable()) {
        const char byte = 0;
        const ssize_t n = write(wake_[1], &byte, 1);
        (void)n;
        thread_.join();
    }
    for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void WebServer::run() {
    prctl(PR_SET_NAME, "web_0");
    std::vector<Connection> conns;
    std::vector<pollfd> fds;
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Connections past their time are closed; a reply cut short is lost, no more.
        std::erase_if(conns, [&](Connection& c) {
            if (now < c.deadline) return false;
            close(c.fd);
            return true;
        });

        // fds[0] is the pipe, fds[1] the listening socket, and fds[i + 2] belongs to conns[i]. To
        // keep this pairing, conns must not change size until the loop over the connections is
        // done.
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        const bool room = static_cast<int>(conns.size()) < limits_.max_connections;
        // poll() ignores a negative descriptor, so new clients wait in the backlog while all
        // places are taken.
        fds.push_back({room ? listen_fd_ : -1, POLLIN, 0});
        Clock::time_point next = now + std::chrono::seconds(60);
        for (const Connection& c : conns) {
            const short events = c.phase == Connection::Phase::writing ? POLLOUT : POLLIN;
            fds.push_back({c.fd, events, 0});
            next = std::min(next, c.deadline);
        }
        // The cast cuts off fractions, so 1 is added: 2.7 ms becomes 3, not 2. Without it the loop
        // would spin on zero waits just before a deadline.
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        if (poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) {
            applog(LOG_ERR, "web listener: poll failed: %s", std::strerror(errno));
            break;
        }
        if (fds[0].revents) break;  // stop() asked

        for (size_t i = 0; i < conns.size(); ++i) {
            Connection& c = conns[i];
            const short rev = fds[i + 2].revents;
            if (!rev) continue;
            bool done = false;
            if (c.phase == Connection::Phase::reading) {
                char buf[4096];
                // The extra byte lets a request over the limit be noticed: with 8192 allowed and
                // 8000 held, up to 193 are read. The result is never 0, since a connection over
                // the limit has already left this phase; a zero-length recv() would look like a
                // closed peer.
                const size_t room_left = limits_.max_request_bytes + 1 - c.in.size();
                const ssize_t n = recv(c.fd, buf, std::min(sizeof buf, room_left), 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    done = true;
                } else if (n > 0) {
                    c.in.append(buf, static_cast<size_t>(n));
                    const size_t end = header_end(c.in);
                    if (end != std::string::npos && end <= limits_.max_request_bytes) {
                        // Bytes after the blank line are ignored. The snapshot is taken on this
                        // thread, so a slow source holds up every connection.
                        c.out = web_response(std::string_view(c.in).substr(0, end), source_);
                    } else if (c.in.size() > limits_.max_request_bytes) {
                        c.out = web_request_too_large();
                    }
                    if (!c.out.empty()) {
                        c.phase = Connection::Phase::writing;
                        c.deadline = Clock::now() + limits_.send_time;
                    }
                }
            } else if (c.phase == Connection::Phase::writing) {
                // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, whose
                // default action ends the process. A partial send advances sent, and the rest goes
                // out on a later pass.
                const ssize_t n =
                    send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    done = true;
                } else if (n > 0 && (c.sent += static_cast<size_t>(n)) == c.out.size()) {
                    // Ends only the sending direction: the peer sees the end of the reply while
                    // this side can still read.
                    shutdown(c.fd, SHUT_WR);
                    c.phase = Connection::Phase::lingering;
                    // Lingering never outlasts the send limit: a reply finished 9.5 s into 10 s
                    // lingers for 0.5 s.
                    c.deadline = std::min(c.deadline, Clock::now() + kLingerTime);
                    c.out.clear();
                    c.in.clear();
                }
            } else {
                char buf[4096];
                const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (done) {
                close(c.fd);
                // Only marked here, because removing the entry inside the loop would shift the
                // later ones against fds.
                c.fd = -1;
            }
        }
        std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });

        // One client per pass is enough, as poll() reports the socket again while others are
        // waiting.
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                Connection c;
                c.fd = fd;
                c.deadline = Clock::now() + limits_.request_time;
                conns.push_back(std::move(c));
            }
        }
    }
    for (Connection& c : conns) close(c.fd);
}

// A server whose start() failed is destroyed on return, with no thread to join.
// take_board_snapshot runs on the listener's thread, beside the rest of the program.
std::unique_ptr<WebServer> start_web_listener() {
    if (!opt_web_listen) return nullptr;
    ListenAddress address;
    if (!parse_listen_address(opt_web_listen, &address)) {
        applog(LOG_ERR, "web listener: bad address '%s'", opt_web_listen);
        return nullptr;
    }
    auto server = std::make_unique<WebServer>(take_board_snapshot);
    if (!server->start(address)) return nullptr;
    return server;
}
