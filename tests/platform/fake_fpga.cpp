/*
 * Simulates the FPGA's register window behind a Unix socket, so that platform code can run without
 * a board. An acceptor thread gives each connection its own worker, which answers one request at a
 * time. Register accesses go through on_read and on_write, which model the receive queues and the
 * I2C link to the PICs and treat other words as plain storage. The test prepares state and
 * inspects the log from its own thread, so mu_ guards everything shared. The two handlers and the
 * PIC responder run with mu_ already held.
 */
#include "tests/platform/fake_fpga.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/fpga_wire.h"

namespace basalt::test {

namespace {

// Moves exactly len bytes, looping because a stream socket may transfer fewer per call. A closed
// peer ends it with false, and MSG_NOSIGNAL turns a send to such a peer into an error instead of a
// SIGPIPE that would kill the test.
bool io_all(int fd, void* buf, size_t len, bool writing) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = writing ? ::send(fd, p, len, MSG_NOSIGNAL) : ::recv(fd, p, len, 0);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Appends the 16-bit sum of all bytes, high byte first: 05 34 01 adds up to 0x3A and gains 00 3A.
std::vector<uint8_t> with_sum(std::vector<uint8_t> r) {
    unsigned s = 0;
    for (uint8_t b : r) s += b;
    r.push_back(static_cast<uint8_t>(s >> 8));
    r.push_back(static_cast<uint8_t>(s));
    return r;
}

}  // namespace

FakeFpga::FakeFpga(const std::string& dir)
    : path_(dir + "/fpga.sock"), regs_(fpga_wire::kWindowWords, 0) {
    for (int w = 96; w <= 99; ++w) regs_[w] = 0xFFFFFFFFu;  // every transmit buffer empty
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    // bind refuses a path that exists, hence the unlink before it. Listening starts before the
    // constructor returns, so a client can connect at once.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0)
        std::abort();
    acceptor_ = std::thread([this] {
        for (;;) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard<std::mutex> lock(mu_);
            // A connection accepted during destruction is either in conns_ before the destructor
            // walks it, or is dropped here. Otherwise its worker would wait in recv and the join
            // would hang.
            if (stopping_) {
                ::close(fd);
                return;
            }
            conns_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

// Shutting the sockets down wakes the threads blocked in recv and accept; descriptors are closed
// only after the joins, so no worker can touch a number that has been reused.
FakeFpga::~FakeFpga() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The acceptor is joined first because it alone appends to workers_, which the next loop walks
    // without the lock.
    acceptor_.join();
    for (auto& t : workers_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
}

// Every request gets a reply, writes included, since the client waits for one per request. An
// index outside the window reads 0 and is not logged. The lock covers only the handling, never the
// socket calls, so an idle client does not block the others.
void FakeFpga::serve(int fd) {
    fpga_wire::Request req{};
    while (io_all(fd, &req, sizeof req, false)) {
        fpga_wire::Reply rep{0};
        if (req.op == fpga_wire::kOpTestTicket) {
            std::lock_guard<std::mutex> lock(mu_);
            ++ticket_requests_;
            rep.value = test_ticket_;
        } else if (req.op == fpga_wire::kOpKnownAnswers) {
            std::lock_guard<std::mutex> lock(mu_);
            ++known_answers_requests_;
            rep.value = known_answers_;
        } else if (req.index < fpga_wire::kWindowWords) {
            std::lock_guard<std::mutex> lock(mu_);
            if (req.op == fpga_wire::kOpRead) {
                // Logged after the handler, so the log holds the value the client really receives,
                // hook included.
                rep.value = on_read(req.index);
                log_.push_back({false, req.index, rep.value});
            } else {
                log_.push_back({true, req.index, req.value});
                on_write(req.index, req.value);
            }
        }
        if (!io_all(fd, &rep, sizeof rep, true)) return;
    }
}

void FakeFpga::set_test_ticket(uint32_t bits) {
    std::lock_guard<std::mutex> lock(mu_);
    test_ticket_ = bits;
}

int FakeFpga::test_ticket_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return ticket_requests_;
}

void FakeFpga::set_known_answers(uint32_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    known_answers_ = value;
}

int FakeFpga::known_answers_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return known_answers_requests_;
}

uint32_t FakeFpga::on_read(uint32_t index) {
    // The hook goes first: when it supplies a value, no queued byte is consumed.
    if (read_hook_)
        if (auto v = read_hook_(index)) return *v;
    // Bit 31 means ready and the low byte is the one latched by the last I2C read command; a link
    // that is not ready reads 0.
    if (index == word::kI2c) return i2c_ready_ ? (0x80000000u | i2c_latch_) : 0;
    if (index == word::kHandshake) return regs_[index] & 0x7FFFFFFFu;  // ready at once
    for (int ch = 0; ch < 10; ++ch) {
        if (index == word::rx_data(ch)) {
            uint32_t w = 0;
            for (int b = 0; b < 4; ++b) {
                uint8_t byte = 0;
                // Bytes leave the queue only as far as the last request allows; the rest of the
                // word is filled with zeros.
                if (rx_pending_[ch] > 0 && !rx_[ch].empty()) {
                    byte = rx_[ch].front();
                    rx_[ch].pop_front();
                    --rx_pending_[ch];
                }
                // The first byte lands on top: 11 22 33 with three requested reads 0x11223300.
                w |= static_cast<uint32_t>(byte) << (24 - 8 * b);
            }
            return w;
        }
        // Two channels share a word, the even one in the high half: 5 bytes on channel 2 and 3 on
        // channel 3 read 0x00050003. Testing even channels only also keeps ch + 1 within the ten.
        if (index == word::rx_count(ch) && ch % 2 == 0) {
            uint32_t even = static_cast<uint32_t>(rx_[ch].size()) & 0x3FF;
            uint32_t odd = static_cast<uint32_t>(rx_[ch + 1].size()) & 0x3FF;
            return even << 16 | odd;
        }
    }
    return regs_[index];
}

// Words with a modelled effect return early and never reach regs_, so look for them with
// writes_to, not get.
void FakeFpga::on_write(uint32_t index, uint32_t value) {
    for (int ch = 0; ch < 10; ++ch) {
        if (index == word::rx_request(ch)) {
            // Replaces whatever was left of an earlier request instead of adding to it.
            rx_pending_[ch] = static_cast<int>(value & 0x3FF);
            return;
        }
        if (index == word::ready(ch)) return;  // a transmission ends at once
    }
    if (index == word::kI2c) {
        // Bits 20-23 become the high nibble and bits 16-18 the bits 1-3 of the address, so
        // 0x00430000 selects slave 0x46.
        int slave = static_cast<int>(((value >> 20) & 0xF) << 4 | ((value >> 16) & 7) << 1);
        // Bit 25 marks a read: it takes one reply byte into the latch, for the next read of this
        // word to return. With no reply left the latch is 0xFF.
        if (value & (1u << 25)) {
            auto& out = i2c_out_[slave];
            i2c_latch_ = out.empty() ? 0xFF : out.front();
            if (!out.empty()) out.pop_front();
            return;
        }
        auto& in = i2c_in_[slave];
        uint8_t byte = static_cast<uint8_t>(value);
        if (in.empty() && byte != 0x55) return;  // padding between frames
        in.push_back(byte);
        // The third byte counts itself and everything after it, checksum included, so a length of
        // 4 completes a frame of 6 bytes.
        if (in.size() >= 3 && in.size() == static_cast<size_t>(in[2]) + 2u) {
            frames_.push_back(in);
            std::vector<uint8_t> reply = pic_ ? pic_(slave, in) : builtin_pic(slave, in);
            // A new reply discards the unread bytes of the one before.
            i2c_out_[slave].assign(reply.begin(), reply.end());
            in.clear();
        }
        return;
    }
    regs_[index] = value;
}

// Plays a PIC that accepts a frame only if its last two bytes, high first, equal the sum from the
// length byte on: length 04 and command 16 need 00 1A. A mismatch is answered with status 0.
std::vector<uint8_t> FakeFpga::builtin_pic(int slave, const std::vector<uint8_t>& f) {
    uint8_t cmd = f[3];
    unsigned sum = 0;
    for (size_t i = 2; i + 2 < f.size(); ++i) sum += f[i];
    // These two commands leave their first data byte out of the sum.
    if (cmd == 0x33 || cmd == 0x34) sum -= f[4];
    if ((sum & 0xFFFF) != static_cast<unsigned>(f[f.size() - 2] << 8 | f[f.size() - 1]))
        return {cmd, 0x00};
    const uint8_t* d = f.data() + 4;
    switch (cmd) {
        case 0x15:
            dc_dc_[slave] = d[0] != 0;
            return {0x15, 0x01};
        case 0x16:
            return {0x06, 0x16, 0x01, 0x00, 0x00, 0x00};
        case 0x18:
            return {0x05, 0x18, 0xE8, 0x01, 0x05};
        case 0x25:
            return {0x06, 0x25, 0x02, 0xBC, 0x00, 0xE9};
        case 0x32:
            // An even selector sets domain d[0] / 2 and the odd one after it reads it back, low
            // byte first: 02 21 34 03 stores 820 mV for domain 1, and selector 3 returns it.
            if (d[0] % 2 == 0 && d[1] == 0x21) mv_[slave][d[0] / 2] = d[2] | d[3] << 8;
            if (d[0] % 2 == 1) {
                int mv = mv_[slave][d[0] / 2];
                return {0x05, 0x32, 0x01, static_cast<uint8_t>(mv), static_cast<uint8_t>(mv >> 8)};
            }
            return {0x05, 0x32, 0x01, 0x00, 0x00};
        case 0x34: {
            // Test data at address 0: frequency 700, voltage 820, rate 99.0.
            const uint8_t flash[6] = {0xBC, 0x02, 0x34, 0x03, 99, 0};
            int n = d[1];
            // The length covers itself, command, status, n data bytes and the two sum bytes, hence
            // n + 5.
            std::vector<uint8_t> r = {static_cast<uint8_t>(n + 5), 0x34, 0x01};
            // Addresses past the six stored bytes read 0xFF.
            for (int i = 0; i < n; ++i) r.push_back(d[0] + i < 6 ? flash[d[0] + i] : 0xFF);
            return with_sum(r);
        }
        default:
            return {cmd, 0x01};
    }
}

// Bypasses on_write and the log, so it has no side effects.
void FakeFpga::set(uint32_t index, uint32_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    regs_[index] = value;
}

uint32_t FakeFpga::get(uint32_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    return regs_[index];
}

// The hook is called with mu_ held and must not call this object's public methods, which would
// deadlock.
void FakeFpga::set_read_hook(ReadHook hook) {
    std::lock_guard<std::mutex> lock(mu_);
    read_hook_ = std::move(hook);
}

void FakeFpga::set_pic(PicResponder responder) {
    std::lock_guard<std::mutex> lock(mu_);
    pic_ = std::move(responder);
}

void FakeFpga::set_i2c_ready(bool ready) {
    std::lock_guard<std::mutex> lock(mu_);
    i2c_ready_ = ready;
}

// The count word shows these bytes at once, but they can be read only after a receive request.
void FakeFpga::queue_rx(int ch, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    rx_[ch].insert(rx_[ch].end(), bytes.begin(), bytes.end());
}

std::vector<Access> FakeFpga::log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

// Registers, queues and the two request counters keep their state.
void FakeFpga::clear_log() {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
    frames_.clear();
}

std::vector<uint32_t> FakeFpga::writes_to(uint32_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<uint32_t> out;
    for (const Access& a : log_)
        if (a.write && a.index == index) out.push_back(a.value);
    return out;
}

int FakeFpga::reads_of(uint32_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const Access& a : log_)
        if (!a.write && a.index == index) ++n;
    return n;
}

std::vector<std::vector<uint8_t>> FakeFpga::pic_frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
}

bool FakeFpga::dc_dc_on(int slave) {
    std::lock_guard<std::mutex> lock(mu_);
    return dc_dc_[slave];
}

int FakeFpga::domain_mv(int slave, int domain) {
    std::lock_guard<std::mutex> lock(mu_);
    return mv_[slave][domain];
}

// Each chain uses its own index for all its fields. The stream is flushed and closed on return,
// before the caller can open the path.
std::string write_hal_conf(const std::string& dir, int chains) {
    std::string path = dir + "/hal_conf.json";
    std::ofstream f(path);
    f << "{\"chain\":[";
    for (int i = 0; i < chains; ++i)
        f << (i ? "," : "") << "{\"id\":" << i << ",\"uart\":" << i << ",\"plug\":" << i
          << ",\"reset\":" << i << "}";
    f << "],\"fan\":[{\"id\":0,\"name\":0,\"max\":6000},{\"id\":1,\"name\":1,\"max\":6000}],"
      << "\"red\":941,\"green\":942,\"reset\":943,\"ipreport\":944}";
    return path;
}

TempDir::TempDir() {
    // mkdtemp fills in the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/basalt-plat-XXXXXX";
    path = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace basalt::test
