/*
 * Exercises the BEAM front end: login by API key, jobs and their packed difficulty, cancellation,
 * and the way of a solution back to the pool. The coin's own table uses TLS, so the fixture
 * installs a copy with plain transport calls and leaves the original for the table checks. Job
 * lines go mostly straight to the method handler, which stores the work and raises new_job; the
 * generator then passes it to a captured push. The job id travels as text from the pool, as a
 * 64-bit number in backend records and answers, and as text again in the submission.
 */
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "backend/beam.h"
#include "frontend/beam.h"
#include "frontend/coins.h"
#include "frontend/pipeline.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "pool/tls.h"
#include "pow/beam.h"
#include "tests/frontend/coin_fixture.h"
#include "tests/pool/peer.h"
#include "tests/pool/pool_fixture.h"

namespace {

// 32 bytes whose first is 00 and last ff, so the tests can recognise both ends in the job data.
const std::string kInput = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::vector<BeamWork> pushed;
// Replaces a runtime's push_work and keeps a copy of the record, since only an untyped pointer to
// it is passed.
int capture_push(BackendRuntime*, const void* work) {
    BeamWork rec;
    std::memcpy(&rec, work, sizeof rec);
    pushed.push_back(rec);
    return 0;
}

// The id and the difficulty are inserted as raw JSON text: the id may contain escapes, and the
// difficulty is a number without quotes. The default 402653184 is 0x18000000.
std::string job(const std::string& id, const std::string& input = kInput,
                const std::string& diff = "402653184") {
    return "{\"method\":\"job\",\"id\":\"" + id + "\",\"input\":\"" + input +
           "\",\"difficulty\":" + diff + ",\"jsonrpc\":\"2.0\"}";
}

// The BEAM table with the plain transport, so a plain local peer can stand in for the pool.
class Beam : public CoinTest<ALGO_BEAM> {
protected:
    void SetUp() override {
        pushed.clear();
        CoinTest::SetUp();
        // Copied after the shared set-up because that is what fills fe_. Only the four transport
        // calls differ, so the rest of the copy behaves as the coin's own table.
        plain_ = *fe_;
        plain_.connect = stratum_connect;
        plain_.disconnect = stratum_disconnect;
        plain_.recv_line = stratum_recv_line;
        plain_.send_line = stratum_send_line;
        set_pool_protocol(&plain_);
    }
    // Puts the coin's table back before the pools are reset and before plain_, a member of this
    // fixture, goes away while still installed.
    void TearDown() override {
        set_pool_protocol(fe_);
        CoinTest::TearDown();
    }
    // The job with this id, taken by the work generator and pushed to the captured chain.
    void push_job(const std::string& id) {
        runtime_ctrl(ALGO_BEAM)->push_work = capture_push;
        // A failed ASSERT leaves only this helper, not the calling test, so callers check the size
        // of pushed themselves.
        ASSERT_TRUE(stratum_handle_method_beam(pool_, job(id).c_str()));
        PoolWork local;
        bool fresh = false;
        ASSERT_TRUE(generator_take_job(fe_, pool_, local, fresh));
        generator_push_all(fe_, pool_, local, fresh);
    }
    FrontendRuntime plain_{};
};

// Looks at fe_, not at the plain copy the fixture installs, so the TLS entries can be compared.
TEST_F(Beam, TableSpeaksTlsAndCountsSolutions) {
    EXPECT_EQ(fe_->runtime_type, ALGO_BEAM);
    EXPECT_STREQ(fe_->hashrate_unit, "Sol");
    EXPECT_EQ(fe_->connect, &stratum_connect_ssl);
    EXPECT_EQ(fe_->disconnect, &stratum_disconnect_ssl);
    EXPECT_EQ(fe_->recv_line, &stratum_recv_line_ssl);
    EXPECT_EQ(fe_->send_line, &stratum_send_line_ssl);
    // The argument is not needed for the result: a null target gives 0.
    EXPECT_EQ(fe_->target_to_diff(nullptr), 0);
    EXPECT_TRUE(coin_for(ALGO_BEAM)->json_rpc2);
}

// The pool's user name is sent as the API key. A job that arrives in place of the login reply also
// counts as success, and it is stored like one that comes later.
TEST_F(Beam, LoginSendsTheApiKeyAndTakesTrueOrAnEarlyJob) {
    connect();
    peer_.send("{\"id\":\"login\",\"result\":true,\"error\":null,\"jsonrpc\":\"2.0\"}\n");
    EXPECT_TRUE(stratum_login_beam(pool_));
    EXPECT_EQ(peer_.read_line(),
              "{\"method\":\"login\",\"api_key\":\"worker\",\"id\":\"login\",\"jsonrpc\":\"2.0\"}");

    peer_.send(job("5") + "\n");
    EXPECT_TRUE(stratum_login_beam(pool_));
    EXPECT_EQ(snapshot().job_id, "5");
    EXPECT_TRUE(new_job());
}

// Only the JSON value true logs in; the string "true" is refused. A missing error is logged as
// null, and a reply without a result or one that is no object fails with its own message.
TEST_F(Beam, RefusedOrMalformedLoginFails) {
    struct Case {
        const char* reply;
        const char* logged;
    } cases[] = {
        {"{\"id\":\"login\",\"result\":false,\"error\":\"bad key\"}",
         "rpc2_login_decode_beam: fail, error: bad key"},
        {"{\"id\":\"login\",\"result\":false,\"error\":null}",
         "rpc2_login_decode_beam: fail, error: null"},
        {"{\"id\":\"login\",\"result\":\"true\"}", "rpc2_login_decode_beam: fail, error: null"},
        {"{\"id\":\"login\",\"error\":null}", "JSON invalid result"},
        {"not json", "JSON decode failed("},
        {"[true]", "JSON invalid result"},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        peer_.send(std::string(c.reply) + "\n");
        LogCapture log;
        EXPECT_FALSE(stratum_login_beam(pool_));
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        // Takes this attempt's request off the connection, which the cases share.
        peer_.read_line();
    }
    peer_.drop();
    EXPECT_FALSE(stratum_login_beam(pool_));  // no reply line at all
}

TEST_F(Beam, JobFillsTheSnapshotWithThePackedDifficulty) {
    // The bytes the input does not cover keep their content.
    {
        basalt::LockGuard lock(pool_->job_lock);
        // Filler that differs from the input, so that the check of byte 32 shows where a 32-byte
        // input stops writing.
        std::memset(pool_->work.job<BeamJob>().data, 0x5a, kBeamDataBytes);
        pool_->work.cancel = 1;
        // A cancel mark and old solution bytes, both of which the next job has to clear.
        pool_->work.extra.assign(104, 1);
    }
    EXPECT_TRUE(
        stratum_handle_method_beam(pool_, job("12", kInput, "410517504").c_str()));  // 0x18780000
    EXPECT_TRUE(new_job());
    const PoolWork w = snapshot();
    const BeamJob& j = w.job<BeamJob>();
    EXPECT_EQ(w.job_id, "12");
    EXPECT_EQ(w.cancel, 0);
    EXPECT_TRUE(w.extra.empty());
    EXPECT_EQ(j.data[0], 0x00);
    EXPECT_EQ(j.data[31], 0xff);
    EXPECT_EQ(j.data[32], 0x5a);
    // 0x18780000 splits into the top byte 0x18 = 24 and the lower 24 bits 0x780000. The difficulty
    // is (2^24 + 0x780000) * 2^(24 - 24) = 24641536.
    EXPECT_EQ(j.difficulty, (16777216.0 + 0x780000) * 1.0);
    EXPECT_EQ(pool_->pool_diff, j.difficulty);
    // The packed value is stored with its lowest byte first, and the remaining 28 target bytes are
    // ff.
    const uint8_t packed[4] = {0x00, 0x00, 0x78, 0x18};
    EXPECT_EQ(std::memcmp(j.target, packed, 4), 0);
    for (int i = 4; i < 32; ++i) EXPECT_EQ(j.target[i], 0xff);

    // A real-number difficulty is 1.0 with a zero packed value; the method name has no case.
    EXPECT_TRUE(stratum_handle_method_beam(
        pool_, "{\"method\":\"JOB\",\"id\":\"13\",\"input\":\"aa\",\"difficulty\":2.5}"));
    const PoolWork w2 = snapshot();
    EXPECT_EQ(w2.job<BeamJob>().difficulty, 1.0);
    EXPECT_EQ(w2.job<BeamJob>().target[0], 0);
    EXPECT_EQ(w2.job<BeamJob>().target[3], 0);
    EXPECT_EQ(w2.job<BeamJob>().data[1], 0x11);  // only byte 0 replaced
}

// A bad line keeps the stored job but lowers new_job, so the flag does not announce work that was
// refused.
TEST_F(Beam, MalformedJobsLeaveThePreviousJobAndClearTheFlag) {
    ASSERT_TRUE(stratum_handle_method_beam(pool_, job("1").c_str()));
    // 514 digits, or 257 bytes: one byte more than the data field holds.
    const std::string over_long(2 * kBeamDataBytes + 2, 'a');
    struct Case {
        std::string line;
        const char* logged;
    } cases[] = {
        {"{\"method\":\"job\",\"input\":\"" + kInput + "\",\"difficulty\":1}", "JSON invalid id"},
        {"{\"method\":\"job\",\"id\":2,\"input\":\"" + kInput + "\",\"difficulty\":1}",
         "JSON invalid id"},
        {"{\"method\":\"job\",\"id\":\"2\",\"difficulty\":1}", "JSON invalid input"},
        {job("2", kInput.substr(1)), "Invalid job input"},
        {job("2", "7"), "Invalid job input"},
        {"{\"method\":\"job\",\"id\":\"2\",\"input\":1234,\"difficulty\":1}", "Invalid job input"},
        {job("2", over_long), "Invalid job input"},
        {job("2", "zz" + kInput.substr(2)), "Job input hex2bin error"},
        {"{\"method\":\"job\",\"id\":\"2\",\"input\":\"" + kInput + "\"}",
         "JSON invalid difficulty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        {
            basalt::LockGuard lock(pool_->pool_lock);
            // Raised by hand, since a flag that was already down would prove nothing. The lock is
            // released before new_job() takes it.
            pool_->new_job = true;
        }
        LogCapture log;
        EXPECT_FALSE(stratum_handle_method_beam(pool_, c.line.c_str()));
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_FALSE(new_job());
        EXPECT_EQ(snapshot().job_id, "1");
    }
    // A full 256-byte input fits exactly.
    EXPECT_TRUE(
        stratum_handle_method_beam(pool_, job("3", std::string(2 * kBeamDataBytes, 'c')).c_str()));
    EXPECT_EQ(snapshot().job<BeamJob>().data[kBeamDataBytes - 1], 0xcc);
    // Neither lines that are no method nor other methods are taken.
    for (const char* line :
         {"", "garbage", "[1]", "{\"method\":7}", "{\"method\":\"mining.notify\"}",
          "{\"id\":\"x\",\"result\":true,\"error\":null}"}) {
        EXPECT_FALSE(stratum_handle_method_beam(pool_, line)) << line;
    }
}

// A cancel works only if its id is a string equal to the current job's. Another id, the number 7
// or no id at all is declined and leaves the mark at 0.
TEST_F(Beam, CancelOfTheCurrentJobStopsItsPushesUntilTheNextJob) {
    push_job("7");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].job_no, 7);
    EXPECT_EQ(pushed[0].input[31], 0xff);

    EXPECT_FALSE(stratum_handle_method_beam(pool_, "{\"method\":\"cancel\",\"id\":\"6\"}"));
    EXPECT_FALSE(stratum_handle_method_beam(pool_, "{\"method\":\"cancel\",\"id\":7}"));
    EXPECT_FALSE(stratum_handle_method_beam(pool_, "{\"method\":\"cancel\"}"));
    EXPECT_EQ(snapshot().cancel, 0);
    EXPECT_TRUE(stratum_handle_method_beam(pool_, "{\"method\":\"cancel\",\"id\":\"7\"}"));
    // The flag is up after a cancel as well, although no new job has come.
    EXPECT_TRUE(new_job());
    EXPECT_EQ(snapshot().cancel, 1);
    PoolWork local;
    bool fresh = false;
    // With the mark set there is nothing to take, so nothing more is pushed until a job clears it.
    EXPECT_FALSE(generator_take_job(fe_, pool_, local, fresh));

    ASSERT_TRUE(stratum_handle_method_beam(pool_, job("8").c_str()));
    EXPECT_EQ(snapshot().cancel, 0);
    ASSERT_TRUE(generator_take_job(fe_, pool_, local, fresh));
    EXPECT_TRUE(fresh);
}

// The answer carries a job number, which has to equal the number in the current job id: 13 against
// job "12" is stale and sends nothing, 12 is submitted.
TEST_F(Beam, SolutionsOfTheCurrentJobAreSubmittedOthersAreStale) {
    connect();
    ASSERT_TRUE(stratum_handle_method_beam(pool_, job("12").c_str()));
    BeamAnswer ans{};
    ans.pool_no = 0;
    ans.job_no = 13;
    const uint8_t nonce[8] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03};
    std::memcpy(ans.nonce, nonce, 8);
    // Byte i has the value i, so a shifted or shortened solution would differ from the text built
    // below.
    for (std::size_t i = 0; i < sizeof ans.solution; ++i) ans.solution[i] = static_cast<uint8_t>(i);
    // The total is shared by the whole process, so only its growth is compared.
    const int64_t stale = total_stale;
    PoolWork local;
    submit_answer(fe_, &ans, local);
    EXPECT_EQ(total_stale - stale, 1);
    EXPECT_TRUE(peer_.silent(200));

    ans.job_no = 12;
    submit_answer(fe_, &ans, local);
    std::string sol;
    char b[3];
    for (int i = 0; i < 104; ++i) {
        std::snprintf(b, sizeof b, "%02x", i);
        sol += b;
    }
    EXPECT_EQ(
        peer_.read_line(),
        "{\"method\":\"solution\",\"id\":\"12\",\"nonce\":\"deadbeef00010203\",\"output\":\"" +
            sol + "\",\"jsonrpc\":\"2.0\"}");
    EXPECT_EQ(total_stale - stale, 1);

    // A pool without a job makes every answer stale.
    {
        basalt::LockGuard lock(pool_->job_lock);
        pool_->work.job_id.reset();
        PoolWork w;
        // Unlike the AE handler, which calls an answer fresh when the pool has no job id.
        EXPECT_EQ(nonce_pop_handler_beam(pool_, &w, &ans, 1), kAnswerStale);
    }
}

// Job ids are decimal numbers of 64 bits; on the board a `long` holds only 31 of them.
TEST_F(Beam, JobIdsPastTwoToThe31KeepTheirNumberToTheChipsAndBack) {
    push_job("4000000000");
    ASSERT_EQ(pushed.size(), 1u);
    // Above 2147483647, the largest value of a signed 32-bit integer, so a narrower type on the
    // way would change the number.
    EXPECT_EQ(pushed[0].job_no, 4000000000);

    BeamAnswer ans{};
    ans.job_no = 4000000000;
    basalt::LockGuard lock(pool_->job_lock);
    PoolWork w;
    // The same number coming back in an answer must still match the id's text.
    EXPECT_EQ(nonce_pop_handler_beam(pool_, &w, &ans, 1), kAnswerFresh);
}
// A reply counts if it has a non-null id, string or number, and a result or an error. To be
// accepted it needs a result of true and an error that is present and null: without the error
// member it is a rejection, where AE would accept it.
TEST_F(Beam, ShareResults) {
    struct Case {
        const char* line;
        bool counted;
        bool accepted;
    } cases[] = {
        {"{\"id\":\"12\",\"result\":true,\"error\":null}", true, true},
        {"{\"id\":3,\"result\":true,\"error\":null}", true, true},
        {"{\"id\":\"12\",\"result\":true}", true, false},
        {"{\"id\":\"12\",\"result\":\"ok\",\"error\":null}", true, false},
        {"{\"id\":\"12\",\"result\":false,\"error\":\"Low difficulty\"}", true, false},
        {"{\"id\":\"12\",\"error\":{\"code\":-1}}", true, false},
        {"{\"result\":true,\"error\":null}", false, false},
        {"{\"id\":null,\"result\":true,\"error\":null}", false, false},
        {"{\"id\":\"12\"}", false, false},
        {"nonsense", false, false},
        {"[]", false, false},
    };
    for (const Case& c : cases)
        expect_share_result(c.line, c.counted, c.counted && c.accepted, c.counted && !c.accepted);
    expect_reply_counted_once("{\"id\":\"12\",\"result\":true,\"error\":null}");
}

TEST_F(Beam, OverLongIdsAndOddCharactersStayOneJsonLine) {
    const std::string id(5000, '9');
    ASSERT_TRUE(stratum_handle_method_beam(pool_, job(id).c_str()));
    // The line carries the JSON escape a\"b, which is stored as the three characters a"b.
    ASSERT_TRUE(stratum_handle_method_beam(pool_, job("a\\\"b").c_str()));
    PoolWork w = snapshot();
    EXPECT_EQ(w.job_id, "a\"b");
    // Stands for a solution of 104 bytes, which the submission writes out as its output.
    w.extra.assign(104, 0xab);
    std::string line;
    stratum_prepare_upstream_work_beam(&w, pool_, line);
    json_error_t err;
    // Parsing the submission again shows that the quote in the id was escaped; unescaped it would
    // end the string early and break the line.
    json_t* v = json_loads(line.c_str(), 0, &err);
    ASSERT_NE(v, nullptr) << line;
    EXPECT_STREQ(json_string_value(json_object_get(v, "id")), "a\"b");
    json_decref(v);

    // A job number beyond 64 bits saturates and never matches a small answer.
    {
        basalt::LockGuard lock(pool_->job_lock);
        // Put straight into the work: 5000 nines cannot be held in 64 bits.
        pool_->work.job_id = id;
        BeamAnswer ans{};
        ans.job_no = 0;
        PoolWork local;
        EXPECT_EQ(nonce_pop_handler_beam(pool_, &local, &ans, 1), kAnswerStale);
    }
}

}  // namespace
