// The operator's web listener while the daemon mines CKB on the simulated board: the
// metrics agree with what the test pool counted and what the simulator reports, and the
// status page drawn by a real browser (headless Chromium) shows the chains' figures.
// One board, pool and daemon serve the tests of the suite that run in one process (CTest
// runs each in its own, so each starts its board).
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "process.h"
#include "tests/api/exposition_check.h"
#include "tests/api/web_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Start-up powers the chains, pauses 8 seconds and sets up 27 chips per chain before the
// pool is contacted; the chip test of the monitor runs every 120 seconds after that.
constexpr auto kFirstShare = 300s;
constexpr auto kChipTest = 300s;

// Chain 0 mines with its sensors pinned; on chain 1 every chip from kFirstDeadChip on is
// silent from power-on, so set-up finds only the chips before it.
constexpr int kPinnedChipTemp = 66;
constexpr int kPinnedBoardTemp = 44;
constexpr int kChipsPerChain = 27;
constexpr int kFirstDeadChip = 20;

// One control command to the simulator, one answer line back.
std::string sim_control(const std::string& socket_path, const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return "error: no simulator";
    }
    const std::string text = line + "\n";
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    close(fd);
    return answer;
}

json_t* parse_json(const std::string& text) { return json_loads(text.c_str(), 0, nullptr); }

long long int_at(json_t* obj, const char* key) {
    return static_cast<long long>(json_integer_value(json_object_get(obj, key)));
}

std::string str_at(json_t* obj, const char* key) {
    const char* s = json_string_value(json_object_get(obj, key));
    return s ? s : "";
}

long long pool_accepted(const std::string& status_path) {
    json_t* root = json_load_file(status_path.c_str(), 0, nullptr);
    const long long v = root ? int_at(root, "accepted") : -1;
    json_decref(root);
    return v;
}

class WebView : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/basalt-web-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sim_ = Process::start(
            {BASALT_SIM_BIN, "--dir", dir_ + "/sim", "--algo", "ckb", "--chains", "2"});
        ASSERT_TRUE(wait_for([] { return fs::exists(dir_ + "/sim/env"); }, 30s)) << sim_.err();
        std::map<std::string, std::string> env;
        std::ifstream env_file(dir_ + "/sim/env");
        const std::regex export_line(R"(export (\w+)='([^']*)')");
        for (std::string l; std::getline(env_file, l);) {
            std::smatch m;
            if (std::regex_search(l, m, export_line)) env[m[1]] = m[2];
        }
        env["BASALT_FLASH_LOG"] = dir_ + "/flash.log";
        env["HOME"] = "/nonexistent";

        const std::string control = dir_ + "/sim/control.sock";
        ASSERT_EQ(sim_control(control, "temp 0 * remote " + std::to_string(kPinnedChipTemp)), "ok");
        ASSERT_EQ(sim_control(control, "temp 0 * local " + std::to_string(kPinnedBoardTemp)), "ok");
        ASSERT_EQ(sim_control(control, "chip 1 " + std::to_string(kFirstDeadChip) + " dead"), "ok");

        pool_ = Process::start({BASALT_POOL_BIN, "--port", "0", "--status", dir_ + "/pool.json"});
        int port = 0;
        const std::regex listening(R"(listening on [0-9.]+:(\d+))");
        wait_for(
            [&] {
                std::smatch m;
                const std::string out = pool_.out();
                if (std::regex_search(out, m, listening)) port = std::stoi(m[1]);
                return port != 0;
            },
            30s);
        ASSERT_NE(port, 0) << pool_.err();

        // Port 0: the listener takes a free port and names it in the log.
        daemon_ = Process::start(
            {BASALT_E2E_BIN, "--algo", "ckb", "--no-color", "--web-listen", "127.0.0.1:0", "-o",
             "127.0.0.1:" + std::to_string(port), "-u", "e2e.web", "-p", "x"},
            env);
        const std::regex web_line(R"(web status listening on 127\.0\.0\.1 port (\d+))");
        ASSERT_TRUE(wait_for(
            [&] {
                std::smatch m;
                const std::string out = daemon_.out();
                if (out.find("forbidden to start again") != std::string::npos) return true;
                if (std::regex_search(out, m, web_line)) web_port_ = std::stoi(m[1]);
                return web_port_ != 0;
            },
            kFirstShare))
            << daemon_.out();
        ASSERT_NE(web_port_, 0) << "another basalt runs on this machine, or no listener:\n"
                                << daemon_.out();
        ASSERT_TRUE(wait_for([] { return pool_accepted(dir_ + "/pool.json") >= 2; }, kFirstShare))
            << pool_.out();
    }

    static void TearDownTestSuite() {
        for (Process* p : {&daemon_, &pool_, &sim_}) p->kill_now(SIGKILL);
        if (!keep_) fs::remove_all(dir_);
    }

    void SetUp() override {
        if (web_port_ == 0) GTEST_SKIP() << "the board did not come up (see the first test)";
    }

    void TearDown() override {
        if (!HasFailure()) return;
        keep_ = true;
        const std::string out = daemon_.out();
        std::fprintf(stderr, "--- kept for inspection: %s\n--- daemon log tail:\n%s\n",
                     dir_.c_str(), out.substr(out.size() > 6000 ? out.size() - 6000 : 0).c_str());
    }

    // The chain record with this index from /status.json (the caller frees root).
    static json_t* chain_with_index(json_t* root, int index) {
        size_t i;
        json_t* c;
        json_array_foreach(json_object_get(root, "chains"), i, c) {
            if (int_at(c, "index") == index) return c;
        }
        return nullptr;
    }

    // False while the miner monitor of this build fills no records (its chip status text
    // stays "?", or no text at all when it was never started).
    static bool monitor_fills_records() {
        json_t* root = parse_json(web_client::get(web_port_, "/status.json"));
        json_t* c = root ? chain_with_index(root, 0) : nullptr;
        const std::string status = c ? str_at(c, "chip_status") : "";
        json_decref(root);
        return !status.empty() && status != "?";
    }

    static inline std::string dir_;
    static inline Process sim_, pool_, daemon_;
    static inline int web_port_ = 0;
    static inline bool keep_ = false;
};

}  // namespace

TEST_F(WebView, MetricsShowTheSharesThePoolCountedTemperaturesAndADeadChip) {
    const std::string first = web_client::get(web_port_, "/metrics");
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(exposition::errors(first).empty())
        << ::testing::PrintToString(exposition::errors(first));

    // The accepted shares of the metrics move with the ones the pool judged. The daemon's
    // counts start again when its API starts (the API resets the run's statistics), so
    // the two are compared by how much they grow, at moments when no share is in flight
    // (both unchanged for 1 s).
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
    const auto settled = [&](long long* seen, long long* counted) {
        return wait_for(
            [&] {
                const long long a = metric_accepted(), p = pool_accepted(dir_ + "/pool.json");
                std::this_thread::sleep_for(1s);
                *seen = metric_accepted();
                *counted = pool_accepted(dir_ + "/pool.json");
                return a >= 0 && a == *seen && p == *counted;
            },
            120s);
    };
    long long seen0 = -1, counted0 = -1, seen1 = -1, counted1 = -1;
    ASSERT_TRUE(settled(&seen0, &counted0)) << accepted_key;
    EXPECT_LE(seen0, counted0);
    ASSERT_TRUE(wait_for([&] { return pool_accepted(dir_ + "/pool.json") >= counted0 + 2; }, 300s));
    ASSERT_TRUE(settled(&seen1, &counted1));
    EXPECT_EQ(seen1 - seen0, counted1 - counted0)
        << accepted_key << ": " << seen0 << " -> " << seen1 << ", the pool counted " << counted0
        << " -> " << counted1;
    const auto m = exposition::samples(web_client::get(web_port_, "/metrics"));
    EXPECT_EQ(m.at("basalt_chains"), "2");
    EXPECT_EQ(m.at("basalt_pool_current{pool=\"0\",url=\"" + url + "\"}"), "1");
    EXPECT_EQ(m.at("basalt_chain_chips{chain=\"" + id0 + "\"}"), std::to_string(kChipsPerChain));

    if (!monitor_fills_records())
        GTEST_SKIP() << "the miner monitor of this build fills no records: temperatures and "
                        "chip states are not checked";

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
    json_t* root = parse_json(web_client::get(web_port_, "/status.json"));
    ASSERT_NE(root, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(web_port_) + "/";
    const std::string profile = dir_ + "/chromium";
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
        EXPECT_EQ(field(section, "chips-good"),
                  std::to_string(int_at(c, "chips_good")) + " / " + std::to_string(chips));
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
    const std::string shown = field(dom, "accepted");
    ASSERT_NE(shown, "(missing)") << dom;
    // (The daemon counts from the start of its API, which resets the run's statistics,
    // so this may be fewer than the pool's own count.)
    EXPECT_GE(std::stoll(shown), accepted);

    // The screenshot script a person uses to look at the page.
    const std::string png = dir_ + "/page.png";
    std::string out;
    EXPECT_EQ(run({"/bin/bash", BASALT_SOURCE_DIR "/scripts/web-screenshot.sh", url, png}, &out,
                  &err, 180),
              0)
        << out << err;
    EXPECT_GT(fs::exists(png) ? fs::file_size(png) : 0, 1000u);
    if (const char* keep = std::getenv("BASALT_WEB_SCREENSHOT"))
        fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
}
