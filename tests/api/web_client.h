// A small HTTP client for the web listener's tests: one request per connection on the
// loopback address, the reply read until the listener closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace web_client {

// A socket connected to the port on 127.0.0.1, or -1.
inline int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Reads until the peer closes or the time is up; *closed tells which.
inline std::string read_all(int fd, std::chrono::milliseconds within, bool* closed = nullptr) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + within;
    if (closed) *closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[8192];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Sends the request text and returns the whole reply ("" when nobody listens).
inline std::string request_reply(int port, const std::string& request,
                                 std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply = read_all(fd, within);
    close(fd);
    return reply;
}

inline std::string status_line(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

inline std::string body_of(const std::string& reply) {
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The body of GET path, or "" when the reply is not 200.
inline std::string get(int port, const std::string& path) {
    const std::string reply =
        request_reply(port, "GET " + path + " HTTP/1.1\r\nHost: board\r\n\r\n");
    return status_line(reply) == "HTTP/1.1 200 OK" ? body_of(reply) : "";
}

}  // namespace web_client
