// The operator's web listener while the daemon mines CKB on the simulated board: the
// metrics agree with what the test pool counted and what the simulator reports, and the
// status page drawn by a real browser (headless Chromium) shows the chains' figures.
// One board, pool and daemon serve the tests of the suite that run in one process (CTest
// runs each in its own, so each starts its board).
#include <gtest/gtest.h>
#include <jansson.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "board.h"
#include "tests/api/exposition_check.h"
#include "tests/api/page_harness.h"
#include "tests/api/web_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The chip test of the monitor runs every 120 seconds once the board mines; its first
// chip-status pass comes sooner.
constexpr auto kChipTest = 300s;
constexpr auto kFirstChipStatus = 180s;

// Chain 0 mines with its sensors pinned; on chain 1 every chip from kFirstDeadChip on is
// silent from power-on, so set-up finds only the chips before it.
constexpr int kPinnedChipTemp = 66;
constexpr int kPinnedBoardTemp = 44;
constexpr int kChipsPerChain = 27;
constexpr int kFirstDeadChip = 20;

json_t* parse_json(const std::string& text) { return json_loads(text.c_str(), 0, nullptr); }

class WebView : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        board_ = std::make_unique<Board>("web");
        ASSERT_TRUE(board_->start("ckb", 2));
        ASSERT_EQ(board_->control("temp 0 * remote " + std::to_string(kPinnedChipTemp)), "ok");
        ASSERT_EQ(board_->control("temp 0 * local " + std::to_string(kPinnedBoardTemp)), "ok");
        ASSERT_EQ(board_->control("chip 1 " + std::to_string(kFirstDeadChip) + " dead"), "ok");

        const int port = board_->start_pool("pool");
        ASSERT_NE(port, 0) << board_->pool("pool").err();

        // Port 0: the listener takes a free port and names it in the log.
        board_->start_daemon(BASALT_E2E_BIN,
                             std::vector<std::string>{"--web-listen", "127.0.0.1:0"} +
                                 pool_options(port, "e2e.web"));
        const std::regex web_line(R"(web status listening on 127\.0\.0\.1 port (\d+))");
        ASSERT_TRUE(wait_for(
            [&] {
                std::smatch m;
                if (board_->daemon_refused()) return true;
                const std::string out = board_->daemon.out();
                if (std::regex_search(out, m, web_line)) web_port_ = std::stoi(m[1]);
                return web_port_ != 0;
            },
            kFirstShare))
            << board_->daemon.out();
        ASSERT_NE(web_port_, 0) << "another basalt runs on this machine, or no listener:\n"
                                << board_->daemon.out();
        ASSERT_TRUE(wait_for([] { return pool_accepted() >= 2; }, kFirstShare))
            << board_->pool("pool").out();
    }

    static void TearDownTestSuite() {
        const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        keep_ = keep_ || (suite && suite->ad_hoc_test_result().Failed());
        if (board_) board_->finish(keep_);
        board_.reset();
    }

    void SetUp() override {
        if (web_port_ == 0) GTEST_SKIP() << "the board did not come up (see the first test)";
    }

    // A failure (here or in the suite's set-up) keeps the run's directory, named with the
    // daemon's log tail at the end.
    void TearDown() override { keep_ = keep_ || HasFailure(); }

    // The chain record with this index from /status.json (the caller frees root).
    static json_t* chain_with_index(json_t* root, int index) {
        size_t i;
        json_t* c;
        json_array_foreach(json_object_get(root, "chains"), i, c) {
            if (int_at(c, "index") == index) return c;
        }
        return nullptr;
    }

    // False while the miner monitor fills no records: its chip status text reads "?" until
    // its first pass, and there is none at all while it does not run.
    static bool monitor_fills_records() {
        json_t* root = parse_json(web_client::get(web_port_, "/status.json"));
        json_t* c = root ? chain_with_index(root, 0) : nullptr;
        const std::string status = c ? str_at(c, "chip_status") : "";
        json_decref(root);
        return !status.empty() && status != "?";
    }

    static long long pool_accepted() { return board_->counters("pool").accepted; }

    static inline std::unique_ptr<Board> board_;
    static inline int web_port_ = 0;
    static inline bool keep_ = false;
};

}  // namespace

TEST_F(WebView, MetricsShowTheSharesThePoolCountedTemperaturesAndADeadChip) {
    const std::string first = web_client::get(web_port_, "/metrics");
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(exposition::errors(first).empty())
        << ::testing::PrintToString(exposition::errors(first));

    // The accepted shares of the metrics move with the ones the pool judged.
    json_t* root = parse_json(web_client::get(web_port_, "/status.json"));
    ASSERT_NE(root, nullptr);
    const std::string url = str_at(json_array_get(json_object_get(root, "pools"), 0), "url");
    json_t* chain0 = chain_with_index(root, 0);
    json_t* chain1 = chain_with_index(root, 1);
    ASSERT_NE(chain0, nullptr);
    ASSERT_NE(chain1, nullptr);
    const std::string id0 = std::to_string(int_at(chain0, "chain"));
    const std::string id1 = std::to_string(int_at(chain1, "chain"));
    json_decref(root);
    const std::string accepted_key =
        "basalt_pool_shares_total{pool=\"0\",url=\"" + url + "\",result=\"accepted\"}";
    const auto metric_accepted = [&] {
        const std::string v =
            exposition::samples(web_client::get(web_port_, "/metrics"))[accepted_key];
        return v.empty() ? -1LL : std::stoll(v);
    };
    EXPECT_TRUE(grows_with_the_pool(metric_accepted, pool_accepted)) << accepted_key;
    const auto m = exposition::samples(web_client::get(web_port_, "/metrics"));
    EXPECT_EQ(m.at("basalt_chains"), "2");
    EXPECT_EQ(m.at("basalt_pool_current{pool=\"0\",url=\"" + url + "\"}"), "1");
    EXPECT_EQ(m.at("basalt_chain_chips{chain=\"" + id0 + "\"}"), std::to_string(kChipsPerChain));
    // Each accepted share counts for the chain that found it: the chains add up to the pool.
    EXPECT_TRUE(grows_with_the_pool(
        [&] {
            const auto s = exposition::samples(web_client::get(web_port_, "/metrics"));
            long long sum = 0;
            for (const std::string& id : {id0, id1}) {
                const auto it = s.find("basalt_chain_accepted_shares_total{chain=\"" + id + "\"}");
                if (it == s.end()) return -1LL;
                sum += std::stoll(it->second);
            }
            return sum;
        },
        metric_accepted));

    ASSERT_TRUE(wait_for([] { return monitor_fills_records(); }, kFirstChipStatus))
        << "the miner monitor fills no records:\n"
        << web_client::get(web_port_, "/status.json");

    // Every sensor of chain 0 reads what the simulator was pinned to.
    EXPECT_TRUE(wait_for(
        [&] {
            const auto s = exposition::samples(web_client::get(web_port_, "/metrics"));
            for (const char* sensor : {"in0", "in1", "out0", "out1"}) {
                const std::string at = "basalt_chain_temperature_celsius{chain=\"" + id0 +
                                       "\",sensor=\"" + sensor + "\",kind=\"";
                if (s.count(at + "chip\"}") == 0 ||
                    s.at(at + "chip\"}") != std::to_string(kPinnedChipTemp) ||
                    s.at(at + "board\"}") != std::to_string(kPinnedBoardTemp))
                    return false;
            }
            return true;
        },
        60s))
        << web_client::get(web_port_, "/metrics");

    // The nonces of chain 0 that verified, from here on, for the hash rate below (the
    // simulator sends a known answer again with every work of the same job; the daemon
    // counts a repeated nonce once).
    const auto verified_nonces = [&] {
        const auto m = exposition::samples(web_client::get(web_port_, "/metrics"));
        const auto it = m.find("basalt_chain_nonces_total{chain=\"" + id0 + "\"}");
        return it == m.end() ? -1.0 : std::stod(it->second);
    };
    const double nonces0 = verified_nonces();
    const auto t0 = std::chrono::steady_clock::now();

    // The chip test finds the silent chips of chain 1 dead, and only those.
    EXPECT_TRUE(wait_for(
        [&] {
            const auto s = exposition::samples(web_client::get(web_port_, "/metrics"));
            for (int chip = 0; chip < kChipsPerChain; ++chip) {
                const std::string key = "basalt_chip_state{chain=\"" + id1 + "\",chip=\"" +
                                        std::to_string(chip) + "\",state=\"dead\"}";
                const auto it = s.find(key);
                if (it == s.end() || it->second != (chip >= kFirstDeadChip ? "1" : "0"))
                    return false;
            }
            return true;
        },
        kChipTest))
        << web_client::get(web_port_, "/status.json");

    // The monitor's 2-minute rate follows the nonces the chain delivered over the same
    // two minutes: every CKB nonce stands for 2^32 hashes. Nonces come in bursts at job
    // changes and are few (a handful per chain in two minutes), so the two windows can
    // differ by a nonce or two at their edges.
    std::this_thread::sleep_until(t0 + 120s);
    const double nonces1 = verified_nonces();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double expected = (nonces1 - nonces0) * 4294967296.0 / seconds;
    const auto s = exposition::samples(web_client::get(web_port_, "/metrics"));
    const double rate =
        std::stod(s.at("basalt_chain_hashes_per_second{chain=\"" + id0 + "\",window=\"2m\"}"));
    EXPECT_GT(nonces1, nonces0);
    EXPECT_NEAR(rate, expected, 0.5 * expected)
        << nonces1 - nonces0 << " nonces in " << seconds << " s";
}

TEST_F(WebView, ThePageInAHeadlessBrowserShowsTheChains) {
    // The page is loaded between these two reads: a chip test may run meanwhile, so each
    // figure it shows is the one before or the one after.
    json_t* root = parse_json(web_client::get(web_port_, "/status.json"));
    ASSERT_NE(root, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(web_port_) + "/";
    const std::string profile = board_->dir() + "/chromium";
    std::string dom, err;
    // The browser's virtual time runs the page's scripts, its fetch of status.json and
    // its drawing before the document is dumped.
    ASSERT_EQ(run({"/usr/bin/env", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                   "--no-first-run", "--user-data-dir=" + profile, "--virtual-time-budget=10000",
                   "--dump-dom", url},
                  &dom, &err, 180),
              0)
        << err;
    ASSERT_NE(dom.find("<body data-state=\"loaded\""), std::string::npos) << dom;
    json_t* after = parse_json(web_client::get(web_port_, "/status.json"));
    ASSERT_NE(after, nullptr);
    const auto chips_good = [](json_t* status, size_t chain) {
        json_t* c = json_array_get(json_object_get(status, "chains"), chain);
        const size_t chips = json_array_size(json_object_get(c, "chips"));
        return std::to_string(int_at(c, "chips_good")) + " / " + std::to_string(chips);
    };

    const auto field = [&](const std::string& section, const std::string& name) {
        const std::regex re("data-field=\"" + name + "\">([^<]*)<");
        std::smatch m;
        return std::regex_search(section, m, re) ? m[1].str() : std::string("(missing)");
    };
    size_t i;
    json_t* c;
    json_array_foreach(json_object_get(root, "chains"), i, c) {
        const std::string id = std::to_string(int_at(c, "chain"));
        const size_t at = dom.find("<div class=\"chain\" data-chain=\"" + id + "\">");
        ASSERT_NE(at, std::string::npos) << "chain " << id << " missing:\n" << dom;
        const size_t next = dom.find("<div class=\"chain\"", at + 1);
        const std::string section = dom.substr(at, next == std::string::npos ? next : next - at);
        EXPECT_EQ(field(section, "frequency"), std::to_string(int_at(c, "frequency_mhz")) + " MHz");
        const size_t chips = json_array_size(json_object_get(c, "chips"));
        const std::string shown_good = field(section, "chips-good");
        EXPECT_TRUE(shown_good == chips_good(root, i) || shown_good == chips_good(after, i))
            << shown_good << " shown; " << chips_good(root, i) << " before the page, "
            << chips_good(after, i) << " after";
        size_t cells = 0;
        for (size_t p = section.find("data-chip=\""); p != std::string::npos;
             p = section.find("data-chip=\"", p + 1))
            ++cells;
        EXPECT_EQ(cells, chips) << section;
        EXPECT_NE(field(section, "rate-2m"), "(missing)");
        // A chart line for every chain that has rate samples.
        if (json_array_size(json_object_get(c, "samples")) > 0) {
            EXPECT_NE(dom.find("<polyline points=\""), std::string::npos);
        }
    }
    // The pool's row: at least the shares accepted before the page was loaded.
    const long long accepted =
        int_at(json_array_get(json_object_get(root, "pools"), 0), "accepted");
    json_decref(root);
    json_decref(after);
    const std::string shown = field(dom, "accepted");
    ASSERT_NE(shown, "(missing)") << dom;
    // (The daemon counts from the start of its API, which resets the run's statistics,
    // so this may be fewer than the pool's own count.)
    EXPECT_GE(std::stoll(shown), accepted);

    // The screenshot script a person uses to look at the page.
    const std::string png = board_->dir() + "/page.png";
    std::string out;
    EXPECT_EQ(run({"/bin/bash", BASALT_SOURCE_DIR "/scripts/web-screenshot.sh", url, png}, &out,
                  &err, 180),
              0)
        << out << err;
    EXPECT_GT(fs::exists(png) ? fs::file_size(png) : 0, 1000u);
    if (const char* keep = std::getenv("BASALT_WEB_SCREENSHOT"))
        fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
}

// The daemon's own page and data in a desktop window and at a phone's width, through a
// loopback relay that adds the layout probe to the page: the page fits both widths, numbers
// the chains from 1 as the data does, names the host in its title, and its badge says
// mining (or degraded, chain 2 having silent chips). When status.json stops answering, the
// page greys out and says since when it has had no data.
TEST_F(WebView, ThePageFitsAPhoneAndGreysOutWhenTheDataStops) {
    if (page_harness::browser().empty()) GTEST_SKIP() << "chromium is not installed";
    json_t* root = parse_json(web_client::get(web_port_, "/status.json"));
    ASSERT_NE(root, nullptr);
    const std::string host = str_at(root, "host");
    const size_t chains = json_array_size(json_object_get(root, "chains"));
    json_decref(root);

    page_harness::Server relay([&](const std::string& path) -> std::string {
        const std::string reply = web_client::request_reply(
            web_port_, "GET " + path + " HTTP/1.1\r\nHost: board\r\n\r\n");
        return path == "/" ? page_harness::with_probe(reply) : reply;
    });
    for (const page_harness::View view :
         {page_harness::View{1280, 900}, page_harness::View{390, 844}}) {
        SCOPED_TRACE(std::to_string(view.width) + " px");
        const std::string dom = page_harness::browse(relay.url(), view);
        ASSERT_NE(dom.find("<body data-state=\"loaded\""), std::string::npos) << dom;
        const std::string probe = page_harness::probe_of(dom);
        EXPECT_TRUE(page_harness::fits(probe)) << probe;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            dom, m,
            std::regex("id=\"board-state\" class=\"badge [a-z]+\" data-state=\"([a-z_]+)\"")))
            << dom;
        EXPECT_TRUE(m[1] == "mining" || m[1] == "degraded") << m[1];
        for (size_t n = 1; n <= chains; ++n)
            EXPECT_NE(dom.find("<div class=\"chain\" data-chain=\"" + std::to_string(n) + "\">"),
                      std::string::npos);
        EXPECT_EQ(dom.find("data-chain=\"0\""), std::string::npos);
        if (!host.empty()) {
            EXPECT_NE(dom.find("<title>" + host + " \u2013 basalt board</title>"),
                      std::string::npos);
        }
        if (const char* keep = std::getenv("BASALT_WEB_SCREENSHOT"); keep && view.width < 600) {
            page_harness::View tall = view;
            tall.height = 2600;
            page_harness::browse(relay.url(), tall, std::string(keep) + ".phone.png");
        }
    }

    // status.json answers the first fetch only: the next one, 5 s later, finds it gone.
    std::atomic<int> fetched{0};
    page_harness::Server failing([&](const std::string& path) -> std::string {
        const std::string reply = web_client::request_reply(
            web_port_, "GET " + path + " HTTP/1.1\r\nHost: board\r\n\r\n");
        if (path == "/") return reply;
        return fetched++ == 0 ? reply : page_harness::reply(503, "text/plain", "down\n");
    });
    const std::string dom = page_harness::browse(failing.url(), {1280, 900, 8000});
    EXPECT_NE(dom.find("<body data-state=\"stale\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("data-state=\"no_data\">no data<"), std::string::npos) << dom;
    EXPECT_NE(dom.find("No data since "), std::string::npos) << dom;
}
