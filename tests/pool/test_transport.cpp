/*
 * Checks the plain TCP line transport of a pool against a peer on the loopback interface within
 * the test process. Tests usually connect first and accept afterwards, which works because the
 * kernel completes a connection while it waits in the listen queue. Where one side would block, it
 * runs in a thread of its own, and elapsed time is compared with the window that was asked for.
 * Failures are judged by the return value, by the socket number going to -1 and by the captured
 * log, so the wording of those messages is part of what is tested.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <thread>

#include "pool/stratum.h"
#include "tests/pool/peer.h"
#include "tests/pool/pool_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, which does not jump when the system time is set, and cuts off fractions
// of a millisecond.
long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class Transport : public testing::Test {
protected:
    void SetUp() override {
        reset_pools();
        pool_ = make_pool(peer_.url());
        // A global switch: set here so that a test does not depend on what an earlier one left
        // behind.
        opt_protocol = false;
    }
    void TearDown() override { reset_pools(); }
    // Replaces the malloc'ed URL the pool owns, then connects; the caller disconnects afterwards.
    bool connect_to(const std::string& url) {
        free(pool_->stratum_url);
        pool_->stratum_url = strdup(url.c_str());
        return stratum_connect(pool_);
    }
    Peer peer_;
    struct pool* pool_ = nullptr;
};

TEST_F(Transport, UrlForms) {
    const std::string port = std::to_string(peer_.port());
    char hex_port[16];
    // The same port in hexadecimal, e.g. 3333 as 0xd05, to show that the URL's port accepts the
    // number forms of parse_number().
    std::snprintf(hex_port, sizeof hex_port, "0x%x", peer_.port());
    // logged is a part of the expected message; when empty, the log is not checked. The port
    // raised by 65536 shows wrapping: with 40000 the URL says 105536, which cut to 16 bits is
    // 40000 again and would reach the peer.
    struct Case {
        std::string url;
        bool connects;
        std::string logged;
    } cases[] = {
        {"stratum+tcp://127.0.0.1", false, "stratum_connect, prase url err!"},
        {"stratum+tcp://127.0.0.1:", false, "prase url err!"},
        {"stratum+tcp://:" + port, false, "prase url err!"},
        {"http://127.0.0.1:" + port, false, "prase url err!"},
        {"stratum+tcp://" + std::string(300, 'a') + ":" + port, false, "prase url err!"},
        {"STRATUM+TCP://127.0.0.1:" + port, true, ""},
        {"stratum+tcp://localhost:" + port, true, ""},
        {std::string("stratum+tcp://127.0.0.1:") + hex_port, true, ""},
        {"stratum+tcp://127.0.0.1:" + port + "/path", true, "is not a number"},
        // Ports outside 1-65535 are refused, not wrapped onto another port.
        {"stratum+tcp://127.0.0.1:" + std::to_string(peer_.port() + 65536), false,
         "pool port " + std::to_string(peer_.port() + 65536) + " is outside 1-65535"},
        {"stratum+tcp://127.0.0.1:0", false, "pool port 0 is outside 1-65535"},
        {"stratum+tcp://127.0.0.1:-" + port, false, "is outside 1-65535"},
        {"stratum+tcp://[127.0.0.1]:" + port, true, ""},
        {"stratum+tcp://[::1:" + port, false, "prase url err!"},
        {"stratum+tcp://[]:" + port, false, "prase url err!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture log;
        EXPECT_EQ(connect_to(c.url), c.connects);
        if (!c.logged.empty()) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
        if (c.connects) {
            // Takes the connection out of the listen queue, so that the next case accepts its own
            // and not this one.
            EXPECT_TRUE(peer_.accept_client());
            EXPECT_NE(stratum_sock(pool_), -1);
        } else {
            EXPECT_EQ(stratum_sock(pool_), -1);
        }
        // Also runs after a failed connect, so each case begins without a socket.
        stratum_disconnect(pool_);
    }
}

TEST_F(Transport, RefusedConnectionLeavesSocketClosed) {
    peer_.stop_listening();
    EXPECT_FALSE(stratum_connect(pool_));
    EXPECT_EQ(stratum_sock(pool_), -1);
}

// The base follows the prefix: 0x1000 is 4096 and 010 is octal 8. With text after the digits the
// value read so far is kept and a message logged; a number too large becomes LONG_MAX.
TEST_F(Transport, ParseNumber) {
    struct Case {
        const char* text;
        long value;
        const char* logged;
    } cases[] = {
        {"3333", 3333, nullptr},    {"0x1000", 4096, nullptr},
        {"010", 8, nullptr},        {"3333/x", 3333, "is not a number"},
        {"", 0, "is not a number"}, {"99999999999999999999999", LONG_MAX, "is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        // A start value that no case expects, so a call that leaves v untouched is noticed, even
        // for the empty text, which must give 0.
        long v = -1;
        parse_number(c.text, &v);
        EXPECT_EQ(v, c.value);
        if (c.logged)
            EXPECT_NE(log.text().find(c.logged), std::string::npos);
        else
            EXPECT_EQ(log.text(), "");
    }
}

TEST_F(Transport, LinesAreSplitAndBufferedBytesServedWithoutReading) {
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    // The empty lines must be skipped: the second call returns "second", not an empty string.
    peer_.send("first\n\n\nsecond\npartial");
    peer_.drop();  // the second line must come from the buffer, not the closed socket
    EXPECT_EQ(stratum_recv_line(pool_), "first");
    EXPECT_EQ(stratum_recv_line(pool_), "second");
    LogCapture log;
    // Bytes without a newline are not passed on as a line when the connection ends.
    EXPECT_EQ(stratum_recv_line(pool_), std::nullopt);  // closed mid-line
    EXPECT_NE(log.text().find("stratum_recv_line failed"), std::string::npos);
}

TEST_F(Transport, LineNotEndedWithinTheWindowFromItsFirstByteIsAFailure) {
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    {
        LogCapture log;
        peer_.send("{\"id\":3");
        EXPECT_EQ(stratum_recv_line_within(pool_, std::chrono::milliseconds(200)), std::nullopt);
        EXPECT_NE(log.text().find("pool 0, no end of line within 200 ms of its first byte"),
                  std::string::npos);
    }
    // A byte now and then keeps no line alive: the window counts from the line's first byte,
    // also when that came in the same read as the line before.
    stratum_disconnect(pool_);
    // The new connection starts with an empty buffer, so the half line from the first part cannot
    // run into the next text.
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    peer_.send("first\n{");
    std::atomic<bool> done{false};
    // A byte every 50 ms would keep a limit on each single read from ever running out; only a
    // limit on the whole line can end this.
    std::thread drip([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            peer_.send("x");
        }
    });
    // The "{" arrives together with this line, so the window of the second line is already running
    // when the first is returned.
    EXPECT_EQ(stratum_recv_line_within(pool_, std::chrono::milliseconds(500)), "first");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    LogCapture log;
    const auto start = Clock::now();
    EXPECT_EQ(stratum_recv_line_within(pool_, std::chrono::milliseconds(500)), std::nullopt);
    // After the 300 ms sleep about 200 ms of the 500 are left. A window started anew by this call
    // would take the full 500 and break the bound of 350.
    EXPECT_LT(ms_since(start), 350);
    done = true;
    drip.join();
}

// With no byte received there is no line to time, so the message differs from that for a line left
// unfinished.
TEST_F(Transport, SilentPeerGivesNoLineInsteadOfBlocking) {
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    LogCapture log;
    EXPECT_EQ(stratum_recv_line_within(pool_, std::chrono::milliseconds(100)), std::nullopt);
    EXPECT_NE(log.text().find("failed to parse a newline-terminated string"), std::string::npos);
}

TEST_F(Transport, MegabyteLinesAreReadAndEndlessOnesCutOff) {
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    const std::string big(1 << 20, 'x');
    // A megabyte may not fit into the socket buffers, so the peer's send can need the pool to read
    // at the same time and gets its own thread.
    std::thread writer([&] { peer_.send(big + "\nnext\n"); });
    EXPECT_EQ(stratum_recv_line(pool_), big);
    writer.join();
    EXPECT_EQ(stratum_recv_line(pool_), "next");

    // One MiB more than the buffer limit, so the limit is passed whatever its value.
    const std::string endless(kMaxLineBuffer + (1 << 20), 'y');
    std::thread flood([&] { peer_.send(endless); });
    LogCapture log;
    EXPECT_EQ(stratum_recv_line(pool_), std::nullopt);
    EXPECT_NE(log.text().find("without a newline"), std::string::npos);
    // Both ends are closed before the join, because the flood thread may still be stuck in a send
    // that nobody reads.
    stratum_disconnect(pool_);
    peer_.drop();
    flood.join();
}

TEST_F(Transport, SendToAFullPeerFailsInsteadOfWaiting) {
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    // The peer never reads, so the socket buffers fill up. The loop offers at most 2000 times 64
    // KiB, 125 MiB, and stops at the first refused send.
    const std::string chunk(64 * 1024, 'z');
    bool failed = false;
    for (int i = 0; i < 2000 && !failed; ++i) failed = !stratum_send_line(pool_, chunk.c_str());
    EXPECT_TRUE(failed);
}

TEST_F(Transport, SendAppendsNewlineAndClosedSocketsFail) {
    // Without a connection a send fails, and a socket number of -1 counts as having nothing to
    // read.
    EXPECT_FALSE(stratum_send_line(pool_, "x"));
    EXPECT_FALSE(socket_full(-1, 0));
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    EXPECT_TRUE(stratum_send_line(pool_, "{\"id\":1}"));
    // The peer could not read a complete line if the newline had not been added.
    EXPECT_EQ(peer_.read_line(), "{\"id\":1}");
    stratum_disconnect(pool_);
    EXPECT_EQ(stratum_sock(pool_), -1);
    EXPECT_EQ(stratum_buffered(pool_), 0u);
}

TEST_F(Transport, ProtocolLogShowsLinesButNotThePassword) {
    // The password is a malloc'ed string owned by the pool, so it is freed before it is replaced.
    free(pool_->rpc_pass);
    pool_->rpc_pass = strdup("s3cret");
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    opt_protocol = true;
    LogCapture log;
    stratum_send_line(pool_, "{\"params\":[\"worker\",\"s3cret\"]}");
    peer_.send("hello\n");
    stratum_recv_line(pool_);
    opt_protocol = false;
    const std::string text = log.text();
    EXPECT_NE(text.find("pool 0 > {\"params\":[\"worker\",\"***\"]}"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("pool 0, < hello"), std::string::npos);
    // Masking applies to the log text alone; the line on the wire must keep the real password.
    EXPECT_EQ(peer_.read_line(), "{\"params\":[\"worker\",\"s3cret\"]}");
    free(pool_->rpc_pass);
    pool_->rpc_pass = strdup("pa\"ss");  // as it stands escaped in a JSON line
    // In JSON the quote inside the password is written with a backslash, so a search for the plain
    // password would miss it and it would appear in the log.
    EXPECT_EQ(protocol_log_text(pool_, "[\"worker\",\"pa\\\"ss\"]"), "[\"worker\",\"***\"]");
}

TEST_F(Transport, LineCutHalfWayDropsTheConnectionInsteadOfGluingTheNextLine) {
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    // Small buffers on both sides, so that a line of 4 MiB cannot fit and its sending stops part
    // way.
    const int small = 4096;
    setsockopt(peer_.client(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int fd = stratum_sock(pool_);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // 200000 microseconds, 0.2 s.
    const timeval bound{0, 200000};  // ends a send that would wait for the peer
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);

    const std::string big(4u << 20, 'b');
    LogCapture log;
    EXPECT_FALSE(stratum_send_line(pool_, big.c_str()));
    // Once part of a line is out, the connection cannot be used again: the peer would read the
    // next line as the rest of the broken one.
    EXPECT_EQ(stratum_sock(pool_), -1);
    EXPECT_NE(log.text().find("pool 0, line cut after "), std::string::npos) << log.text();
    EXPECT_FALSE(stratum_send_line(pool_, "{\"id\":4}"));

    // The peer sees the fragment and then the end of the connection, never another line.
    std::string got;
    char chunk[65536];
    // Reads until the connection ends. The wait of 3 s turns a connection left open into a failure
    // instead of a hang.
    for (;;) {
        pollfd pfd{peer_.client(), POLLIN, 0};
        ASSERT_GT(poll(&pfd, 1, 3000), 0) << "connection left open after a cut line";
        const ssize_t n = recv(peer_.client(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    // The peer got more than nothing and less than 4194304 bytes, all of them 'b', so the later
    // {"id":4} never reached it.
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), big.size());
    EXPECT_EQ(got.find_first_not_of('b'), std::string::npos);
}

TEST_F(Transport, SendCompletesWhileAReceiveWaitsForTheRestOfALine) {
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    peer_.send("{\"id\":3");  // half a line, then nothing
    auto reading = std::async(std::launch::async, [&] {
        return stratum_recv_line_within(pool_, std::chrono::seconds(3));
    });
    // Gives the reader time to take in the half line and start waiting for the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    EXPECT_TRUE(stratum_send_line(pool_, "{\"id\":4}"));
    // {"id":3 is 7 bytes, held in the buffer while the reader waits.
    EXPECT_EQ(stratum_buffered(pool_), 7u);
    // The reader may wait for 3 s; a send that needed the same lock for that long would go far
    // beyond 500 ms.
    EXPECT_LT(ms_since(start), 500);
    EXPECT_EQ(peer_.read_line(), "{\"id\":4}");
    // Completes the line, which shows that the send in between did not disturb the buffered half.
    peer_.send("}\n");
    EXPECT_EQ(reading.get(), "{\"id\":3}");
}

TEST_F(Transport, ConnectToAHostThatNeverAnswersEndsWithinItsWindowWithoutTheLock) {
    // A listener whose accept queue is full drops further handshakes: a connect to it hangs.
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    // The port was left at 0 for the system to choose, so the real one is read back here.
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // Non-blocking, so that a filler whose handshake is dropped does not hold up the test. Their
    // results do not matter; they are there to fill the queue.
    for (int i = 0; i < 4; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    free(pool_->stratum_url);
    pool_->stratum_url =
        strdup(("stratum+tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str());

    LogCapture log;
    const auto start = Clock::now();
    // The connect runs in its own thread, so that the pool can be used from here while it is still
    // waiting.
    auto connecting = std::async(std::launch::async, [&] {
        return stratum_connect_within(pool_, std::chrono::milliseconds(1500));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto probe = Clock::now();
    // About 1300 ms of the connect are left at this point. If it held the lock meanwhile, these
    // two calls would wait for it and break the bound of 300 ms. They must find no socket, as the
    // connection is not made yet.
    EXPECT_FALSE(stratum_send_line(pool_, "x"));
    EXPECT_EQ(stratum_sock(pool_), -1);
    EXPECT_LT(ms_since(probe), 300);
    EXPECT_FALSE(connecting.get());
    // The lower bound shows that the connect really waited and was not refused at once; 100 ms are
    // allowed for inexact timing.
    EXPECT_GE(ms_since(start), 1400);
    EXPECT_LT(ms_since(start), 5000);
    EXPECT_EQ(stratum_sock(pool_), -1);
    EXPECT_NE(log.text().find("connect timed out after 1500 ms"), std::string::npos) << log.text();
    for (int c : fillers) close(c);
    close(lfd);
}

// Pool addresses in brackets are IPv6 addresses: the colons inside belong to the address.
TEST_F(Transport, Ipv6PoolAddressesConnect) {
    const int lfd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // A machine without IPv6 skips the test instead of failing it.
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 4) != 0) {
        close(lfd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin6_port));
    // The brackets separate the address from the port and are not part of the host that comes
    // back.
    const std::optional<HostPort> where = split_host_port(("[::1]:" + port).c_str());
    ASSERT_TRUE(where);
    EXPECT_EQ(where->host, "::1");
    EXPECT_EQ(where->port, ntohs(addr.sin6_port));
    LogCapture log;
    // No accept is needed: the connection completes in the listen queue of lfd. A successful
    // connect must also log nothing.
    EXPECT_TRUE(connect_to("stratum+tcp://[::1]:" + port));
    EXPECT_EQ(log.text(), "");
    EXPECT_NE(stratum_sock(pool_), -1);
    stratum_disconnect(pool_);
    close(lfd);
}

}  // namespace
