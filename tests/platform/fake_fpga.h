// A small stand-in for the board behind the FPGA socket: a register file, UART channels
// that record what is sent and replay scripted replies, and an I2C master in front of a
// scripted voltage controller per slave address. Indices are physical words (k6 map).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace basalt::test {

// Physical words of the registers the tests look at.
namespace word {
constexpr uint32_t kControl = 0, kFan = 1, kPlug = 2, kI2c = 12, kReset = 13, kBaud = 15,
                   kHandshake = 32, kPwm = 33;
constexpr uint32_t space(int ch) { return 96 + ch / 4; }
constexpr uint32_t ready(int ch) { return 100 + 2 * ch; }
constexpr uint32_t tx_data(int ch) { return 101 + 2 * ch; }
constexpr uint32_t rx_count(int ch) { return 124 + ch / 2; }
constexpr uint32_t rx_request(int ch) { return 132 + 2 * ch; }
constexpr uint32_t rx_data(int ch) { return 133 + 2 * ch; }
}  // namespace word

struct Access {
    bool write;
    uint32_t index;
    uint32_t value;
};

class FakeFpga {
public:
    using PicResponder =
        std::function<std::vector<uint8_t>(int slave, const std::vector<uint8_t>& frame)>;
    using ReadHook = std::function<std::optional<uint32_t>(uint32_t index)>;

    // Creates dir/fpga.sock and serves it until destroyed.
    explicit FakeFpga(const std::string& dir);
    ~FakeFpga();

    std::string socket_path() const { return path_; }

    void set(uint32_t index, uint32_t value);
    uint32_t get(uint32_t index);
    void set_read_hook(ReadHook hook);
    void set_pic(PicResponder responder);
    void set_i2c_ready(bool ready);
    void queue_rx(int ch, const std::vector<uint8_t>& bytes);
    // What the board answers the test-ticket request (0, as a board without one), and how
    // often it was asked.
    void set_test_ticket(uint32_t bits);
    int test_ticket_requests();
    // The same for the known-answers request (0: the chips do not send known answers only).
    void set_known_answers(uint32_t value);
    int known_answers_requests();

    std::vector<Access> log();  // every access since the last clear
    void clear_log();
    std::vector<uint32_t> writes_to(uint32_t index);
    int reads_of(uint32_t index);
    std::vector<std::vector<uint8_t>> pic_frames();  // requests seen by the controllers

    // What the built-in controller of a slave holds (see builtin_pic).
    bool dc_dc_on(int slave);
    int domain_mv(int slave, int domain);

private:
    uint32_t on_read(uint32_t index);
    void on_write(uint32_t index, uint32_t value);
    void serve(int fd);
    // A controller that checks the frame's sum, acknowledges every command, keeps the
    // regulator voltages and answers heartbeat, frequency, voltage code and flash reads.
    std::vector<uint8_t> builtin_pic(int slave, const std::vector<uint8_t>& frame);

    std::string path_;
    int listen_fd_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::vector<int> conns_;

    std::mutex mu_;
    bool stopping_ = false;
    std::vector<uint32_t> regs_;
    std::vector<Access> log_;
    ReadHook read_hook_;
    uint32_t test_ticket_ = 0;
    int ticket_requests_ = 0;
    uint32_t known_answers_ = 0;
    int known_answers_requests_ = 0;
    PicResponder pic_;
    bool i2c_ready_ = true;
    std::map<int, std::vector<uint8_t>> i2c_in_;
    std::map<int, std::deque<uint8_t>> i2c_out_;
    uint32_t i2c_latch_ = 0;
    std::vector<std::vector<uint8_t>> frames_;
    std::map<int, std::deque<uint8_t>> rx_;
    std::map<int, int> rx_pending_;
    std::map<int, bool> dc_dc_;
    std::map<int, std::map<int, int>> mv_;
};

// Writes a board description with chains 0..chains-1 on their own UART channels, two
// fans of 6000 rpm, and panel lines 941..944.
std::string write_hal_conf(const std::string& dir, int chains);

// A temporary directory removed with its contents at destruction.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
};

}  // namespace basalt::test
