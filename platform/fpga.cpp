#include "platform/fpga.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/diag.h"
#include "platform/fpga_wire.h"
#include "platform/platform.h"

namespace {

// An inclusive range of logical registers that lie on consecutive words.
struct Span {
    int first_logical;
    int last_logical;
    int first_word;  // 0: the whole span maps to word 0
};

constexpr Span kK6Spans[] = {
    {0, 0, 0},     {1, 4, 1},    {5, 15, 6},    {16, 16, 16},  {17, 23, 32},
    {24, 24, 0},   {25, 26, 48}, {27, 27, 60},  {28, 32, 62},  {33, 38, 68},
    {39, 41, 76},  {42, 42, 80}, {43, 66, 96},  {67, 71, 124}, {72, 73, 0},
    {74, 93, 132}, {94, 101, 0}, {102, 109, 0}, {110, 164, 0},
};
// Differs from the K6 table at register 16 and at 72-73 and 94-109, which have words of their own
// range here but word 0 there.
constexpr Span kK5Spans[] = {
    {0, 0, 0},     {1, 4, 1},      {5, 15, 6},      {16, 16, 32},  {17, 23, 32},
    {24, 24, 0},   {25, 26, 48},   {27, 27, 60},    {28, 32, 62},  {33, 38, 68},
    {39, 41, 76},  {42, 42, 80},   {43, 66, 96},    {67, 71, 124}, {72, 73, 129},
    {74, 93, 132}, {94, 101, 152}, {102, 109, 164}, {110, 164, 0},
};

// For the span {17, 23, 32}, register 20 maps to 32 + (20 - 17) = 35. Registers outside the spans
// would keep word 0. Evaluated for constexpr tables, so a span past the last register fails to
// compile.
template <size_t N>
constexpr std::array<int, kFpgaRegCount> build_map(const Span (&spans)[N]) {
    std::array<int, kFpgaRegCount> map{};
    for (const Span& s : spans)
        for (int r = s.first_logical; r <= s.last_logical; ++r)
            map[r] = s.first_word == 0 ? 0 : s.first_word + (r - s.first_logical);
    return map;
}

constexpr auto kK6 = build_map(kK6Spans);
constexpr auto kK5 = build_map(kK5Spans);

enum class Mode { Closed, Mapped, Socket };

// Set by fpga_init / fpga_uninit on the start-up thread; read by every register access.
std::atomic<Mode> g_mode{Mode::Closed};
std::atomic<volatile uint32_t*> g_window{nullptr};
int g_fd = -1;
std::string g_socket_path;
// Bumped on every open so that each thread's connection to an earlier simulator is
// dropped and made again.
std::atomic<uint64_t> g_generation{0};
// What the simulator behind the socket announced (0: none, or not a simulator).
std::atomic<uint32_t> g_test_ticket{0};
std::atomic<bool> g_known_answers{false};

const char* fpga_dev_path() {
    const char* env = std::getenv("BASALT_FPGA_DEV");
    return env && *env ? env : kFpgaDevPath;
}

// Returns a connected descriptor that the caller must close, or -1. A path that would leave no
// room for its terminating zero is refused rather than cut.
int connect_socket(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // A simulator that stops answering must not hang the daemon forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Owns one thread's descriptor and closes it when the thread ends. Being thread-local, it keeps
// the request and reply of one thread from mixing with another's without a lock.
struct Connection {
    int fd = -1;
    uint64_t generation = 0;
    ~Connection() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

thread_local Connection t_conn;

// A stream socket may move fewer bytes than asked, so this loops until the full length is done. An
// interrupted call is retried; a closed peer, a timeout or another error gives false. MSG_NOSIGNAL
// turns a write to a closed peer into an error instead of a SIGPIPE.
bool io_all(int fd, void* buf, size_t len, bool writing) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = writing ? ::send(fd, p, len, MSG_NOSIGNAL) : ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Sends one request and waits for its reply, for writes too. The connection is made here when the
// thread has none or when its generation is older than the current one.
int socket_request(uint32_t op, uint32_t index, uint32_t value, uint32_t* out) {
    uint64_t gen = g_generation.load(std::memory_order_acquire);
    if (t_conn.fd < 0 || t_conn.generation != gen) {
        t_conn.reset();
        t_conn.fd = connect_socket(g_socket_path);
        t_conn.generation = gen;
        if (t_conn.fd < 0) return -1;
    }
    basalt::fpga_wire::Request req{op, index, value};
    basalt::fpga_wire::Reply rep{0};
    if (!io_all(t_conn.fd, &req, sizeof req, true) || !io_all(t_conn.fd, &rep, sizeof rep, false)) {
        // After a failed exchange the stream may still deliver a late reply, which the next
        // request would take as its own. Closing it makes the next call connect afresh.
        t_conn.reset();
        return -1;
    }
    if (out) *out = rep.value;
    return 0;
}

// Asks the simulator for its test ticket; 0 when it has none or says something unusable.
uint32_t ask_test_ticket() {
    uint32_t t = 0;
    if (socket_request(basalt::fpga_wire::kOpTestTicket, 0, 0, &t) != 0 || t == 0) return 0;
    if (t < kTestTicketMin || t > kTestTicketMax) {
        PLAT_PRINT(
            "simulated board announces a test ticket of %u bits, outside %u to %u: "
            "refused, the checks keep %u bits\n",
            t, kTestTicketMin, kTestTicketMax, kTestTicketMax);
        return 0;
    }
    return t;
}

// Asks the simulator whether its chips send known answers only; false when it says no,
// nothing or something unusable.
bool ask_known_answers() {
    uint32_t v = 0;
    if (socket_request(basalt::fpga_wire::kOpKnownAnswers, 0, 0, &v) != 0) return false;
    if (v > 1) {
        PLAT_PRINT(
            "simulated board answers %u to the known-answers request, neither 0 nor 1: "
            "refused, its rate is taken as measured\n",
            v);
        return false;
    }
    return v == 1;
}

}  // namespace

bool fpga_known_answers_only() { return g_known_answers.load(std::memory_order_acquire); }

uint32_t fpga_test_ticket() { return g_test_ticket.load(std::memory_order_acquire); }

const std::array<int, kFpgaRegCount> k6_fpga_map = kK6;
const std::array<int, kFpgaRegCount> k5_fpga_map = kK5;

int fpga_word_index(int reg) {
    if (reg < 0 || reg >= kFpgaRegCount) return -1;
    return platform_is_k5 ? kK5[reg] : kK6[reg];
}

int fpga_read(int reg, uint32_t* value) {
    uint32_t v = 0;
    int rc = -1;
    int index = fpga_word_index(reg);
    if (index >= 0) {
        switch (g_mode.load(std::memory_order_acquire)) {
            case Mode::Mapped:
                v = g_window.load(std::memory_order_relaxed)[index];
                rc = 0;
                break;
            case Mode::Socket:
                rc =
                    socket_request(basalt::fpga_wire::kOpRead, static_cast<uint32_t>(index), 0, &v);
                if (rc != 0) v = 0;
                break;
            case Mode::Closed:
                break;
        }
    }
    // Reached on failure as well, so the caller's variable is set to 0 then; a null pointer just
    // discards the value.
    if (value) *value = v;
    return rc;
}

int fpga_write(int reg, uint32_t value) {
    int index = fpga_word_index(reg);
    if (index < 0) return -1;
    switch (g_mode.load(std::memory_order_acquire)) {
        case Mode::Mapped:
            g_window.load(std::memory_order_relaxed)[index] = value;
            return 0;
        case Mode::Socket:
            return socket_request(basalt::fpga_wire::kOpWrite, static_cast<uint32_t>(index), value,
                                  nullptr);
        case Mode::Closed:
            break;
    }
    return -1;
}

int fpga_init() {
    if (g_mode.load() != Mode::Closed) return 0;
    const char* path = fpga_dev_path();
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        int fd = connect_socket(path);
        if (fd < 0) {
            PLAT_PRINT("%s open failed. fd = %d\n", path, fd);
            return -1;
        }
        ::close(fd);
        g_socket_path = path;
        g_generation.fetch_add(1, std::memory_order_acq_rel);
        g_mode.store(Mode::Socket, std::memory_order_release);
    } else {
        int fd = ::open(path, O_RDWR | O_SYNC | O_CLOEXEC);
        if (fd < 0) {
            PLAT_PRINT("%s open failed. fd = %d\n", path, fd);
            return -1;
        }
        void* addr = ::mmap(nullptr, basalt::fpga_wire::kWindowBytes, PROT_READ | PROT_WRITE,
                            MAP_SHARED, fd, 0);
        if (addr == MAP_FAILED) {
            PLAT_PRINT("mmap axi_fpga_addr failed. axi_fpga_addr = %p\n", addr);
            ::close(fd);
            return -2;
        }
        g_fd = fd;
        g_window.store(static_cast<volatile uint32_t*>(addr), std::memory_order_relaxed);
        g_mode.store(Mode::Mapped, std::memory_order_release);
    }

    fpga_write(FPGA_REG_HANDSHAKE, 0x80008000u);
    for (int tries = 1;; ++tries) {
        std::this_thread::sleep_for(kHandshakePoll);
        uint32_t v = 0;
        fpga_read(FPGA_REG_HANDSHAKE, &v);
        if (!(v & 0x80000000u)) break;
        if (tries == kHandshakeTries) {
            PLAT_PRINT("fpga handshake failed: still busy after %d ms, the FPGA does not answer\n",
                       kHandshakeTries * static_cast<int>(kHandshakePoll.count()));
            fpga_uninit();
            return -3;
        }
    }
    if (g_mode.load(std::memory_order_acquire) == Mode::Socket) {
        g_test_ticket.store(ask_test_ticket(), std::memory_order_release);
        g_known_answers.store(ask_known_answers(), std::memory_order_release);
    }
    return 0;
}

void fpga_uninit() {
    Mode mode = g_mode.exchange(Mode::Closed, std::memory_order_acq_rel);
    g_test_ticket.store(0, std::memory_order_release);
    g_known_answers.store(false, std::memory_order_release);
    if (mode == Mode::Mapped) {
        void* addr = const_cast<uint32_t*>(g_window.exchange(nullptr));
        if (::munmap(addr, basalt::fpga_wire::kWindowBytes) != 0) PLAT_PRINT("munmap failed!");
        ::close(g_fd);
        g_fd = -1;
    } else if (mode == Mode::Socket) {
        t_conn.reset();
        g_generation.fetch_add(1, std::memory_order_acq_rel);
    }
}
