// Test clients that speak to a running simulator the way the daemon does: raw register
// requests on fpga.sock (normal board layout) and text lines on control.sock.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fpga_wire.h"

namespace simtest {

// Word indexes of the normal board's register map.
constexpr uint32_t kVersion = 0, kTacho = 1, kPlug = 2, kI2c = 12, kReset = 13, kBaud = 15,
                   kHandshake = 32, kPwm = 33;
// UART channel 0.
constexpr uint32_t kTxSpace = 96, kTxReady = 100, kTxData = 101, kRxCount = 124, kRxRequest = 132,
                   kRxData = 133;

inline int connect_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Fpga {
public:
    explicit Fpga(const std::string& path) : fd_(connect_unix(path)) {}
    ~Fpga() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    uint32_t read(uint32_t index) { return request(basalt::fpga_wire::kOpRead, index, 0); }
    uint32_t test_ticket() { return request(basalt::fpga_wire::kOpTestTicket, 0, 0); }
    uint32_t known_answers() { return request(basalt::fpga_wire::kOpKnownAnswers, 0, 0); }
    void write(uint32_t index, uint32_t value) {
        request(basalt::fpga_wire::kOpWrite, index, value);
    }

    // One I2C transfer per byte, as the daemon's master driver does it.
    void i2c_send(int chain, const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) {
            while (!(read(kI2c) & 0x80000000u)) {
            }
            write(kI2c, 0x00A00000u | uint32_t(chain) << 16 | b);
        }
    }
    // The byte is valid once the master shows ready again.
    std::vector<uint8_t> i2c_receive(int chain, size_t n) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; ++i) {
            write(kI2c, 0x02A00000u | uint32_t(chain) << 16);
            uint32_t v = read(kI2c);
            for (int polls = 0; !(v & 0x80000000u) && polls < 100000; ++polls) v = read(kI2c);
            out.push_back(uint8_t(v));
        }
        return out;
    }

    bool uart_busy() { return read(kTxReady) & 0x80000000u; }
    // Waits (up to about a second) for the channel to finish sending; false if it never does.
    bool uart_wait_idle() {
        for (int i = 0; i < 20000; ++i) {
            if (!uart_busy()) return true;
            ::usleep(50);
        }
        return false;
    }
    // Channel 0: words of four bytes, first byte in bits 24-31, then start the send. Like
    // the daemon it waits for the channel to be idle first; unlike it, it also waits for
    // the bytes to have left, so that the chips have them when it returns.
    void uart_send(const std::vector<uint8_t>& bytes) {
        uart_wait_idle();
        uart_send_now(bytes);
        uart_wait_idle();
    }
    // The same without any waiting.
    void uart_send_now(const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t w = 0;
            for (size_t k = 0; k < 4 && i + k < bytes.size(); ++k)
                w |= uint32_t(bytes[i + k]) << (24 - 8 * k);
            write(kTxData, w);
        }
        write(kTxReady, uint32_t(bytes.size()) | 0x80000000u);
    }
    size_t uart_waiting() { return (read(kRxCount) >> 16) & 0x3FF; }
    std::vector<uint8_t> uart_receive() {
        const size_t n = uart_waiting();
        std::vector<uint8_t> out;
        if (!n) return out;
        write(kRxRequest, uint32_t(n) | 0x80000000u);
        for (size_t i = 0; i < n; i += 4) {
            const uint32_t w = read(kRxData);
            for (size_t k = 0; k < 4 && i + k < n; ++k) out.push_back(uint8_t(w >> (24 - 8 * k)));
        }
        return out;
    }

private:
    uint32_t request(uint32_t op, uint32_t index, uint32_t value) {
        basalt::fpga_wire::Request req{op, index, value};
        basalt::fpga_wire::Reply rep{0};
        if (::send(fd_, &req, sizeof req, MSG_NOSIGNAL) != sizeof req) return 0xDEADBEEF;
        if (::recv(fd_, &rep, sizeof rep, MSG_WAITALL) != sizeof rep) return 0xDEADBEEF;
        return rep.value;
    }
    int fd_;
};

class Control {
public:
    explicit Control(const std::string& path) : fd_(connect_unix(path)) {}
    ~Control() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send_raw(const std::string& bytes) {
        (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    std::string read_line() {
        std::string line;
        char c;
        while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') line += c;
        return line;
    }
    std::string ask(const std::string& line) {
        send_raw(line + "\n");
        return read_line();
    }

private:
    int fd_;
};

}  // namespace simtest
