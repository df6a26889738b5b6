// Drives the status page in a real browser (headless Chromium) for the web listener's
// tests: a loopback server whose replies the test chooses (the listener's own, a fixed
// status, a failure), a probe script put into the page that measures its layout, and the
// browser run that dumps the drawn document or takes a screenshot.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace page_harness {

// The browser, or "" when it is not installed.
inline std::string browser() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(path, X_OK) == 0) return path;
    return "";
}

// Measures the drawn page every half second into <html data-probe="...">: the viewport
// width, the document's scroll width and the elements whose right edge is beyond the
// viewport (the first few, as tag#id.class@right).
inline const char kProbeScript[] = R"js(<script>
"use strict";
setInterval(() => {
  const w = window.innerWidth, over = [];
  for (const e of document.body.querySelectorAll("*")) {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && r.right > w + 0.5) {
      const cls = typeof e.className === "string" && e.className ? "." + e.className.split(" ")[0] : "";
      over.push(e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + cls + "@" + Math.round(r.right));
    }
  }
  document.documentElement.setAttribute("data-probe", "width=" + w + " scroll=" +
    document.documentElement.scrollWidth + " over=" + (over.slice(0, 8).join(",") || "none"));
}, 500);
</script>
)js";

// A whole HTTP reply with the probe script before </body> and its length corrected.
inline std::string with_probe(const std::string& reply) {
    const size_t head_end = reply.find("\r\n\r\n");
    std::string head = reply.substr(0, head_end + 4);
    std::string body = reply.substr(head_end + 4);
    const size_t at = body.rfind("</body>");
    if (at != std::string::npos) body.insert(at, kProbeScript);
    const size_t len = head.find("Content-Length: ");
    if (len != std::string::npos) {
        const size_t eol = head.find("\r\n", len);
        head.replace(len, eol - len, "Content-Length: " + std::to_string(body.size()));
    }
    return head + body;
}

// A reply of this status and body.
inline std::string reply(int code, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Error") +
           "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// One request per connection on 127.0.0.1: the handler gets the request's path and
// returns the whole reply ("" closes without one).
class Server {
public:
    using Handler = std::function<std::string(const std::string& path)>;

    explicit Server(Handler handler) : handler_(std::move(handler)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    // Each connection in a thread of its own: the browser opens spare connections that may
    // stay silent while it sends its requests on others.
    void run() {
        std::vector<std::thread> served;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) served.emplace_back([this, c] { serve(c); });
        }
        for (std::thread& t : served) t.join();
    }

    void serve(int c) {
        std::string in;
        char buf[4096];
        for (int waited_ms = 0; in.find("\r\n\r\n") == std::string::npos && in.size() < 65536;) {
            pollfd q{c, POLLIN, 0};
            const int ready = poll(&q, 1, 100);
            if (ready < 0 || stop_ || (waited_ms += 100) > kRequestTimeMs) break;
            if (ready == 0) continue;
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        const size_t sp1 = in.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? sp1 : in.find(' ', sp1 + 1);
        if (sp2 != std::string::npos) {
            const std::string out = handler_(in.substr(sp1 + 1, sp2 - sp1 - 1));
            for (size_t sent = 0; sent < out.size();) {
                const ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        }
        shutdown(c, SHUT_WR);
        close(c);
    }

    static constexpr int kRequestTimeMs = 30000;

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct View {
    int width = 1280;
    int height = 900;
    int budget_ms = 8000;  // virtual time the page runs before the dump or the picture
};

// The browser's command line for the URL: --dump-dom, or --screenshot=png when png is set.
inline std::string browser_command(const std::string& url, const View& view,
                                   const std::string& profile, const std::string& png) {
    std::string cmd = "timeout 120 " + browser() +
                      " --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars"
                      " --user-data-dir=" +
                      profile + " --window-size=" + std::to_string(view.width) + "," +
                      std::to_string(view.height) +
                      " --virtual-time-budget=" + std::to_string(view.budget_ms);
    cmd += png.empty() ? " --dump-dom" : " --screenshot=" + png;
    return cmd + " '" + url + "' 2>/dev/null";
}

// Runs the browser on the URL and returns what it wrote (the document with --dump-dom).
inline std::string browse(const std::string& url, const View& view, const std::string& png = "") {
    char dir[] = "/tmp/page-harness-XXXXXX";
    if (!mkdtemp(dir)) return "";
    std::string out;
    if (FILE* p = popen(browser_command(url, view, dir, png).c_str(), "r")) {
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return out;
}

// Runs work(0) .. work(count - 1), a few at once.
inline void in_parallel(size_t count, const std::function<void(size_t)>& work, size_t at_once = 3) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < std::min(count, at_once); ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < count;) work(i);
        });
    for (std::thread& t : threads) t.join();
}

// The probe's measure from a dumped document: "width=W scroll=S over=..." or "".
inline std::string probe_of(const std::string& dom) {
    const size_t at = dom.find("data-probe=\"");
    if (at == std::string::npos) return "";
    const size_t end = dom.find('"', at + 12);
    return dom.substr(at + 12, end - at - 12);
}

// True when the probe saw the document fit its viewport: nothing to scroll sideways and
// no element beyond the right edge.
inline bool fits(const std::string& probe) {
    int width = 0, scroll = 0;
    char over[512] = {};
    if (std::sscanf(probe.c_str(), "width=%d scroll=%d over=%511s", &width, &scroll, over) != 3)
        return false;
    return width > 0 && scroll <= width && std::string(over) == "none";
}

}  // namespace page_harness
