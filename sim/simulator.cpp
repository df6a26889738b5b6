/*
 * Turns a set of options into a running simulated board. Starting checks the options, loads the
 * known answers, writes the directory tree a daemon is pointed at, opens two Unix sockets and then
 * builds the board and its server. A request goes from a socket to the connection's own thread,
 * from there into the board, and the answer returns the same way; direct calls on the simulator
 * reach the same board without a socket. The server's threads share the stop flag and the board,
 * and a mutex guards the connection list. Stopping ends the server but keeps the board readable.
 */
#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <thread>

#include "platform/fpga_wire.h"
#include "sim/board.h"
#include "sim/chain.h"

#ifndef BASALT_SIM_VECTORS_DIR
#define BASALT_SIM_VECTORS_DIR ""
#endif

namespace basalt::sim {
namespace {

// Makes one level only, so the parent has to come first. An existing path counts as success, which
// lets a second run reuse its directory.
bool make_dir(const std::string& path) {
    return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

// A value inside single quotes for a POSIX shell, whatever characters the path holds.
std::string shell_quote(const std::string& s) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A value as systemd's EnvironmentFile= reads it: plain, or in double quotes with the
// characters that are special there escaped.
std::string unit_env_quote(const std::string& s) {
    // An empty value also has no special character, so it comes back as it is. A path such as
    // /tmp/a b holds a space and takes the quoted branch below.
    if (s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                            "/._-+:,@%") == std::string::npos)
        return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Returns a listening descriptor the caller owns, or -1. A socket file left by an earlier run is
// unlinked first, because bind refuses a path that already exists.
int listen_unix(const std::string& path) {
    sockaddr_un addr{};
    // The comparison is >= to leave room for the terminating zero: with Linux's 108-byte sun_path
    // the longest path is 107 characters.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "basalt-sim: socket path too long: %s\n", path.c_str());
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        // The message is built before the close, which may overwrite errno.
        std::fprintf(stderr, "basalt-sim: cannot listen on %s: %s\n", path.c_str(),
                     std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// A stream socket may deliver a request in pieces, so this loops until all n bytes are in. End of
// stream counts as failure even after some bytes have arrived.
bool read_exact(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r, n -= size_t(r);
    }
    return true;
}

bool write_all(int fd, const void* buf, size_t n) {
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n) {
        // MSG_NOSIGNAL makes a peer that has gone away an error return; otherwise SIGPIPE would by
        // default end the whole process.
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r, n -= size_t(r);
    }
    return true;
}

std::string hal_conf(const SimOptions& o) {
    std::string s = "{\n  \"chain\": [";
    for (int i = 0; i < o.chains; ++i) {
        // The comma goes before every entry but the first, since JSON allows no trailing one. With
        // no chains or no fans the list simply closes empty.
        s += (i ? ",\n" : "\n");
        s += "    {\"id\": " + std::to_string(i) + ", \"uart\": " + std::to_string(i) +
             ", \"plug\": " + std::to_string(i) + ", \"reset\": " + std::to_string(i) + "}";
    }
    s += "\n  ],\n  \"fan\": [";
    for (int i = 0; i < o.fan_count; ++i) {
        s += (i ? ",\n" : "\n");
        s += "    {\"id\": " + std::to_string(i) + ", \"name\": " + std::to_string(i) +
             ", \"max\": " + std::to_string(o.fan_max_rpm) + "}";
    }
    s += "\n  ],\n";
    s += "  \"red\": " + std::to_string(Simulator::kLedRed) + ",\n";
    s += "  \"green\": " + std::to_string(Simulator::kLedGreen) + ",\n";
    s += "  \"reset\": " + std::to_string(Simulator::kKeyReset) + ",\n";
    s += "  \"ipreport\": " + std::to_string(Simulator::kKeyIpReport) + "\n}\n";
    return s;
}

}  // namespace

// Sockets and threads: one accepting thread, one thread per connection, and the thread
// that watches the front-panel lines.
class Simulator::Server {
public:
    // Takes over both listening descriptors and closes them in the destructor. The board is only
    // referenced, so it must outlive the server.
    Server(Board& board, int fpga_fd, int control_fd)
        : board_(board), fpga_fd_(fpga_fd), control_fd_(control_fd) {
        // Without the pipe the server still works: accept_loop then polls the two sockets alone
        // and sees the stop flag at its 200 ms time-out.
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        acceptor_ = std::thread([this] { accept_loop(); });
        panel_ = std::thread([this] { panel_loop(); });
    }

    // The order matters: the flag is set before the wake-up byte, and the accepting thread is
    // joined before the connections are shut down, so that no new one can slip in afterwards.
    ~Server() {
        stopping_ = true;
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        acceptor_.join();
        panel_.join();
        {
            LockGuard lock(conn_mu_);
            // Shutting down wakes a thread blocked in recv. The descriptor is closed only after
            // the join, so its number cannot be reused while that thread still holds it.
            for (Conn& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
        }
        // The connection threads end once their sockets are shut down.
        std::list<Conn> conns;
        {
            LockGuard lock(conn_mu_);
            conns.swap(conns_);
        }
        for (Conn& c : conns) {
            c.thread.join();
            ::close(c.fd);
        }
        ::close(fpga_fd_);
        ::close(control_fd_);
        if (wake_[0] >= 0) ::close(wake_[0]), ::close(wake_[1]);
    }

private:
    struct Conn {
        int fd;
        std::thread thread;
        // Shared with the thread, which sets it as its last step. The thread holds its own
        // reference, so it may finish even before its entry is in the list.
        std::shared_ptr<std::atomic<bool>> done;
    };

    void accept_loop() {
        while (!stopping_) {
            pollfd p[3] = {{fpga_fd_, POLLIN, 0}, {control_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, wake_[0] >= 0 ? 3 : 2, 200) <= 0) continue;
            // Only the two listening sockets are looked at; the pipe's entry merely ends the wait
            // so that the loop condition is checked again.
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                const int fd = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                // Finished connections are collected here, on the next accept, or else in the
                // destructor. reap() takes conn_mu_ itself, so it has to run before the lock
                // below.
                reap();
                auto done = std::make_shared<std::atomic<bool>>(false);
                const bool fpga = i == 0;
                LockGuard lock(conn_mu_);
                conns_.push_back(Conn{fd, std::thread([this, fd, fpga, done] {
                                          fpga ? serve_fpga(fd) : serve_control(fd);
                                          *done = true;
                                      }),
                                      done});
            }
        }
    }

    // Entries are spliced out under the lock and joined outside it. The it++ moves the iterator on
    // before its node changes lists.
    void reap() {
        std::list<Conn> finished;
        {
            LockGuard lock(conn_mu_);
            for (auto it = conns_.begin(); it != conns_.end();) {
                if (*it->done)
                    finished.splice(finished.end(), conns_, it++);
                else
                    ++it;
            }
        }
        for (Conn& c : finished) {
            c.thread.join();
            ::close(c.fd);
        }
    }

    // Strictly one reply per request, in order. Writes are answered too, so a client that has the
    // reply knows the board has taken the write; an unknown op gets 0.
    void serve_fpga(int fd) {
        fpga_wire::Request req;
        while (!stopping_ && read_exact(fd, &req, sizeof req)) {
            fpga_wire::Reply rep{0};
            if (req.op == fpga_wire::kOpRead)
                rep.value = board_.read(req.index);
            else if (req.op == fpga_wire::kOpWrite)
                board_.write(req.index, req.value);
            else if (req.op == fpga_wire::kOpTestTicket)
                rep.value = board_.test_ticket();
            else if (req.op == fpga_wire::kOpKnownAnswers)
                rep.value = board_.known_answers_only();
            if (!write_all(fd, &rep, sizeof rep)) break;
        }
    }

    void serve_control(int fd) {
        std::string line;
        bool overlong = false;
        char buf[512];
        while (!stopping_) {
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            for (ssize_t i = 0; i < r; ++i) {
                if (buf[i] != '\n') {
                    // A line is capped at 1024 characters, a carriage return included. The 1025th
                    // sets the flag, the rest is dropped up to the newline, and the whole line
                    // gets one error answer instead of running cut short.
                    if (line.size() < 1024)
                        line += buf[i];
                    else
                        overlong = true;
                    continue;
                }
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const std::string answer = overlong ? "error: line too long" : board_.control(line);
                line.clear();
                overlong = false;
                if (!write_all(fd, (answer + "\n").data(), answer.size() + 1)) return;
            }
        }
    }

    // The panel lines are regular files, so they are sampled about every 20 ms. Stopping waits for
    // at most about one such sleep.
    void panel_loop() {
        while (!stopping_) {
            board_.sample_panel();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Board& board_;
    const int fpga_fd_, control_fd_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    Mutex conn_mu_;
    std::list<Conn> conns_ GUARDED_BY(conn_mu_);
    std::thread acceptor_;
    std::thread panel_;
};

// Defined here, where Board and Server are complete types; the header only declares them, and
// unique_ptr needs the full type to delete its object.
Simulator::Simulator() = default;

Simulator::~Simulator() { stop(); }

// All these paths derive from options_.dir, so they mean something only once start() has stored
// the options.
std::string Simulator::fpga_socket_path() const { return options_.dir + "/fpga.sock"; }
std::string Simulator::control_socket_path() const { return options_.dir + "/control.sock"; }
std::string Simulator::gpio_root() const { return options_.dir + "/gpio"; }
std::string Simulator::config_dir() const { return options_.dir + "/config"; }
std::string Simulator::env_path() const { return options_.dir + "/env"; }
std::string Simulator::unit_env_path() const { return options_.dir + "/environment"; }
std::string Simulator::lcd_path() const { return options_.dir + "/lcd"; }

bool Simulator::running() const { return server_ != nullptr; }

// Stops a running board first, so a start that then fails leaves the simulator stopped, even if it
// was serving before.
bool Simulator::start(const SimOptions& o) {
    stop();
    auto fail = [](const char* why) {
        std::fprintf(stderr, "basalt-sim: %s\n", why);
        return false;
    };
    if (o.dir.empty()) return fail("--dir is required");
    if (!find_chip_type(o.algo)) return fail("unknown --algo (beam, grin29, vbk, ckb, ae)");
    if (o.chains < 0 || o.chains > 4) return fail("--chains must be 0 to 4");
    if (o.chips_per_chain < 0 || o.chips_per_chain > 256) return fail("--chips must be 1 to 256");
    if (o.fan_count < 0 || o.fan_count > 6) return fail("--fans must be 0 to 6");
    if (o.fan_max_rpm < 0 || o.fan_max_rpm > 30600) return fail("--fan-max must be 0 to 30600");
    if (!normalise_power_on_rate(o.power_on_baud))
        return fail("--baud must be a rate the host can set");
    // Written as !(x >= 0) rather than x < 0 so that NaN, for which every comparison is false, is
    // refused as well.
    if (o.result_delay_ms < 0 || !(o.bad_result_rate >= 0) || !(o.beam_solution_rate >= 0))
        return fail("delays and rates must not be negative");
    if (!(o.thermal_tau_s > 0)) return fail("--thermal-tau must be positive");
    if (!(o.hash_scale >= 0) || o.test_ticket < 0 || o.test_ticket > 32)
        return fail("--hash-scale must not be negative and --test-ticket must be 0 to 32");
    if (!(o.watchdog_s >= 0) || o.watchdog_s > double(kMaxWatchdogS))
        return fail("--watchdog must be 0 to 3600 seconds");
    // Stored before any file is written, because the path helpers used below read options_.
    options_ = o;

    Goldens goldens;
    std::string err;
    bool loaded = o.vectors_only ||
                  goldens.load_dir(o.vectors_dir.empty() ? BASALT_SIM_VECTORS_DIR : o.vectors_dir,
                                   o.algo, err);
    // The first file that fails ends the loop, so err still holds that file's message.
    for (size_t i = 0; loaded && i < o.vector_files.size(); ++i)
        loaded = goldens.load_file(o.vector_files[i], err);
    if (!loaded) return fail(err.c_str());

    if (!make_dir(o.dir) || !make_dir(gpio_root()) || !make_dir(config_dir()))
        return fail("cannot create directories");
    bool ok = write_file(gpio_root() + "/export", "") && write_file(gpio_root() + "/unexport", "");
    // Every line starts as an input reading 0, the fan power lines included. After a failure ok
    // skips the remaining writes, and one message covers them all.
    for (int line : {kLedRed, kLedGreen, kKeyReset, kKeyIpReport, kFanPower0, kFanPower1}) {
        const std::string d = gpio_root() + "/gpio" + std::to_string(line);
        ok = ok && make_dir(d) && write_file(d + "/value", "0\n") &&
             write_file(d + "/direction", "in\n");
    }
    ok = ok && write_file(config_dir() + "/hal_conf.json", hal_conf(o)) &&
         write_file(lcd_path(), "") && write_file(o.dir + "/pic16f1704_app.txt", "");
    // The same settings twice: export lines for a shell, KEY=value lines for a service.
    const std::pair<const char*, std::string> settings[] = {
        {"BASALT_FPGA_DEV", fpga_socket_path()}, {"BASALT_GPIO_ROOT", gpio_root()},
        {"BASALT_LCD_DEV", lcd_path()},          {"BASALT_PIC_APP", o.dir + "/pic16f1704_app.txt"},
        {"HAL_CONFIG_PATH", config_dir()},
    };
    std::string shell, unit;
    for (const auto& [name, value] : settings) {
        shell += std::string("export ") + name + "=" + shell_quote(value) + "\n";
        unit += std::string(name) + "=" + unit_env_quote(value) + "\n";
    }
    // Both files are written before the sockets exist, so their presence does not show that the
    // board accepts connections yet.
    ok = ok && write_file(unit_env_path(), unit) && write_file(env_path(), shell);
    if (!ok) return fail("cannot write the files of the simulated board");

    const int fpga_fd = listen_unix(fpga_socket_path());
    if (fpga_fd < 0) return false;
    const int control_fd = listen_unix(control_socket_path());
    if (control_fd < 0) {
        ::close(fpga_fd);
        ::unlink(fpga_socket_path().c_str());
        // The first socket has to be closed and unlinked here, since no Server exists yet to own
        // it.
        return false;
    }
    // The board comes first because the server's threads use it as soon as they start. Clients
    // that connected after listen() wait in the kernel's queue until then.
    board_ = std::make_unique<Board>(options_, std::move(goldens), gpio_root());
    server_ = std::make_unique<Server>(*board_, fpga_fd, control_fd);
    return true;
}

// Only the server goes; board_ stays until the next start() replaces it, so state() and control()
// still answer after a stop. A second call finds no server and returns.
void Simulator::stop() {
    if (!server_) return;
    server_.reset();
    ::unlink(fpga_socket_path().c_str());
    ::unlink(control_socket_path().c_str());
}

// An explicit ticket wins over the chain count. With ckb and none given, 2 chains announce 10 and
// 3 chains announce 8; an unknown algo gives 0.
int announced_test_ticket(const SimOptions& o) {
    const ChipType* type = find_chip_type(o.algo);
    if (o.known_answers || !type || !type->search) return 0;
    if (o.test_ticket > 0) return o.test_ticket;
    return o.chains <= kFewChains ? kTestTicketFew : kTestTicketMany;
}

// The known_answers option counts only for a type that searches; for any other type its own
// known_answers_only flag decides.
bool announced_known_answers(const SimOptions& o) {
    const ChipType* type = find_chip_type(o.algo);
    return type && (type->known_answers_only || (o.known_answers && type->search));
}

std::string Simulator::control(const std::string& line) {
    return board_ ? board_->control(line) : std::string("error: simulator not started");
}

BoardState Simulator::state() { return board_ ? board_->state() : BoardState{}; }

// No lock is taken here, though connection threads may be in the board at the same moment, so any
// locking has to be the board's own.
uint32_t Simulator::fpga_read(uint32_t index) { return board_ ? board_->read(index) : 0; }

void Simulator::fpga_write(uint32_t index, uint32_t value) {
    if (board_) board_->write(index, value);
}

}  // namespace basalt::sim
