// The web listener: its replies to each kind of request, and its limits on a loopback
// port (request size, time to send the request, connections at once).
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/web.h"
#include "web_client.h"

using namespace std::chrono_literals;
using namespace web_client;

namespace {

BoardSnapshot small_board() {
    BoardSnapshot b;
    b.algo = "ckb";
    b.rate_unit = "H";
    ChainSnapshot c;
    c.chain_id = 1;
    c.chip_status = "oo";
    c.chips = {{1, 0, 'o'}, {2, 0, 'o'}};
    b.chains.push_back(c);
    return b;
}

const SnapshotSource kSource = [] { return small_board(); };

}  // namespace

TEST(WebListen, AddressForms) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {":9100", true, "127.0.0.1", 9100},
        {"0.0.0.0:9100", true, "0.0.0.0", 9100},
        {"192.168.1.20:80", true, "192.168.1.20", 80},
        {"[::1]:9100", true, "::1", 9100},
        {"[::]:0", true, "::", 0},
        {"localhost:65535", true, "localhost", 65535},
        {"65536", false, "", 0},
        {"host:", false, "", 0},
        {"::1:9100", false, "", 0},
        {"[::1]9100", false, "", 0},
        {"9100x", false, "", 0},
        {"-1", false, "", 0},
        {"", false, "", 0},
        {"host:123456", false, "", 0},
    };
    for (const auto& c : cases) {
        ListenAddress a;
        EXPECT_EQ(parse_listen_address(c.text, &a), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
}

TEST(WebResponse, EachRequestGetsItsReply) {
    const struct {
        const char* request;
        const char* status;
        const char* content_type;  // or a header the reply must carry
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "text/html; charset=utf-8"},
        {"GET /?refresh=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "Content-Security-Policy"},
        {"GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "text/plain; version=0.0.4"},
        {"GET /status.json HTTP/1.1\n\n", "HTTP/1.1 200 OK", "application/json"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length"},
        {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD"},
        {"DELETE / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD"},
        {"GET /api HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "text/plain"},
        {"GET /../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "text/plain"},
        {"GET metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "text/plain"},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", "text/plain"},
        {"GET /metrics SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request", "text/plain"},
        {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "text/plain"},
        {"\r\n\r\n", "HTTP/1.1 400 Bad Request", "text/plain"},
    };
    for (const auto& c : cases) {
        const std::string reply = web_response(c.request, kSource);
        EXPECT_EQ(status_line(reply), c.status) << c.request;
        EXPECT_NE(reply.find(c.content_type), std::string::npos) << c.request << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
        const std::string body = body_of(reply);
        const size_t len_at = reply.find("Content-Length: ");
        ASSERT_NE(len_at, std::string::npos);
        const size_t declared = std::stoul(reply.substr(len_at + 16));
        // HEAD declares the length of the body it leaves out.
        if (std::string(c.request).rfind("HEAD", 0) == 0) {
            EXPECT_TRUE(body.empty());
            EXPECT_EQ(declared, format_metrics(small_board()).size());
        } else {
            EXPECT_EQ(declared, body.size()) << c.request;
        }
    }
    EXPECT_EQ(body_of(web_response("GET /metrics HTTP/1.1\r\n\r\n", kSource)),
              format_metrics(small_board()));
    EXPECT_EQ(body_of(web_response("GET /status.json HTTP/1.1\r\n\r\n", kSource)),
              format_status_json(small_board()));
}

TEST(WebResponse, ThePageIsSelfContained) {
    const std::string page = kWebStatusPage;
    // Nothing is loaded from elsewhere: no script, style sheet, font or image source, and
    // the only address is the SVG namespace name, which is never fetched.
    for (const char* outside : {"src=", "@import", "url(", "<link rel=\"stylesheet\"", "//cdn"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    size_t at = 0;
    while ((at = page.find("http", at)) != std::string::npos) {
        EXPECT_EQ(page.compare(at, 26, "http://www.w3.org/2000/svg"), 0) << page.substr(at, 40);
        at += 4;
    }
    EXPECT_NE(page.find("fetch(\"status.json\""), std::string::npos);
    // Texts from the board (pool URLs, user names) never become markup.
    EXPECT_EQ(page.find("innerHTML"), std::string::npos);
}

class WebServerTest : public ::testing::Test {
protected:
    void start(WebLimits limits) {
        server_ = std::make_unique<WebServer>(kSource, limits);
        ASSERT_TRUE(server_->start({"127.0.0.1", 0}));
        ASSERT_GT(server_->port(), 0);
    }
    std::unique_ptr<WebServer> server_;
};

TEST_F(WebServerTest, ServesOneReplyPerConnectionAndCloses) {
    start({});
    const std::string reply =
        request_reply(server_->port(), "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(reply), format_metrics(small_board()));
    // A request sent in small pieces is put together.
    const int fd = connect_to(server_->port());
    for (const char* piece : {"GET /status", ".json HTTP/1.1\r", "\n\r", "\n"}) {
        send(fd, piece, strlen(piece), MSG_NOSIGNAL);
        std::this_thread::sleep_for(20ms);
    }
    bool closed = false;
    const std::string json = read_all(fd, 10s, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(body_of(json), format_status_json(small_board()));
}

TEST_F(WebServerTest, AnOverlongRequestIsRefusedWholeAndClosed) {
    WebLimits limits;
    limits.max_request_bytes = 1024;
    start(limits);
    const std::string huge =
        "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(4000, 'a') + "\r\n\r\n";
    const std::string reply = request_reply(server_->port(), huge);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 431 Request Header Fields Too Large") << reply;
    // Just within the limit is served.
    const std::string fits =
        "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(1024 - 34, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), 1024u);
    EXPECT_EQ(status_line(request_reply(server_->port(), fits)), "HTTP/1.1 200 OK");
}

TEST_F(WebServerTest, ASilentClientIsClosedAfterTheRequestTime) {
    WebLimits limits;
    limits.request_time = 300ms;
    start(limits);
    const int fd = connect_to(server_->port());
    send(fd, "GET /metr", 9, MSG_NOSIGNAL);  // never finishes its request
    bool closed = false;
    const std::string got = read_all(fd, 10s, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
}

TEST_F(WebServerTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
    WebLimits limits;
    limits.max_connections = 2;
    limits.request_time = 1500ms;
    start(limits);
    const int idle1 = connect_to(server_->port());
    const int idle2 = connect_to(server_->port());
    std::this_thread::sleep_for(100ms);  // both taken in
    const int third = connect_to(server_->port());
    const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
    send(third, request.data(), request.size(), MSG_NOSIGNAL);
    // While both slots are held, the third waits in the backlog unanswered ...
    EXPECT_EQ(read_all(third, 500ms), "");
    // ... and is served once the silent ones have been closed for their time.
    bool closed = false;
    const std::string reply = read_all(third, 10s, &closed);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_TRUE(closed);
    for (int fd : {idle1, idle2, third}) close(fd);
}

TEST_F(WebServerTest, StopEndsTheListener) {
    start({});
    const int port = server_->port();
    const int idle = connect_to(port);
    server_->stop();
    bool closed = false;
    read_all(idle, 5s, &closed);
    EXPECT_TRUE(closed);
    close(idle);
    EXPECT_EQ(connect_to(port), -1);
}
