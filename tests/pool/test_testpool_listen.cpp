// Where the test pool listens: an IPv4 or IPv6 address, and the reason when it cannot.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/process.h"

namespace {

using namespace std::chrono_literals;

// The port the pool says it listens on after the address, 0 when it says nothing in time.
int listening_port(const Process& p, const std::string& shown) {
    const std::regex line("listening on " +
                          std::regex_replace(shown, std::regex(R"([\[\].])"), R"(\$&)") +
                          R"(:(\d+)\n)");
    for (int i = 0; i < 200; ++i) {
        std::smatch m;
        const std::string out = p.out();
        if (std::regex_search(out, m, line)) return std::stoi(m[1]);
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

bool connects(int family, const std::string& address, int port) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// Whether this machine has an IPv6 loopback to listen on.
bool has_ipv6_loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(TestPoolListen, ServesOnAnIpv4OrIpv6Address) {
    struct Case {
        const char* bind;   // --bind
        const char* shown;  // in the listening line
        int family;
        const char* address;  // to connect to
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", "[::1]", AF_INET6, "::1"},
        {"[::1]", "[::1]", AF_INET6, "::1"},
    };
    const bool ipv6 = has_ipv6_loopback();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind);
        if (c.family == AF_INET6 && !ipv6) continue;
        Process p = Process::start({BASALT_POOL_BIN, "--port", "0", "--bind", c.bind, "--quiet"});
        const int port = listening_port(p, c.shown);
        ASSERT_NE(port, 0) << p.out() << p.err();
        EXPECT_TRUE(connects(c.family, c.address, port));
        EXPECT_EQ(p.err(), "");
    }
    if (!ipv6) GTEST_SKIP() << "no IPv6 loopback here: only IPv4 was tried";
}

// A text that is no address, and an address whose port is taken: the reason, not the
// text of an error number left over from before.
TEST(TestPoolListen, SaysWhyItCannotListen) {
    std::string err;
    EXPECT_EQ(run({BASALT_POOL_BIN, "--port", "0", "--bind", "pool.example"}, nullptr, &err, 10),
              1);
    EXPECT_EQ(err, "basalt-pool: cannot listen on pool.example:0: not an IPv4 or IPv6 address\n");

    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    EXPECT_EQ(run({BASALT_POOL_BIN, "--port", port, "--bind", "127.0.0.1"}, nullptr, &err, 10), 1);
    EXPECT_EQ(err,
              "basalt-pool: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
    close(taken);
}

}  // namespace
