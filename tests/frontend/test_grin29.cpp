/*
 * Checks the Grin29 front end against a mock pool peer, with the backend push replaced by a
 * function that keeps the records. Job messages are decoded into the pool's snapshot, the
 * generator turns that into one record per chain, and answers go back as submit lines carrying the
 * id saved at login. Because submissions share that id, replies are matched by how many are
 * outstanding, not by a number of their own.
 */
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <vector>

#include "backend/grin29.h"
#include "frontend/coins.h"
#include "frontend/grin29.h"
#include "frontend/pipeline.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "tests/frontend/coin_fixture.h"
#include "tests/pool/peer.h"
#include "tests/pool/pool_fixture.h"

namespace {

std::vector<Grin29Work> pushed;
// Needs no lock, unlike a capture used by a generator thread: the tests here push from their own
// thread.
int capture_push(BackendRuntime*, const void* work) {
    Grin29Work rec;
    std::memcpy(&rec, work, sizeof rec);
    pushed.push_back(rec);
    return 0;
}

std::string hex_of_len(std::size_t n, char c = 'a') { return std::string(n, c); }

// The key can be changed because a job arrives either as the params of a "job" message or as the
// result of a "getjobtemplate" reply.
std::string job_line(const std::string& method, const std::string& fields,
                     const char* key = "params") {
    return "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"" + key + "\":{" +
           fields + "}}";
}

// The difficulty is pasted in as raw JSON text, so a caller can pass a negative number or a quoted
// string to build a malformed job.
std::string fields(long long job_id, const std::string& pre_pow, const std::string& diff = "1",
                   long long height = 90) {
    return "\"job_id\":" + std::to_string(job_id) + ",\"height\":" + std::to_string(height) +
           ",\"pre_pow\":\"" + pre_pow + "\",\"difficulty\":" + diff;
}

// Byte i has the value i, so a misplaced byte shows up at once. The 238 bytes make 476 hex digits,
// inside the accepted range of 80 to 512.
const std::string kPrePow = [] {
    std::string s;
    for (int i = 0; i < 238; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", i);
        s += b;
    }
    return s;
}();

class Grin29 : public CoinTest<ALGO_GRIN29> {
protected:
    void SetUp() override {
        pushed.clear();
        // User and password are set before the base SetUp runs, so that the pool is built with
        // them. The quote tests escaping in the login line.
        user_ = "wor\"ker";
        pass_ = "secret";
        CoinTest::SetUp();
    }
    std::string login_id() {
        basalt::LockGuard lock(pool_->job_lock);
        return grin29_session(pool_).login_id;
    }
};

TEST_F(Grin29, TableIsFilledForGrin29) {
    EXPECT_EQ(fe_->runtime_type, ALGO_GRIN29);
    EXPECT_STREQ(fe_->hashrate_unit, "g");
    EXPECT_EQ(fe_->connect, &stratum_connect);
    // The target is not looked at for this coin, so even a null pointer gives 0.
    EXPECT_EQ(fe_->target_to_diff(nullptr), 0);
}

// Login sends both requests, and the replies may come in either order. Here the template arrives
// first, so it must be stored as a job without being taken for the login reply.
TEST_F(Grin29, LoginAsksForTheTemplateAndTakesJobsBeforeTheReply) {
    connect();
    // The template's reply comes first and is a job; then the login reply.
    peer_.send(job_line("getjobtemplate", fields(5, kPrePow), "result") + "\n");
    peer_.send("{\"id\":\"7-abc\",\"jsonrpc\":\"2.0\",\"result\":\"ok\",\"error\":null}\n");
    EXPECT_TRUE(stratum_login_grin29(pool_));
    EXPECT_EQ(
        peer_.read_line(),
        "{\"id\": \"0\", \"jsonrpc\": \"2.0\", \"method\": \"login\", \"params\": {\"login\": "
        "\"wor\\\"ker\", \"pass\": \"secret\", \"agent\": \"Z7Adida/1.0.0\"}}");
    EXPECT_EQ(
        peer_.read_line(),
        "{\"id\": \"0\", \"jsonrpc\": \"2.0\", \"method\": \"getjobtemplate\", \"params\": null}");
    // The id is taken from the pool's reply, not from the request, which used "0". Submissions are
    // sent under it later.
    EXPECT_EQ(login_id(), "7-abc");
    EXPECT_EQ(snapshot().job_id, "5");
    EXPECT_TRUE(new_job());

    // A login id is kept to 64 bytes.
    peer_.send("{\"id\":\"" + std::string(100, 'i') + "\",\"result\":true,\"error\":null}\n");
    EXPECT_TRUE(stratum_login_grin29(pool_));
    EXPECT_EQ(login_id(), std::string(64, 'i'));
}

// A good reply needs a string id, a result of "ok" or true, and no error text. The numeric id 2
// alone is not what fails the first two cases: their log shows a refused login, while id 0 with
// "ok" is reported for its type.
TEST_F(Grin29, RefusedOrMalformedLoginFails) {
    struct Case {
        const char* reply;
        const char* logged;
    } cases[] = {
        {"{\"id\":2,\"result\":false,\"error\":null}", "Stratum authentication failed"},
        {"{\"id\":2,\"result\":true,\"error\":\"denied\"}", "Stratum authentication failed"},
        {"{\"id\":\"0\",\"error\":null}", "JSON invalid result"},
        {"{\"id\":\"0\",\"result\":\"nope\"}", "JSON returned status \"nope\""},
        {"{\"id\":\"0\",\"result\":false}", "JSON returned status false"},
        {"{\"id\":\"0\",\"result\":7}", "JSON returned status false"},
        {"{\"result\":\"ok\"}", "JSON inval id"},
        {"{\"id\":0,\"result\":\"ok\"}", "JSON id is not a string"},
        {"not json", "JSON decode failed("},
        {"[\"ok\"]", "JSON invalid result"},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        peer_.send(std::string(c.reply) + "\n");
        LogCapture log;
        EXPECT_FALSE(stratum_authorize_grin29(pool_));
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        // Drains the login and template requests of this case so that they do not pile up for the
        // next one.
        peer_.read_line();
        peer_.read_line();
    }
    // With the peer gone there is no reply to read, and this must fail as well instead of waiting
    // on.
    peer_.drop();
    EXPECT_FALSE(stratum_authorize_grin29(pool_));
}

TEST_F(Grin29, JobBecomesTheSnapshotWithItsShareTarget) {
    EXPECT_TRUE(stratum_handle_method_grin29(
        pool_, job_line("job", fields(42, kPrePow, "65536", 1234)).c_str()));
    EXPECT_TRUE(new_job());
    const PoolWork w = snapshot();
    const Grin29Job& j = w.job<Grin29Job>();
    EXPECT_EQ(w.job_id, "42");
    EXPECT_EQ(j.height, 1234u);
    EXPECT_EQ(j.edge_bits, 29u);
    EXPECT_EQ(j.difficulty, 65536.0);
    EXPECT_EQ(pool_->pool_diff, 65536.0);
    EXPECT_EQ(j.data[0], 0x00);
    EXPECT_EQ(j.data[237], 237);
    // The share target is the last 8 of the 32 target bytes, lowest byte first. Difficulty 65536
    // divides the base 0xFFFF000000000000 by 2^16, which gives 0xFFFF00000000.
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t |= uint64_t(j.target[24 + i]) << (8 * i);
    EXPECT_EQ(t, 0xFFFF00000000ull);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(j.target[i], 0);
    EXPECT_EQ(grin29_share_target(1), 0xFFFF000000000000ull);

    // A job id that is no integer is job 0.
    EXPECT_TRUE(stratum_handle_method_grin29(
        pool_, job_line("JOB", "\"job_id\":\"x\",\"height\":\"y\",\"pre_pow\":\"" + kPrePow +
                                   "\",\"difficulty\":3")
                   .c_str()));
    EXPECT_EQ(snapshot().job_id, "0");
    EXPECT_EQ(snapshot().job<Grin29Job>().height, 0u);
}

TEST_F(Grin29, MalformedJobsAreRefusedAndLeaveThePreviousJob) {
    ASSERT_TRUE(stratum_handle_method_grin29(pool_, job_line("job", fields(1, kPrePow)).c_str()));
    // The pre_pow cases sit just outside the limits: 78 digits is too short, 514 too long and 81
    // odd, while "zz" plus 78 digits has a valid length of 80 but is not hex. Difficulty must be a
    // number above zero.
    struct Case {
        std::string fields;
        const char* logged;
    } cases[] = {
        {"\"height\":1,\"pre_pow\":\"" + kPrePow + "\",\"difficulty\":1", "JSON invalid job id"},
        {"\"job_id\":2,\"pre_pow\":\"" + kPrePow + "\",\"difficulty\":1", "JSON invalid height"},
        {"\"job_id\":2,\"height\":1,\"difficulty\":1", "JSON invalid blob"},
        {"\"job_id\":2,\"height\":1,\"pre_pow\":12,\"difficulty\":1", "JSON invalid blob"},
        {fields(2, hex_of_len(78)), "JSON invalid blob length"},
        {fields(2, hex_of_len(514)), "JSON invalid blob length"},
        {fields(2, hex_of_len(81)), "JSON invalid blob length"},
        {fields(2, "zz" + hex_of_len(78)), "JSON invalid blob"},
        {"\"job_id\":2,\"height\":1,\"pre_pow\":\"" + kPrePow + "\"", "JSON invalid difficulty"},
        {fields(2, kPrePow, "0"), "JSON invalid difficulty"},
        {fields(2, kPrePow, "-5"), "JSON invalid difficulty"},
        {fields(2, kPrePow, "\"1\""), "JSON invalid difficulty"},
        {fields(2, ""), "Work requested before it was received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        {
            basalt::LockGuard lock(pool_->pool_lock);
            // Raised before each case to show that a refused job clears the flag while the
            // previous job, id 1, stays in the snapshot.
            pool_->new_job = true;
        }
        LogCapture log;
        EXPECT_FALSE(stratum_handle_method_grin29(pool_, job_line("job", c.fields).c_str()));
        const std::string text = log.text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        EXPECT_NE(text.find("rpc2_job_decode"), std::string::npos);
        EXPECT_FALSE(new_job());
        EXPECT_EQ(snapshot().job_id, "1");
    }
    // The limits themselves: 80 and 512 hex digits are taken.
    EXPECT_TRUE(stratum_handle_method_grin29(
        pool_, job_line("job", fields(3, hex_of_len(80, 'b'))).c_str()));
    EXPECT_EQ(snapshot().job<Grin29Job>().data[39], 0xbb);
    EXPECT_EQ(snapshot().job<Grin29Job>().data[40], 40);  // beyond the shorter header: kept
    EXPECT_TRUE(stratum_handle_method_grin29(
        pool_, job_line("job", fields(4, hex_of_len(512, 'c'))).c_str()));
    EXPECT_EQ(snapshot().job<Grin29Job>().data[255], 0xcc);
    // Other methods and lines that are no method are not taken.
    for (const char* line :
         {"", "junk", "[1]", "{\"method\":\"keepalived\"}", "{\"method\":\"job\"}",
          "{\"id\":\"0\",\"result\":\"ok\",\"error\":null}"}) {
        EXPECT_FALSE(stratum_handle_method_grin29(pool_, line)) << line;
    }
}

// The record has no extranonce, so the chains are kept apart by the upper nonce half, which goes
// up by one for each push.
TEST_F(Grin29, EveryChainGetsItsOwnNoncePrefix) {
    BackendRuntime* rts[3];
    for (auto*& rt : rts) {
        rt = runtime_ctrl(ALGO_GRIN29);
        rt->push_work = capture_push;
    }
    ASSERT_TRUE(
        stratum_handle_method_grin29(pool_, job_line("job", fields(77, kPrePow, "16")).c_str()));
    PoolWork local;
    bool fresh = false;
    ASSERT_TRUE(generator_take_job(fe_, pool_, local, fresh));
    generator_push_all(fe_, pool_, local, fresh);
    ASSERT_EQ(pushed.size(), 3u);
    // Only the differences are compared, since the prefix may start anywhere. The unary plus makes
    // a temporary value, so the macro does not bind a reference to the record's field.
    EXPECT_EQ(+pushed[1].nonce_high, +pushed[0].nonce_high + 1);
    EXPECT_EQ(+pushed[2].nonce_high, +pushed[0].nonce_high + 2);
    for (const Grin29Work& w : pushed) {
        EXPECT_EQ(+w.job_no, 77);
        EXPECT_EQ(+w.nonce_low, 0u);
        // Difficulty 16 shifts the base target right by four bits, from 0xFFFF000000000000 to
        // 0x0FFFF00000000000.
        EXPECT_EQ(+w.target, 0x0FFFF00000000000ull);
        EXPECT_EQ(w.header[237], 237);
    }
}

TEST_F(Grin29, AnswersOfTheJobAreSubmittedWithTheirEdgesOthersAreStale) {
    connect();
    peer_.send("{\"id\":\"L1\",\"result\":\"ok\",\"error\":null}\n");
    ASSERT_TRUE(stratum_authorize_grin29(pool_));
    peer_.read_line();
    peer_.read_line();
    ASSERT_TRUE(stratum_handle_method_grin29(
        pool_, job_line("job", fields(12, kPrePow, "1", 500)).c_str()));
    Grin29Answer ans{};
    ans.job_no = 11;
    ans.nonce = 0x5eed00000000000bull;
    // The length is in bytes: 42 edges of 4 bytes are 168. It ends before edges[42], so the 99
    // stored there must not appear in the line.
    ans.sol_len = 42 * 4;
    for (int i = 0; i < 42; ++i) ans.edges[i] = 1000u * i;
    ans.edges[42] = 99;  // beyond the cycle: never sent
    // The global total carries over from other tests, so the checks use the difference. Job 11
    // adds one; job 12, the current one, adds none.
    const int64_t stale = total_stale;
    PoolWork local;
    submit_answer(fe_, &ans, local);
    EXPECT_EQ(total_stale - stale, 1);
    EXPECT_TRUE(peer_.silent(200));

    ans.job_no = 12;
    submit_answer(fe_, &ans, local);
    std::string pow;
    for (int i = 0; i < 42; ++i) pow += (i ? "," : "") + std::to_string(1000 * i);
    EXPECT_EQ(
        peer_.read_line(),
        "{\"id\":\"L1\",\"jsonrpc\":\"2.0\",\"method\":\"submit\",\"params\":{\"edge_bits\":29,"
        "\"height\":500,\"job_id\":12,\"nonce\":" +
            std::to_string(0x5eed00000000000bull) + ",\"pow\":[" + pow + "]}}\r");
    EXPECT_EQ(total_stale - stale, 1);
}

TEST_F(Grin29, ShareResults) {
    // A reply is counted if it has an id that is not null and either a result or an error. It is
    // accepted only when the error member is present and null, so "ok" without an error member is
    // a rejection.
    struct Case {
        const char* line;
        bool counted;
        bool accepted;
    } cases[] = {
        {"{\"id\":\"0\",\"result\":\"ok\",\"error\":null}", true, true},
        {"{\"id\":\"0\",\"result\":true,\"error\":null}", true, true},
        {"{\"id\":\"0\",\"result\":\"ok\"}", true, false},
        {"{\"id\":\"0\",\"result\":null,\"error\":\"too late\"}", true, false},
        {"{\"id\":\"0\",\"error\":{\"code\":-32501,\"message\":\"x\"}}", true, false},
        {"{\"result\":\"ok\",\"error\":null}", false, false},
        {"{\"id\":null,\"result\":true,\"error\":null}", false, false},
        {"{\"id\":\"0\"}", false, false},
        {"}{", false, false},
    };
    for (const Case& c : cases)
        expect_share_result(c.line, c.counted, c.counted && c.accepted, c.counted && !c.accepted);
    expect_reply_counted_once("{\"id\":\"0\",\"result\":\"ok\",\"error\":null}");
}

// Every submission carries the login's id: as many replies count as submissions went out.
TEST_F(Grin29, RepliesWithTheSharedIdCountNoMoreThanTheSubmissions) {
    LogCapture log;
    // The id is recorded as JSON text with its quotes. Two submissions under one id leave two
    // entries open, so the third reply finds nothing to match and accepted stays at 2.
    submit_record(pool_, "\"0\"", SubmitClock::now());
    submit_record(pool_, "\"0\"", SubmitClock::now());
    for (int i = 0; i < 3; ++i) reply("{\"id\":\"0\",\"result\":\"ok\",\"error\":null}");
    EXPECT_EQ(pool_->accepted, 2);
}

}  // namespace
