/*
 * Follows VBK mining work from pool commands to block headers, device records and submitted
 * shares. job_line and mempool_line build the commands, which go straight into
 * stratum_handle_method_vbk, while login and submission run over a scripted peer. A stored job is
 * taken up by the generator calls, which give each runtime its own timestamp, and capture_push
 * keeps the records. Answers are tied back to the job by the merkle root they carry, so a root
 * changed by a mempool update makes earlier answers stale. A job must be stored before an update
 * can change it, and the login must run before submissions get their proper ids.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backend/vbk.h"
#include "base/helpers.h"
#include "frontend/coins.h"
#include "frontend/pipeline.h"
#include "frontend/vbk.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "tests/frontend/coin_fixture.h"
#include "tests/pool/peer.h"
#include "tests/pool/pool_fixture.h"

namespace {

// The golden share of testdata/vectors/vbk_golden.json: these job fields, hashed with the
// timestamp 4000000000 and nonce 0x15777f6b, give a digest with 33 leading zero bits.
const char kGoldenHeader[] =
    "00d0b88d0002d4775296386092cf12344de3869fa7757d5286b1c351abc8ba29bafe4c170fa8a775c73a53d3587eef"
    "3c09a5d4c3"
    "ee6b28000a6f098d15777f6b";
// The first four bytes are zero and the fifth is 0xff, which gives the 32 leading zero bits that
// the difficulty checks expect.
const char kTarget[] = "00000000ffffffffffffffffffffffffffffffffffffffff";

using Fields =
    std::map<std::string, std::string>;  // field -> JSON text of its "data"; "" leaves it out

// Builds a job command from defaults and changes. Values are raw JSON, so a text needs its own
// quotes: "18" inside quotes sends a string and bare 18 a number. An empty value drops the field,
// which is how the tests make incomplete jobs.
std::string job_line(const Fields& changes = {}) {
    Fields f = {
        {"job_id", "17"},
        {"block_version", "2"},
        {"previous_block_hash", "\"000000000000000000000000d4775296386092cf12344de3\""},
        {"second_previous_block_hash", "\"000000000000000000000000000000869fa7757d5286b1c3\""},
        {"third_previous_block_hash", "\"00000000000000000000000000000051abc8ba29bafe4c17\""},
        {"merkle_root", "\"0fa8a775c73a53d3587eef3c09a5d4c3\""},
        {"block_index", "13678733"},
        {"timestamp", "4000000000"},
        {"difficulty", "175049101"},
        {"mining_target", std::string("\"") + kTarget + "\""},
        {"extra_nonce_start", "-5"},
    };
    for (const auto& [k, v] : changes) f[k] = v;
    std::string line = "{\"command\":\"MINING_JOB\"";
    for (const auto& [k, v] : f)
        if (!v.empty()) line += ",\"" + k + "\":{\"data\":" + v + ",\"type\":\"X\"}";
    return line + "}";
}

// root_field is the complete JSON value of new_merkle_root and not just its data, so a test can
// send an object without data or a bare string. An empty text leaves the member out.
std::string mempool_line(const std::string& root_field, const std::string& job_id = "18") {
    return "{\"command\":\"MINING_MEMPOOL_UPDATE\",\"job_id\":{\"data\":" + job_id +
           ",\"type\":\"JOB_ID\"}" +
           (root_field.empty() ? "" : ",\"new_merkle_root\":" + root_field) + "}";
}

std::vector<VbkWork> pushed;
std::mutex pushed_lock;
// Keeps a copy of the bytes rather than the pointer, so records can be compared after later
// pushes.
int capture_push(BackendRuntime*, const void* work) {
    VbkWork rec;
    std::memcpy(&rec, work, sizeof rec);
    std::lock_guard<std::mutex> lock(pushed_lock);
    pushed.push_back(rec);
    return 0;
}

// Reads four bytes with the highest first, the order of the header's number fields: ee 6b 28 00
// gives 4000000000. The casts come before the shifts because a byte of 0x80 or more, moved up by
// 24 as a plain int, would reach the sign bit.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

class Vbk : public CoinTest<ALGO_VBK> {
protected:
    void SetUp() override {
        pushed.clear();
        // Saved before it is changed, because the log level is global and must be given back to
        // the tests that follow.
        saved_log_level_ = opt_log_level;
        opt_log_level = LOG_DEBUG;  // the login and share steps report at debug level
        CoinTest::SetUp();
    }
    void TearDown() override {
        // The base is taken down first, so its own teardown still runs at the debug level.
        CoinTest::TearDown();
        opt_log_level = saved_log_level_;
    }
    // Sets the flag to a known value, so a test can tell a call that clears it from one that
    // leaves it alone.
    void set_new_job(bool v) {
        basalt::LockGuard lock(pool_->pool_lock);
        pool_->new_job = v;
    }
    int saved_log_level_ = 0;
};

TEST_F(Vbk, TableIsFilledForVbk) {
    ASSERT_NE(fe_, nullptr);
    EXPECT_EQ(fe_->runtime_type, ALGO_VBK);
    EXPECT_EQ(fe_->login, stratum_login_vbk);
    EXPECT_EQ(fe_->prepare_upstream_work, stratum_prepare_upstream_work_vbk);
    EXPECT_STREQ(fe_->hashrate_unit, "H");
}

// The server speaks first: its capabilities come unasked, then one reply for each of the two
// requests. Those use ids 1 and 2, and the submit ids then start from their own base. Only the
// last six of the ten flag digits are needed here, so the leading zeros do no harm.
TEST_F(Vbk, LoginSendsAuthThenSubscribeAndStartsSubmitIdsAt2500000) {
    connect();
    free(pool_->rpc_user);
    pool_->rpc_user = strdup("wor\"ker");
    peer_.send(
        "{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":\"0000111111\",\"type\":"
        "\"BITFLAG\"}}\n"
        "{\"command\":\"MINING_AUTH_SUCCESS\"}\n{\"command\":\"MINING_SUBSCRIBE_SUCCESS\"}\n");
    EXPECT_TRUE(stratum_login_vbk(pool_));
    EXPECT_EQ(peer_.read_line(),
              "{\"command\":\"MINING_AUTH\",\"password\":{\"data\":\"x\",\"type\":\"PASSWORD\"},"
              "\"request_id\":{\"data\":1,\"type\":\"REQUEST_ID\"},\"username\":{\"data\":"
              "\"wor\\\"ker\",\"type\":\"USERNAME\"}}");
    EXPECT_EQ(
        peer_.read_line(),
        "{\"command\":\"MINING_SUBSCRIBE\",\"request_id\":{\"data\":2,\"type\":\"REQUEST_ID\"},"
        "\"update_frequency_ms\":{\"data\":100,\"type\":\"FREQUENCY_MS\"}}");
    EXPECT_EQ(pool_->next_req_id, kVbkFirstSubmitId);
}

TEST_F(Vbk, CapabilityFlags) {
    // The flags are read from the right, with MINING_AUTH last and MINING_MEMPOOL_UPDATE_ACK sixth
    // from the end. So "111110" lacks the first and "011111" the second. Five digits are too few,
    // and a JSON number isn't accepted in place of the text.
    struct Case {
        const char* line;
        bool ok;
        std::vector<std::string> logged;
        std::vector<std::string> not_logged;
    } cases[] = {
        {"{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":\"111111\"}}",
         true,
         {"supports all necessary commands (bitflag: 111111)"},
         {}},
        {"{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":\"011111\"}}",
         false,
         {"does not support MINING_MEMPOOL_UPDATE_ACK according to its bitflag (011111)"},
         {"support MINING_AUTH ", "MINING_SUBSCRIBE ", "MINING_RESET_ACK "}},
        {"{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":\"111110\"}}",
         false,
         {"does not support MINING_AUTH according to"},
         {"MINING_MEMPOOL"}},
        {"{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":\"11111\"}}",
         false,
         {"The server did not send a valid capabilities command!"},
         {}},
        {"{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":111111}}",
         false,
         {"The server did not send a valid capabilities command!"},
         {}},
        {"{\"command\":\"CAPABILITIES\"}",
         false,
         {"The server did not send a valid capabilities command!"},
         {}},
        {"{\"command\":\"MINING_JOB\"}",
         false,
         {"Server did not send its capabilities at the beginning of the setup process! Instead, it "
          "sent the command: "
          "{\"command\":\"MINING_JOB\"}"},
         {}},
        {"{\"capabilities\":1}", false, {"JSON does not have 'command' object"}, {}},
        {"not json", false, {"JSON decode failed("}, {}},
    };
    // One connection serves all the cases, so each call must take exactly one line, even a bad
    // one; a line left over would be read by the next case.
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        peer_.send(std::string(c.line) + "\n");
        LogCapture log;
        EXPECT_EQ(stratum_capabilities_vbk(pool_), c.ok);
        for (const std::string& s : c.logged) EXPECT_NE(log.text().find(s), std::string::npos) << s;
        // A missing flag must be reported alone, without naming commands the server does support.
        for (const std::string& s : c.not_logged)
            EXPECT_EQ(log.text().find(s), std::string::npos) << s;
    }
}

// The reason may be an object with data or a plain text, and both must reach the log. A failure
// without a reason, or a success meant for the other request, counts as an invalid reply.
TEST_F(Vbk, RefusedAuthOrSubscribeFailsWithTheReason) {
    struct Case {
        bool subscribe;
        const char* reply;
        const char* logged;
    } cases[] = {
        {false, "{\"command\":\"MINING_AUTH_FAILURE\",\"reason\":{\"data\":\"bad password\"}}",
         "Unable to authenticate to the server: bad password"},
        {false, "{\"command\":\"MINING_AUTH_FAILURE\"}",
         "The server did not send a valid mining authentication response command!"},
        {false, "{\"command\":\"MINING_SUBSCRIBE_SUCCESS\"}",
         "The server did not send a valid mining authentication response command!"},
        {true, "{\"command\":\"MINING_SUBSCRIBE_FAILURE\",\"reason\":\"full\"}",
         "Unable to subscribe to the server: full"},
        {true, "[]", "The server did not send a valid mining subscription response command!"},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        // 7 is neither a login id nor the first submit id, so the check below shows whether the
        // call changed it: authorize leaves it alone and subscribe resets it.
        pool_->next_req_id = 7;
        peer_.send(std::string(c.reply) + "\n");
        LogCapture log;
        EXPECT_FALSE(c.subscribe ? stratum_subscribe_vbk(pool_) : stratum_authorize_vbk(pool_));
        EXPECT_NE(log.text().find(c.logged), std::string::npos);
        // Every subscription, failed or not, restarts the submit ids.
        EXPECT_EQ(pool_->next_req_id, c.subscribe ? kVbkFirstSubmitId : 7);
        // Takes away the request this case sent, so it doesn't pile up for the next one.
        peer_.read_line();
    }
    peer_.drop();  // the reply never comes
    LogCapture log;
    EXPECT_FALSE(stratum_authorize_vbk(pool_));
    EXPECT_NE(log.text().find("stratum_authorize_vbk stratum_recv_line failed!"),
              std::string::npos);
}

// The header holds the block index in 4 bytes, the version in 2, the last 12, 9 and 9 bytes of the
// three earlier hashes, 16 bytes of merkle root, then timestamp, difficulty and nonce in 4 each: 4
// + 2 + 12 + 9 + 9 + 16 + 4 + 4 + 4 = 64.
TEST_F(Vbk, JobBuildsTheGoldenHeader) {
    EXPECT_TRUE(stratum_handle_method_vbk(pool_, job_line().c_str()));
    EXPECT_TRUE(new_job());
    const PoolWork w = snapshot();
    const VbkJob& job = w.job<VbkJob>();
    uint8_t golden[64];
    ASSERT_TRUE(hex2bin(golden, kGoldenHeader, 64));
    // 60 bytes are compared because the last four are the nonce, which is still zero in a new job
    // and is found by the chips.
    EXPECT_EQ(std::memcmp(job.header, golden, 60), 0);
    EXPECT_EQ(be32(job.header + 60), 0u);
    EXPECT_EQ(w.job_id, "17");
    EXPECT_EQ(job.job_no, 17u);
    EXPECT_EQ(job.timestamp, 4000000000u);
    // The signed value is kept as its unsigned 64-bit pattern, and the submission must turn it
    // back into -5.
    EXPECT_EQ(job.extra_nonce, static_cast<uint64_t>(-5));
    EXPECT_EQ(job.difficulty, 175049101.0);
    EXPECT_EQ(pool_->pool_diff, 175049101.0);
    EXPECT_EQ(job.target[3], 0);
    EXPECT_EQ(job.target[4], 0xff);
    // Four zero bytes and then 0xff make 4 * 8 + 0 = 32. This is a separate figure from the pool's
    // difficulty of 175049101.
    EXPECT_EQ(target_to_diff_vbk(job.target), 32);

    ASSERT_TRUE(stratum_handle_method_vbk(
        pool_, job_line({{"block_index", "16909060"}, {"block_version", "1115398"}}).c_str()));
    const uint8_t want[] = {1, 2, 3, 4, 5, 6};  // 0x01020304 and the low 16 bits of 0x110506
    EXPECT_EQ(std::memcmp(snapshot().job<VbkJob>().header, want, 6), 0);
}

TEST_F(Vbk, HostileJobsAreRefusedAndLeaveTheWorkAlone) {
    ASSERT_TRUE(stratum_handle_method_vbk(pool_, job_line().c_str()));
    // Kept as the reference: after each bad line the pool's id and header must still equal these.
    const PoolWork before = snapshot();
    // The two bad digits lie ahead of the last nine bytes, the part the header uses, and the job
    // must be refused all the same.
    const std::string bad_hex = "\"0000000000000000000000zz000000869fa7757d5286b1c3\"";
    // Each line, and whether it is a (refused) job rather than no job at all.
    const std::vector<std::pair<std::string, bool>> lines = {
        {"not json", false},
        {"", false},
        {"{\"command\":\"MINING_JOB\"}", true},
        {"{\"command\":7}", false},
        {"[\"MINING_JOB\"]", false},
        {"{\"command\":\"MINING_JOB\",\"job_id\":18}", true},  // fields without "data"
        {job_line({{"merkle_root", ""}}), true},
        {job_line({{"extra_nonce_start", ""}}), true},
        {job_line({{"job_id", "\"18\""}}), true},
        {job_line({{"job_id", "4294967296"}}), true},             // over-long: no 32-bit job number
        {job_line({{"job_id", "99999999999999999999"}}), false},  // not even a 64-bit number
        {job_line({{"timestamp", "-1"}}), true},
        {job_line({{"timestamp", "1.5"}}), true},
        {job_line({{"difficulty", "-1"}}), true},
        {job_line({{"difficulty", "4294967296"}}), true},
        {job_line({{"difficulty", "9223372036854775808"}}), false},  // 2^63
        {job_line({{"difficulty", "null"}}), true},
        {job_line({{"block_index", "\"1\""}}), true},
        {job_line({{"previous_block_hash", "\"00112233\""}}), true},
        {job_line({{"previous_block_hash", "12"}}), true},
        {job_line({{"second_previous_block_hash", bad_hex}}), true},
        {job_line({{"merkle_root", "\"0fa8a775c73a53d3587eef3c09a5d4c\""}}), true},  // 31 digits
        {job_line({{"merkle_root", "\"0fa8a775c73a53d3587eef3c09a5d4cg\""}}), true},
        {job_line({{"mining_target", "\"00000000ffffffffffffffffffffffffffffffffffffff\""}}), true},
        {job_line({{"mining_target", "\"00000000ffffffffffffffffffffffffffffffffffff-fff\""}}),
         true},
    };
    for (const auto& [line, is_job] : lines) {
        SCOPED_TRACE(line);
        // Raised before each line, so a refused job, which clears the flag, can be told from a
        // line that is no job, which leaves it up.
        set_new_job(true);
        LogCapture log;
        EXPECT_FALSE(stratum_handle_method_vbk(pool_, line.c_str()));
        const PoolWork w = snapshot();
        EXPECT_EQ(w.job_id, before.job_id);
        // The whole header is compared, because a job that fails on a late field must not leave
        // its earlier fields behind.
        EXPECT_EQ(std::memcmp(w.job<VbkJob>().header, before.job<VbkJob>().header, 64), 0);
        // Not a job (numbers beyond 64 bits do not decode): the flag is left alone; a
        // refused job clears it.
        EXPECT_EQ(new_job(), !is_job);
    }
}

// These sit just inside the limits: 0 and 4294967295 are the ends of the 32-bit difficulty, and
// -2147483648 is the lowest signed 32-bit job id. Longer texts are cut to the 16 bytes of root and
// 24 bytes of target that are needed.
TEST_F(Vbk, UnusualButWellFormedJobsAreTaken) {
    struct Case {
        Fields f;
        uint32_t difficulty;
    } cases[] = {
        {{{"difficulty", "0"}}, 0},
        {{{"difficulty", "4294967295"}, {"job_id", "-2147483648"}}, 0xffffffff},
        // Odd and longer texts: the fixed-width prefixes are what the header needs.
        {{{"merkle_root", "\"0fa8a775c73a53d3587eef3c09a5d4c3abc\""},
          {"mining_target", std::string("\"") + kTarget + "fffffffffffffffff\""}},
         175049101},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(stratum_handle_method_vbk(pool_, job_line(c.f).c_str()));
        // Offset 56 is the difficulty, stored with its highest byte first.
        EXPECT_EQ(be32(snapshot().job<VbkJob>().header + 56), c.difficulty);
    }
    EXPECT_EQ(snapshot().job_id, "17");
    EXPECT_TRUE(stratum_handle_method_vbk(pool_, job_line({{"job_id", "-2147483648"}}).c_str()));
    // The id is kept as signed decimal text, although the job number taken from it is unsigned.
    EXPECT_EQ(snapshot().job_id, "-2147483648");
}

// An update changes the merkle root and the job id of the stored job and leaves the other header
// fields alone.
TEST_F(Vbk, MempoolUpdateReplacesTheMerkleRootAndMakesANewJob) {
    LogCapture log;
    // Nothing to update before the first job.
    EXPECT_FALSE(stratum_handle_method_vbk(
        pool_, mempool_line("{\"data\":\"11111111111111111111111111111111\"}").c_str()));
    ASSERT_TRUE(stratum_handle_method_vbk(pool_, job_line().c_str()));
    // Stands for the copy a generator holds: it matches the pool until the update arrives and then
    // counts as outdated, which is what brings the new root to the devices.
    PoolWork local = snapshot();
    {
        basalt::LockGuard lock(pool_->job_lock);
        EXPECT_EQ(check_job_vbk(&local, pool_), kJobSame);
    }

    EXPECT_TRUE(stratum_handle_method_vbk(
        pool_, mempool_line("{\"data\":\"00112233445566778899aabbccddeeff\"}").c_str()));
    EXPECT_TRUE(new_job());
    {
        basalt::LockGuard lock(pool_->job_lock);
        EXPECT_EQ(check_job_vbk(&local, pool_), kJobNew);
        EXPECT_EQ(pool_->work.job_id, "18");
        EXPECT_EQ(pool_->work.job<VbkJob>().job_no, 18u);
        // Bytes 36 to 51 are the merkle root, so the new root's first byte 0x00 and last byte 0xff
        // mark both ends. Byte 52 is the first byte of the timestamp 0xee6b2800.
        EXPECT_EQ(pool_->work.job<VbkJob>().header[36], 0x00);
        EXPECT_EQ(pool_->work.job<VbkJob>().header[51], 0xff);
        EXPECT_EQ(pool_->work.job<VbkJob>().header[52], 0xee);  // the rest stays
    }
    // A job id that is no integer reads as 0.
    EXPECT_TRUE(stratum_handle_method_vbk(
        pool_, mempool_line("{\"data\":\"ffffffffffffffffffffffffffffffff\"}", "\"x\"").c_str()));
    EXPECT_EQ(snapshot().job_id, "0");

    // Updates without a usable root are refused; the work and the process go on.
    const PoolWork before = snapshot();
    // In turn: no root, no data, null, a number, a bare text in place of the object, too few
    // digits, and digits that aren't hex.
    for (const std::string root :
         {"", "{}", "{\"data\":null}", "{\"data\":12}", "\"00112233445566778899aabbccddeeff\"",
          "{\"data\":\"0011\"}", "{\"data\":\"zz112233445566778899aabbccddeeff\"}"}) {
        SCOPED_TRACE(root);
        // Raised first, so the check after the call proves that a refused update clears the flag.
        set_new_job(true);
        EXPECT_FALSE(stratum_handle_method_vbk(pool_, mempool_line(root).c_str()));
        EXPECT_FALSE(new_job());
        EXPECT_EQ(std::memcmp(snapshot().job<VbkJob>().header, before.job<VbkJob>().header, 64), 0);
        EXPECT_EQ(snapshot().job_id, before.job_id);
    }
}

TEST_F(Vbk, ShareResultsCountOnlySubmitReplies) {
    {
        // The reasons are global, so they are emptied before exact counts are compared.
        basalt::LockGuard lock(reject_reason_lock);
        reject_reason_map.clear();
        reject_reason_counter = 0;
    }
    // A line that decodes as JSON is reported as handled even when it changes no share count, such
    // as an unknown command or a refused job. Text that doesn't decode returns false.
    struct Case {
        std::string line;
        bool handled;
        int accepted, rejected;
    } cases[] = {
        {"{\"command\":\"MINING_SUBMIT_SUCCESS\",\"request_id\":{\"data\":2500000}}", true, 1, 0},
        {"{\"command\":\"MINING_SUBMIT_FAILURE\",\"reason\":{\"data\":\"stale\",\"type\":"
         "\"REASON\"}}",
         true, 0, 1},
        {"{\"command\":\"MINING_SUBMIT_FAILURE\",\"reason\":{\"data\":5}}", true, 0, 1},
        {"{\"command\":\"MINING_SUBMIT_FAILURE\"}", true, 0, 1},
        {job_line({{"merkle_root", ""}}), true, 0, 0},  // a refused job is no share
        {"{\"command\":\"CAPABILITIES\"}", true, 0, 0},
        {"{\"command\":\"SOMETHING_NEW\"}", true, 0, 0},
        {"{\"id\":3,\"result\":true,\"error\":null}", true, 0, 0},
        {"garbage", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) expect_share_result(c.line, c.handled, c.accepted, c.rejected);
    expect_reply_counted_once(
        "{\"command\":\"MINING_SUBMIT_SUCCESS\",\"request_id\":{\"data\":2500000}}");
    expect_reply_counted_once("{\"command\":\"MINING_SUBMIT_SUCCESS\"}");
    basalt::LockGuard lock(reject_reason_lock);
    ASSERT_NE(reject_reason_map.get("stale"), nullptr);
    // One comes from the reason whose data is the number 5 and one from the failure with no
    // reason; neither gives a text to file it under.
    EXPECT_EQ(*reject_reason_map.get("NULL"), 2);
}

// Replies without a request id answer the oldest submissions, never more than went out; a
// reply naming an id answers that submission.
TEST_F(Vbk, RepliesWithoutAnIdCountNoMoreThanTheSubmissions) {
    LogCapture log;
    submit_record(pool_, "2500000", SubmitClock::now());
    submit_record(pool_, "2500001", SubmitClock::now());
    submit_record(pool_, "2500002", SubmitClock::now());
    reply("{\"command\":\"MINING_SUBMIT_SUCCESS\",\"request_id\":{\"data\":2500001}}");
    for (int i = 0; i < 3; ++i) reply("{\"command\":\"MINING_SUBMIT_FAILURE\"}");
    EXPECT_EQ(pool_->accepted, 1);
    EXPECT_EQ(pool_->rejected, 2);
    EXPECT_EQ(submits_outstanding(pool_), 0u);
}

// This one reason does more than count a reject: it also closes the connection and clears the
// new-job flag, so the generator isn't woken for the old connection's work.
TEST_F(Vbk, TimeTooNewDisconnects) {
    connect();
    set_new_job(true);
    LogCapture log;
    // A reply counts only against a submission that is waiting, so one is recorded before the
    // failure comes in.
    submit_record(pool_, "", SubmitClock::now());
    EXPECT_TRUE(stratum_handle_response_vbk(
        "{\"command\":\"MINING_SUBMIT_FAILURE\",\"reason\":{\"data\":\"time-too-new\"}}", pool_));
    EXPECT_EQ(stratum_sock(pool_), -1);
    EXPECT_FALSE(new_job());
    EXPECT_EQ(pool_->rejected, 1);
    EXPECT_NE(log.text().find("Stratum connection interrupted"), std::string::npos);
    EXPECT_NE(log.text().find("Submitting a share failed for the following reason: time-too-new"),
              std::string::npos);
}

// The chains get the same job and differ in the timestamp, which therefore must not repeat, either
// between chains or from one cycle to the next.
TEST_F(Vbk, ChainsGetDistinctNeverDecreasingTimestamps) {
    BackendRuntime* rts[3];
    for (auto*& rt : rts) {
        rt = runtime_ctrl(ALGO_VBK);
        rt->push_work = capture_push;
    }
    // The job's time lies ahead: the first chain hashes the job's own timestamp.
    ASSERT_TRUE(stratum_handle_method_vbk(pool_, job_line().c_str()));
    PoolWork local;
    bool fresh = false;
    ASSERT_TRUE(generator_take_job(fe_, pool_, local, fresh));
    ASSERT_TRUE(fresh);
    generator_push_all(fe_, pool_, local, fresh);
    ASSERT_EQ(pushed.size(), 3u);
    uint8_t golden[64];
    ASSERT_TRUE(hex2bin(golden, kGoldenHeader, 64));
    // Chain i hashes the job's time plus i. The record's own timestamp and the one inside the
    // header at offset 52 must agree, because the answer is submitted with that time.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pushed[i].timestamp, 4000000000u + i);
        EXPECT_EQ(be32(pushed[i].header + 52), 4000000000u + i);
        EXPECT_EQ(pushed[i].job_no, 17u);
        EXPECT_EQ(pushed[i].expected_diff, 32u);
        EXPECT_EQ(pushed[i].pool_no, pool_->pool_no);
        EXPECT_EQ(pushed[i].target[4], 0xff);
    }
    // The first chain adds 0, so its header equals the golden one up to the nonce.
    EXPECT_EQ(std::memcmp(pushed[0].header, golden, 60), 0);
    // The next cycle of the same job goes on from the last timestamp.
    fresh = false;
    ASSERT_TRUE(generator_take_job(fe_, pool_, local, fresh));
    EXPECT_FALSE(fresh);
    generator_push_all(fe_, pool_, local, fresh);
    // The first cycle used up to 4000000002, so the second starts one above it rather than at the
    // job's time again.
    EXPECT_EQ(pushed[3].timestamp, 4000000003u);

    // A job from the past: every chain gets the current time, the same second or later.
    ASSERT_TRUE(stratum_handle_method_vbk(
        pool_,
        job_line({{"timestamp", "1000"}, {"merkle_root", "\"00000000000000000000000000000000\""}})
            .c_str()));
    // Read before the push, so it is a lower bound for the times given out.
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_TRUE(generator_take_job(fe_, pool_, local, fresh));
    generator_push_all(fe_, pool_, local, true);
    ASSERT_EQ(pushed.size(), 9u);
    // The two cycles before this left records 0 to 5, so the new ones begin at 6.
    for (std::size_t i = 6; i < pushed.size(); ++i) {
        EXPECT_GE(pushed[i].timestamp, now);
        // Three chains get now, now + 1 and now + 2; the bound allows one more second in case the
        // clock moves on during the push.
        EXPECT_LE(pushed[i].timestamp, now + 3);
        if (i > 6) {
            EXPECT_GT(pushed[i].timestamp, pushed[i - 1].timestamp);
        }
    }
    // A job at the end of 32-bit time stays there rather than wrapping to 0.
    ASSERT_TRUE(stratum_handle_method_vbk(
        pool_, job_line({{"timestamp", "4294967295"},
                         {"merkle_root", "\"10000000000000000000000000000000\""}})
                   .c_str()));
    ASSERT_TRUE(generator_take_job(fe_, pool_, local, fresh));
    generator_push_all(fe_, pool_, local, true);
    // 4294967295 is the largest 32-bit value, so adding a chain's offset would wrap round to the
    // smallest times; the last chain must keep the maximum.
    EXPECT_EQ(pushed.back().timestamp, 4294967295u);
}

TEST_F(Vbk, SubmissionsCarryTheAnswerAndCountTheRequestIds) {
    connect();
    peer_.send(
        "{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":\"111111\"}}\n"
        "{\"command\":\"MINING_AUTH_SUCCESS\"}\n{\"command\":\"MINING_SUBSCRIBE_SUCCESS\"}\n");
    // The login sets the first submit id, which the request_id of 2500000 below depends on.
    ASSERT_TRUE(stratum_login_vbk(pool_));
    // These two reads take away the auth and subscribe requests, so the next line read is the
    // submission.
    peer_.read_line();
    peer_.read_line();
    ASSERT_TRUE(stratum_handle_method_vbk(pool_, job_line().c_str()));
    runtime_ctrl(ALGO_VBK);

    VbkAnswer ans{};
    ans.pool_no = pool_->pool_no;
    ans.nonce = 0x15777f6b;
    ans.timestamp = 4000000000u;
    // The answer names its job by the merkle root, taken here from bytes 36 to 51 of the header,
    // and the job id 17 in the line is then filled in from the pool's work.
    std::memcpy(ans.merkle_root, snapshot().job<VbkJob>().header + 36, 16);
    PoolWork local;
    submit_answer(fe_, &ans, local);
    // The nonce 0x15777f6b is written in decimal as 360152939, and the stored extra nonce comes
    // out signed again as -5.
    EXPECT_EQ(
        peer_.read_line(),
        "{\"command\":\"MINING_SUBMIT\",\"request_id\":{\"data\":2500000,\"type\":\"REQUEST_ID\"},"
        "\"job_id\":{\"data\":17,\"type\":\"JOB_ID\"},\"nTime\":{\"data\":4000000000,\"type\":"
        "\"TIMESTAMP\"},"
        "\"nonce\":{\"data\":360152939,\"type\":\"NONCE\"},\"extra_nonce\":{\"data\":-5,\"type\":"
        "\"EXTRA_NONCE\"}}");
    ans.nonce += 1;  // another share: the same one is never sent twice
    submit_answer(fe_, &ans, local);
    EXPECT_NE(peer_.read_line().find("{\"data\":2500001,"), std::string::npos);

    // An answer found under a merkle root that has since changed is stale.
    ASSERT_TRUE(stratum_handle_method_vbk(
        pool_, mempool_line("{\"data\":\"00112233445566778899aabbccddeeff\"}").c_str()));
    // The answer still carries the old root, so it must add one to the stale total, and nothing
    // may reach the peer.
    const int64_t stale = total_stale;
    LogCapture log;
    submit_answer(fe_, &ans, local);
    EXPECT_EQ(total_stale - stale, 1);
    EXPECT_TRUE(peer_.silent(200));
    EXPECT_NE(log.text().find("vbk answer's job has been retired"), std::string::npos);
}

// Zero bits are counted over the first 8 bytes, so 64 is the highest result and byte 8 has no
// effect. With t[4] at 0x0f the count is 4 * 8 + 4 = 36, and a set top bit in t[0] gives 0.
TEST_F(Vbk, TargetToDiffCountsTheFirstEightBytes) {
    uint8_t t[24] = {};
    EXPECT_EQ(target_to_diff_vbk(t), 64);
    t[8] = 1;  // beyond the first 8 bytes
    EXPECT_EQ(target_to_diff_vbk(t), 64);
    t[4] = 0x0f;
    EXPECT_EQ(target_to_diff_vbk(t), 36);
    t[0] = 0x80;
    EXPECT_EQ(target_to_diff_vbk(t), 0);
}

}  // namespace
