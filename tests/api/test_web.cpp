// The web listener: its replies to each kind of request, and its limits on a loopback
// port (request size, time to send the request, connections at once). The status page
// drawn by headless Chromium for each state of the board (skipped without the browser).
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/web.h"
#include "page_harness.h"
#include "view_text.h"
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
            EXPECT_EQ(declared, metrics_of(small_board()).size());
        } else {
            EXPECT_EQ(declared, body.size()) << c.request;
        }
    }
    EXPECT_EQ(body_of(web_response("GET /metrics HTTP/1.1\r\n\r\n", kSource)),
              metrics_of(small_board()));
    EXPECT_EQ(body_of(web_response("GET /status.json HTTP/1.1\r\n\r\n", kSource)),
              status_json_of(small_board()));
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
    EXPECT_EQ(body_of(reply), metrics_of(small_board()));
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
    EXPECT_EQ(body_of(json), status_json_of(small_board()));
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

namespace {

constexpr int64_t kNow = 1765000000;  // the board's clock in the fixed states
constexpr int kChips = 27;

// Two chains mining with every chip good; or, troubled, chain 2 has only three good chips
// (and slow, silent and dead ones) and no rate.
BoardSnapshot two_chain_board(bool troubled) {
    BoardSnapshot b;
    b.algo = "ckb";
    b.rate_unit = "H";
    b.version = "1.4.0";
    b.miner_type = "test board";
    b.now = kNow;
    b.process_uptime = 3725;
    b.uptime_seconds = 60;  // the statistics' uptime, reset by the API: not what the page shows
    for (int n = 1; n <= 2; ++n) {
        ChainSnapshot c;
        c.index = n - 1;
        c.chain_id = n;
        c.frequency_mhz = 600;
        c.theory_rate = 2.4e9;
        c.max_chip_temp = 78;
        c.min_pcb_temp = 41;
        c.sensors = {{"in0", 41, 70}, {"in1", 43, 72}, {"out0", 47, 78}, {"out1", 46, 77}};
        const bool bad = troubled && n == 2;
        const std::string status =
            bad ? "ooox" + std::string(4, 'X') + std::string(19, '#') : std::string(kChips, 'o');
        for (int i = 0; i < kChips; ++i) c.chips.push_back({100u + i, 0, status[i]});
        c.chip_status = status;
        c.chips_good = static_cast<int>(std::count(status.begin(), status.end(), 'o'));
        if (!bad) {
            c.rate_5s = 2.2e9f;
            c.rate_2min = 2.1e9f;
            c.rate_lifetime = 2.0e9f;
            for (int i = 0; i < 200; ++i)
                c.rate_samples.push_back(2.0e9f + static_cast<float>((i + 3 * n) % 7) * 5e7f);
        }
        b.chains.push_back(c);
    }
    b.fan_duty_percent = 60;
    b.fans = {{0, 4200}, {1, 4150}};
    PoolSnapshot p;
    p.url = "stratum+tcp://pool.example:3333";
    p.user = "worker.board07";
    p.alive = p.current = true;
    p.accepted = 120;
    p.rejected = 3;
    p.difficulty = 1024;
    b.pools.push_back(p);
    p.number = 1;
    p.url = "<img src=x onerror=\"document.title='owned'\">";  // text, never markup
    p.user = "backup";
    p.alive = p.current = false;
    p.accepted = p.rejected = 0;
    b.pools.push_back(p);
    b.pools_active = true;
    return b;
}

// The snapshot's status.json with the fields the page reads next to it: each pool's last
// accepted share, then the keys of the overlay over the root's (null removes one).
std::string status_with(const BoardSnapshot& b, const char* overlay) {
    json_t* root = json_loads(status_json_of(b).c_str(), 0, nullptr);
    size_t i;
    json_t* pool;
    json_array_foreach(json_object_get(root, "pools"), i, pool) {
        json_object_set_new(pool, "last_share", json_integer(i == 0 ? kNow - 42 : 0));
    }
    json_error_t err;
    json_t* extra = json_loads(overlay, 0, &err);
    EXPECT_NE(extra, nullptr) << err.text << "\n" << overlay;
    const char* key;
    json_t* value;
    json_object_foreach(extra, key, value) {
        if (json_is_null(value))
            json_object_del(root, key);
        else
            json_object_set(root, key, value);
    }
    json_decref(extra);
    char* text = json_dumps(root, JSON_COMPACT);
    std::string out = text;
    std::free(text);
    json_decref(root);
    return out;
}

// What a daemon of this round sends besides the state.
constexpr const char* kCommon =
    R"("host": "board-07", "process_start": 1764996275, "process_uptime": 3725,
       "limits": {"chip_temp_power_off": 105, "chip_temp_warning": 95,
                  "board_temp_power_off": null, "fan_min_rpm": 1000},
       "rate_theory": 4.8e9,
       "rejects": [{"reason": "low difficulty share", "count": 2},
                   {"reason": "<script>document.title='owned'</script>", "count": 1}])";

struct PageState {
    const char* name;
    std::string status;
    int good_answers = -1;  // status.json answers this many times, then fails (-1: always)
};

// The page of the listener (with the layout probe) and the given status.json.
class PageView {
public:
    explicit PageView(const PageState& state)
        : state_(state), server_([this](const std::string& path) { return reply(path); }) {}
    std::string url() const { return server_.url(); }

private:
    std::string reply(const std::string& path) {
        if (path == "/")
            return page_harness::with_probe(
                web_response("GET / HTTP/1.1\r\n\r\n", [] { return BoardSnapshot{}; }));
        if (path != "/status.json") return page_harness::reply(404, "text/plain", "no\n");
        if (state_.good_answers >= 0 && answered_++ >= state_.good_answers)
            return page_harness::reply(503, "text/plain", "down\n");
        return page_harness::reply(200, "application/json", state_.status);
    }

    PageState state_;
    std::atomic<int> answered_{0};
    page_harness::Server server_;
};

// The text of the element with this id in a dumped document.
std::string text_of(const std::string& dom, const std::string& id) {
    std::smatch m;
    return std::regex_search(dom, m, std::regex("id=\"" + id + "\"[^>]*>([^<]*)<")) ? m[1].str()
                                                                                    : "(missing)";
}

std::string attr_of(const std::string& dom, const std::string& id, const std::string& attr) {
    std::smatch m;
    const std::regex re("id=\"" + id + "\"[^>]*" + attr + "=\"([^\"]*)\"");
    return std::regex_search(dom, m, re) ? m[1].str() : "(missing)";
}

size_t occurrences_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> reasons_of(const std::string& dom) {
    std::vector<std::string> out;
    const size_t at = dom.find("<ul id=\"reasons\"");
    const size_t end = dom.find("</ul>", at);
    if (at == std::string::npos) return out;
    const std::string list = dom.substr(at, end - at);
    static const std::regex li("<li>([^<]*)</li>");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), li); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1].str());
    return out;
}

}  // namespace

// Each state of the board in the real page: badge, its line of text, reasons, and that the
// page fits a desktop window and a phone's width (1280 x 900 and 390 x 844: nothing to
// scroll sideways, no element beyond the right edge). BASALT_WEB_SHOTS=DIR keeps a
// screenshot of each (NAME.png at 1280 px, NAME-phone.png at 390 px).
TEST(WebPage, EachStateOfTheBoardInABrowser) {
    if (page_harness::browser().empty()) GTEST_SKIP() << "chromium is not installed";
    const BoardSnapshot board = two_chain_board(false), troubled = two_chain_board(true);
    BoardSnapshot starting = board;
    starting.chains.clear();
    starting.fans.clear();
    for (PoolSnapshot& p : starting.pools) p.accepted = p.rejected = 0;
    const std::string common = kCommon;
    const auto with = [&](const BoardSnapshot& b, const std::string& extra) {
        return status_with(b, ("{" + common + ", " + extra + "}").c_str());
    };
    const struct Case {
        PageState state;
        const char* badge_state;
        const char* badge;
        const char* line;  // a part of the line of text
        std::vector<std::string> reasons;
    } cases[] = {
        {{"starting",
          with(
              starting,
              R"("state": {"name": "starting", "stage": "chips", "since": 1764999980, "reason": "", "degraded": []})")},
         "starting",
         "starting: chip set-up",
         "Starting up, chip set-up, since ",
         {}},
        {{"mining",
          with(
              board,
              R"("state": {"name": "mining", "stage": "mining", "since": 1764996400, "reason": "", "degraded": []})")},
         "mining",
         "mining",
         "Mining, since ",
         {}},
        {{"no-pool",
          with(
              board,
              R"("state": {"name": "no_pool", "stage": "no_pool", "since": 1764998500, "reason": "", "degraded": []})")},
         "no_pool",
         "no pool",
         "No pool answers since ",
         {}},
        {{"powered-off",
          with(board,
               R"("state": {"name": "powered_off", "stage": "mining", "since": 1764999900,
                            "reason": "chip temperature 107 C over 105 C", "degraded": []})")},
         "powered_off",
         "powered off",
         ": chip temperature 107 C over 105 C.",
         {}},
        {{"degraded",
          with(troubled,
               R"("state": {"name": "mining", "stage": "mining", "since": 1764996400, "reason": "",
                            "degraded": ["chain 2: 24 of 27 chips bad", "chain 2: no hash rate"]})")},
         "degraded",
         "degraded",
         "Mining, degraded, since ",
         {"chain 2: 24 of 27 chips bad", "chain 2: no hash rate"}},
        // Without the state and limits the page judges nothing itself, however troubled the
        // figures look: the badge is a dash and the figures are drawn as they are.
        {{"no-state",
          status_with(troubled,
                      R"({"state": null, "host": null, "limits": null, "rejects": null})")},
         "unknown",
         "\u2013",
         "No state from the board.",
         {}},
        // A simulated board whose chips send known answers only: no rate is drawn as one.
        {{"not-measured",
          with(
              board,
              R"("rate_not_measured": true, "state": {"name": "mining", "stage": "mining", "since": 1764996400, "reason": "", "degraded": []})")},
         "mining",
         "mining",
         "Mining, since ",
         {}},
        {{"stale",
          with(
              board,
              R"("state": {"name": "mining", "stage": "mining", "since": 1764996400, "reason": "", "degraded": []})"),
          1},
         "no_data",
         "no data",
         "No data since ",
         {}},
    };
    const char* shots = std::getenv("BASALT_WEB_SHOTS");
    if (shots) std::filesystem::create_directories(shots);

    // The browser takes seconds to start, mostly waiting: a few run at once.
    struct Run {
        const Case* c;
        page_harness::View view;
        std::string dom;
    };
    std::vector<Run> runs;
    // Every state at a desktop's width; at a phone's, the one with the most to draw and the
    // one with the least (and every one when screenshots are kept).
    for (const Case& c : cases) {
        runs.push_back({&c, {1280, 900}, ""});
        const std::string name = c.state.name;
        if (shots || name == "degraded" || name == "starting") runs.push_back({&c, {390, 844}, ""});
    }
    page_harness::in_parallel(runs.size(), [&](size_t i) {
        Run& r = runs[i];
        {
            PageView page(r.c->state);
            r.dom = page_harness::browse(page.url(), r.view);
        }
        if (!shots) return;
        PageView page(r.c->state);
        page_harness::View tall = r.view;
        tall.height = r.view.width < 600 ? 2600 : 1500;
        page_harness::browse(page.url(), tall,
                             std::string(shots) + "/" + r.c->state.name +
                                 (r.view.width < 600 ? "-phone" : "") + ".png");
    });

    for (const Run& r : runs) {
        const Case& c = *r.c;
        const std::string& dom = r.dom;
        SCOPED_TRACE(std::string(c.state.name) + " at " + std::to_string(r.view.width) + " px");
        ASSERT_NE(dom.find("<body"), std::string::npos) << "no document from the browser";
        const std::string probe = page_harness::probe_of(dom);
        EXPECT_TRUE(page_harness::fits(probe)) << probe;
        EXPECT_EQ(attr_of(dom, "board-state", "data-state"), c.badge_state);
        EXPECT_EQ(text_of(dom, "board-state"), c.badge);
        EXPECT_NE(text_of(dom, "state-line").find(c.line), std::string::npos)
            << text_of(dom, "state-line");
        EXPECT_EQ(reasons_of(dom), c.reasons);
        // Texts from the board stay text: no element was made of them, and the title
        // names the host when the daemon sends it.
        EXPECT_EQ(dom.find("<img"), std::string::npos);
        EXPECT_EQ(dom.find("<script>document"), std::string::npos);
        EXPECT_NE(dom.find(c.state.status.find("board-07") != std::string::npos
                               ? "<title>board-07 \u2013 basalt board</title>"
                               : "<title>basalt board</title>"),
                  std::string::npos);
        if (std::string(c.state.name) == "mining") {
            // The row of extremes names its columns in their order: board, then chip.
            EXPECT_NE(dom.find("min board / max chip</td><td data-field=\"min-board\">41</td>"
                               "<td data-field=\"max-chip\">78</td>"),
                      std::string::npos);
            // The process's uptime, not the statistics' (60 s).
            EXPECT_EQ(text_of(dom, "uptime"), "1h 02m 05s");
            EXPECT_EQ(text_of(dom, "total-rate-share"), "88 % of theoretical");
            EXPECT_NE(dom.find("data-field=\"rate-share\">88 %<"), std::string::npos);
            EXPECT_NE(dom.find("data-field=\"last-share\">never<"), std::string::npos);
            EXPECT_NE(dom.find("class=\"text\">low difficulty share</td>"), std::string::npos);
            EXPECT_NE(dom.find("data-field=\"limit-chip-off\">105 \u00b0C<"), std::string::npos);
            // Chains by their number from the data, never by their place in the list.
            EXPECT_NE(dom.find("data-chain=\"1\""), std::string::npos);
            EXPECT_NE(dom.find("data-chain=\"2\""), std::string::npos);
            EXPECT_EQ(dom.find("data-chain=\"0\""), std::string::npos);
            for (const char* legend : {"ok", "slow", "no_nonce", "dead", "unknown"})
                EXPECT_NE(dom.find("data-legend=\"" + std::string(legend) + "\""),
                          std::string::npos);
        }
        if (std::string(c.state.name) == "not-measured") {
            EXPECT_EQ(text_of(dom, "board-simulated"),
                      "simulated board: known answers only, rate not measured");
            for (const char* id : {"total-rate-5s", "total-rate-2m"})
                EXPECT_EQ(text_of(dom, id), "simulated: not measured") << id;
            EXPECT_EQ(text_of(dom, "total-rate-share"), "\u2013 of theoretical");
            for (const char* field : {"rate-5s", "rate-2m", "rate-lifetime"})
                EXPECT_EQ(occurrences_of(dom, "data-field=\"" + std::string(field) +
                                                  "\">simulated: not measured<"),
                          2u)
                    << field;
            EXPECT_NE(dom.find("data-field=\"rate-theory\">2.40 GH/s<"), std::string::npos);
            // Samples a status.json might still carry are not drawn as a rate either.
            EXPECT_EQ(attr_of(dom, "chart", "data-points"), "0");
            EXPECT_NE(dom.find(">simulated: not measured</text>"), std::string::npos);
        } else {
            EXPECT_EQ(dom.find(">simulated: not measured<"), std::string::npos);
        }
        if (shots) {
            EXPECT_TRUE(std::filesystem::exists(std::string(shots) + "/" + c.state.name +
                                                (r.view.width < 600 ? "-phone" : "") + ".png"));
        }
    }
}
