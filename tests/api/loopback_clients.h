// Clients of the API and the status port on loopback: from any 127.0.0.x address (the whole
// of 127/8 is local), idle ones held open in numbers, and what the server did to one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace loopback {

// Connects to 127.0.0.1:port from the source address `from` (any when null); -1 on failure.
inline int connect_from(const char* from, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (from) {
        sockaddr_in src = {};
        src.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What a reply read until the server closes ends with when the server reset the
// connection instead (client libraries fail on that, whatever came before).
constexpr const char* kReset = "<reset>";

// A refused request: the connection ends without a byte (a reset too is no reply).
inline bool no_reply(const std::string& reply) { return reply.empty() || reply == kReset; }

inline void send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until the server closes, and closes.
inline std::string read_to_end(int fd) {
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    if (n < 0) reply += kReset;
    close(fd);
    return reply;
}

// Sends all of the text, then reads until the server closes.
inline std::string exchange_on(int fd, const std::string& text) {
    send_all(fd, text);
    return read_to_end(fd);
}

inline std::string exchange_from(const char* from, int port, const std::string& text) {
    const int fd = connect_from(from, port);
    return fd < 0 ? std::string("<no connection>") : exchange_on(fd, text);
}

// Whether the server ended the connection (end of stream or a reset) within the time.
inline bool closed_by_server(int fd, int within_ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, within_ms) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// The source address of client i when `per_address` clients share one, from 127.0.0.2 on.
inline std::string spread_address(int i, int per_address) {
    const int n = 2 + i / per_address;
    return "127.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
}

// Clients that connect and send nothing, `per_address` from each source address; closed
// when the set ends.
class IdleClients {
public:
    IdleClients(int port, int count, int per_address) {
        for (int i = 0; i < count; ++i) {
            const int fd = connect_from(spread_address(i, per_address).c_str(), port);
            if (fd >= 0) fds_.push_back(fd);
        }
    }
    ~IdleClients() {
        for (const int fd : fds_) close(fd);
    }
    IdleClients(const IdleClients&) = delete;
    IdleClients& operator=(const IdleClients&) = delete;
    const std::vector<int>& fds() const { return fds_; }

private:
    std::vector<int> fds_;
};

}  // namespace loopback
