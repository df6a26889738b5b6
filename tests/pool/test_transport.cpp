#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "pool/stratum.h"
#include "tests/pool/peer.h"
#include "tests/pool/pool_fixture.h"

namespace {

class Transport : public testing::Test {
protected:
    void SetUp() override
    {
        reset_pools();
        pool_ = make_pool(peer_.url());
        opt_protocol = false;
    }
    void TearDown() override { reset_pools(); }
    bool connect_to(const std::string& url)
    {
        free(pool_->stratum_url);
        pool_->stratum_url = strdup(url.c_str());
        return stratum_connect(pool_);
    }
    Peer peer_;
    struct pool* pool_ = nullptr;
};

TEST_F(Transport, UrlForms)
{
    const std::string port = std::to_string(peer_.port());
    char hex_port[16];
    std::snprintf(hex_port, sizeof hex_port, "0x%x", peer_.port());
    struct Case {
        std::string url;
        bool connects;
        const char* logged;
    } cases[] = {
        {"stratum+tcp://127.0.0.1", false, "stratum_connect, prase url err!"},
        {"stratum+tcp://127.0.0.1:", false, "prase url err!"},
        {"stratum+tcp://:" + port, false, "prase url err!"},
        {"http://127.0.0.1:" + port, false, "prase url err!"},
        {"stratum+tcp://" + std::string(300, 'a') + ":" + port, false, "prase url err!"},
        {"STRATUM+TCP://127.0.0.1:" + port, true, nullptr},
        {"stratum+tcp://localhost:" + port, true, nullptr},
        {std::string("stratum+tcp://127.0.0.1:") + hex_port, true, nullptr},
        {"stratum+tcp://127.0.0.1:" + port + "/path", true, "is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture log;
        EXPECT_EQ(connect_to(c.url), c.connects);
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
        if (c.connects) {
            EXPECT_TRUE(peer_.accept_client());
            EXPECT_NE(stratum_sock(pool_), -1);
        } else {
            EXPECT_EQ(stratum_sock(pool_), -1);
        }
        stratum_disconnect(pool_);
    }
}

TEST_F(Transport, RefusedConnectionLeavesSocketClosed)
{
    peer_.stop_listening();
    EXPECT_FALSE(stratum_connect(pool_));
    EXPECT_EQ(stratum_sock(pool_), -1);
}

TEST_F(Transport, ParseNumber)
{
    struct Case {
        const char* text;
        long value;
        const char* logged;
    } cases[] = {
        {"3333", 3333, nullptr},
        {"0x1000", 4096, nullptr},
        {"010", 8, nullptr},
        {"3333/x", 3333, "is not a number"},
        {"", 0, "is not a number"},
        {"99999999999999999999999", LONG_MAX, "is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        long v = -1;
        parse_number(c.text, &v);
        EXPECT_EQ(v, c.value);
        if (c.logged) EXPECT_NE(log.text().find(c.logged), std::string::npos);
        else EXPECT_EQ(log.text(), "");
    }
}

TEST_F(Transport, LinesAreSplitAndBufferedBytesServedWithoutReading)
{
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    peer_.send("first\n\n\nsecond\npartial");
    peer_.drop();  // the second line must come from the buffer, not the closed socket
    EXPECT_EQ(stratum_recv_line(pool_), "first");
    EXPECT_EQ(stratum_recv_line(pool_), "second");
    LogCapture log;
    EXPECT_EQ(stratum_recv_line(pool_), std::nullopt);  // closed mid-line
    EXPECT_NE(log.text().find("stratum_recv_line failed"), std::string::npos);
}

TEST_F(Transport, PartialLineIsReturnedWhenTheWindowEnds)
{
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    peer_.send("{\"id\":3");
    EXPECT_EQ(stratum_recv_line_within(pool_, std::chrono::milliseconds(200)), "{\"id\":3");
    peer_.send("rest\n");
    EXPECT_EQ(stratum_recv_line_within(pool_, std::chrono::milliseconds(2000)), "rest");
}

TEST_F(Transport, SilentPeerGivesNoLineInsteadOfBlocking)
{
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    LogCapture log;
    EXPECT_EQ(stratum_recv_line_within(pool_, std::chrono::milliseconds(100)), std::nullopt);
    EXPECT_NE(log.text().find("failed to parse a newline-terminated string"), std::string::npos);
}

TEST_F(Transport, MegabyteLinesAreReadAndEndlessOnesCutOff)
{
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    const std::string big(1 << 20, 'x');
    std::thread writer([&] { peer_.send(big + "\nnext\n"); });
    EXPECT_EQ(stratum_recv_line(pool_), big);
    writer.join();
    EXPECT_EQ(stratum_recv_line(pool_), "next");

    const std::string endless(kMaxLineBuffer + (1 << 20), 'y');
    std::thread flood([&] { peer_.send(endless); });
    LogCapture log;
    EXPECT_EQ(stratum_recv_line(pool_), std::nullopt);
    EXPECT_NE(log.text().find("without a newline"), std::string::npos);
    stratum_disconnect(pool_);
    peer_.drop();
    flood.join();
}

TEST_F(Transport, SendToAFullPeerFailsInsteadOfWaiting)
{
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    const std::string chunk(64 * 1024, 'z');
    bool failed = false;
    for (int i = 0; i < 2000 && !failed; ++i) failed = !stratum_send_line(pool_, chunk.c_str());
    EXPECT_TRUE(failed);
}

TEST_F(Transport, SendAppendsNewlineAndClosedSocketsFail)
{
    EXPECT_FALSE(stratum_send_line(pool_, "x"));
    EXPECT_FALSE(socket_full(-1, 0));
    ASSERT_TRUE(stratum_connect(pool_));
    ASSERT_TRUE(peer_.accept_client());
    EXPECT_TRUE(stratum_send_line(pool_, "{\"id\":1}"));
    EXPECT_EQ(peer_.read_line(), "{\"id\":1}");
    stratum_disconnect(pool_);
    EXPECT_EQ(stratum_sock(pool_), -1);
    EXPECT_EQ(stratum_buffered(pool_), 0u);
}

TEST_F(Transport, ProtocolLogShowsLinesButNotThePassword)
{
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
    EXPECT_EQ(peer_.read_line(), "{\"params\":[\"worker\",\"s3cret\"]}");
    free(pool_->rpc_pass);
    pool_->rpc_pass = strdup("pa\"ss");  // as it stands escaped in a JSON line
    EXPECT_EQ(protocol_log_text(pool_, "[\"worker\",\"pa\\\"ss\"]"), "[\"worker\",\"***\"]");
}

}  // namespace
