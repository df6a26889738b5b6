// The operator's web listener (--web-listen): Prometheus metrics on /metrics, the status
// page on / and its data on /status.json. It is optional, read-only and separate from the
// API and the HTTP status port. Every connection is bounded: the request must arrive
// within a time limit and a size limit, the reply must leave within a time limit, and only
// a few connections are served at once (the others wait in the listen backlog).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/snapshot.h"

// Where the listener binds.
struct ListenAddress {
    std::string host;  // a numeric address or a host name
    int port = 0;      // 0: any free port (the log line gives it)
};

// Reads "PORT", "ADDR:PORT" or "[IPV6]:PORT". Without an address (or with an empty one)
// the listener stays on the loopback address 127.0.0.1. False for anything else,
// including a port outside 0..65535 or trailing text.
bool parse_listen_address(const char* text, ListenAddress* out);

struct WebLimits {
    size_t max_request_bytes = 8192;               // request line and headers
    std::chrono::milliseconds request_time{5000};  // from accept to the end of the headers
    std::chrono::milliseconds send_time{10000};    // for the whole reply
    int max_connections = 8;                       // served at once
};

using SnapshotSource = std::function<BoardSnapshot()>;

// The complete reply (status line, headers, body) to one request: the request line and
// headers, without the body. GET and HEAD only; nothing is ever changed.
std::string web_response(std::string_view request, const SnapshotSource& source);

// The reply to a request that outgrew max_request_bytes.
std::string web_request_too_large();

// The status page (api/status_page.html, embedded at build time). Self-contained: no
// outside script, font, style or image, so it works on a board without internet and under
// a strict content policy. It draws itself from status.json (relative, so a reverse proxy
// may mount it anywhere) and refreshes every five seconds. Texts from the daemon are set
// with textContent only.
//
// The badge says where the board is (starting and its stage, mining, degraded, no pool,
// powered off), as the daemon decided it (api/board_state.h): the page judges nothing
// itself. It turns to "no data", with the page greyed out, once status.json stops
// answering. Fields the daemon does not send are drawn as a dash, never as an error, so
// an older daemon and a board still starting up draw cleanly. The layout fits a phone
// (390 px wide) without scrolling sideways.
extern const char kWebStatusPage[];

class WebServer {
public:
    explicit WebServer(SnapshotSource source, WebLimits limits = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds, listens and starts the listener thread. False (and logged) when the address
    // does not resolve or cannot be bound.
    bool start(const ListenAddress& address);
    // The bound port (after start).
    int port() const { return port_; }
    // Ends the thread and closes every connection.
    void stop();

private:
    void run();

    SnapshotSource source_;
    WebLimits limits_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
};

// Start-up: the listener of --web-listen, or none when the option is not set or the
// listener failed (it is logged; mining goes on).
std::unique_ptr<WebServer> start_web_listener();
