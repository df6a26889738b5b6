// A tiny TCP peer on 127.0.0.1 that stands in for a pool in the transport, session and
// front-end tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

// Serves one client at a time. It listens from construction on, so a client may connect before
// accept_client() is called, but send() and read_line() need an accepted client.
class Peer {
public:
    Peer() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The port stays 0, which lets the kernel pick a free one; getsockname() below finds out
        // which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listen_fd_, 8);
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Peer() {
        drop();
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "stratum+tcp://127.0.0.1:" + std::to_string(port_); }

    // Accepts the next client; false when none came within the time.
    bool accept_client(int timeout_ms = 3000) {
        pollfd pfd{listen_fd_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) return false;
        // The old client is dropped only once a new one is waiting, so a timeout leaves it
        // connected.
        drop();
        client_ = accept(listen_fd_, nullptr, nullptr);
        buf_.clear();
        return client_ >= 0;
    }
    void send(std::string_view text) const {
        std::size_t off = 0;
        while (off < text.size()) {
            // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and end
            // the test process.
            const ssize_t n = ::send(client_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    // The next line the client sent (without newline); empty after the timeout.
    std::string read_line(int timeout_ms = 3000) {
        for (;;) {
            const std::size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                // Later lines stay buffered: after "a\nb\n" arrives, this call returns "a" and the
                // next "b" without polling.
                buf_.erase(0, nl + 1);
                return line;
            }
            pollfd pfd{client_, POLLIN, 0};
            // The timeout restarts with each chunk, so a line arriving in pieces can take longer
            // in total.
            if (poll(&pfd, 1, timeout_ms) <= 0) return {};
            char chunk[4096];
            const ssize_t n = recv(client_, chunk, sizeof chunk, 0);
            // A closed connection also gives an empty string, just like a timeout or a blank line.
            if (n <= 0) return {};
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // True when the client sent nothing within the time.
    bool silent(int timeout_ms) {
        if (!buf_.empty()) return false;
        pollfd pfd{client_, POLLIN, 0};
        // A client that hung up makes the socket readable, so it does not count as silent.
        return poll(&pfd, 1, timeout_ms) == 0;
    }
    void drop() {
        if (client_ >= 0) {
            shutdown(client_, SHUT_RDWR);
            close(client_);
        }
        client_ = -1;
    }
    void stop_listening() {
        // An accepted client stays connected, and port_ is kept so that url() still names the
        // port, now refusing connections.
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
    }
    int client() const { return client_; }

private:
    int listen_fd_ = -1;
    int client_ = -1;
    int port_ = 0;
    std::string buf_;
};
