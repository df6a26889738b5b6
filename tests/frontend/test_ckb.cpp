/*
 * Follows CKB mining work from pool messages to device records and back to submitted shares. Pool
 * lines reach the code through a scripted peer or straight through stratum_handle_method_ckb, and
 * fill the work and session held by pool_. The generator calls take that work into a local copy,
 * fill in the counters and push one record per runtime, which capture_push stores in pushed.
 * Hand-built answers then go through submit_answer or nonce_pop_handler_ckb to be matched, dropped
 * or sent. Tests that look at nonce bytes set the extranonce first, because its size decides where
 * the counters lie. Direct access to the pool's job takes job_lock, while the new-job flag is set
 * under pool_lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/ckb.h"
#include "frontend/ckb.h"
#include "frontend/coins.h"
#include "frontend/pipeline.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "pool/threads.h"
#include "tests/frontend/coin_fixture.h"
#include "tests/pool/peer.h"
#include "tests/pool/pool_fixture.h"

namespace {

// These 64 hex digits make 32 bytes, from 0x01 and 0x23 at the front to 0xef at the end; the tests
// compare those bytes, so a change here must be carried into them.
const std::string kHeader = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Work records handed to the runtimes, in push order.
std::vector<std::pair<BackendRuntime*, CkbWork>> pushed;
// Guards pushed, because one test runs the generator in its own thread while the test thread polls
// the number of records.
std::mutex pushed_lock;
// Copies the record by value, so a test can read it after the push has returned whatever happens
// to the memory behind work. The runtime pointer is kept beside it to show which chain got which
// record.
int capture_push(BackendRuntime* rt, const void* work) {
    CkbWork rec;
    std::memcpy(&rec, work, sizeof rec);
    std::lock_guard<std::mutex> lock(pushed_lock);
    pushed.emplace_back(rt, rec);
    return 0;
}
// Takes the lock for the size alone, so polling doesn't hold up a push for long.
std::size_t pushed_count() {
    std::lock_guard<std::mutex> lock(pushed_lock);
    return pushed.size();
}

// Puts job and tail into the JSON as they stand: tail must begin with its own comma and job must
// hold no character that needs escaping. The default tail gives height 7 and a clean flag of true
// as the last element.
std::string notify(const std::string& job, const std::string& tail = ",7,\"ff\",true") {
    return "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"" + job + "\",\"" + kHeader +
           "\"" + tail + "]}";
}

class Ckb : public CoinTest<ALGO_CKB> {
protected:
    // The record list belongs to the file and not to the fixture, so records from an earlier test
    // would otherwise be counted in this one.
    void SetUp() override {
        pushed.clear();
        CoinTest::SetUp();
    }
    // Feeds the pair through the real parser from element 0. The bytes of n1 and n2size must add
    // up to 16, as in "aabbccdd" with 12, or the parse is refused. The array made by json_pack is
    // owned here and released after the call.
    void set_extranonce(const char* n1, int n2size) {
        json_t* arr = json_pack("[si]", n1, n2size);
        ASSERT_TRUE(parse_extranonce_ckb(pool_, arr, 0));
        json_decref(arr);
    }
};

TEST_F(Ckb, TableIsFilledForCkb) {
    ASSERT_NE(fe_, nullptr);
    EXPECT_EQ(fe_->runtime_type, ALGO_CKB);
    EXPECT_STREQ(fe_->hashrate_unit, "H");
    EXPECT_EQ(fe_->reserved, nullptr);
    // 9 stands for a type with no frontend: the call gives null, and the instance chosen before
    // must stay in place.
    EXPECT_EQ(set_frontend_runtime_type(9), nullptr);
    EXPECT_EQ(frontend_runtime_instance(), fe_);  // an unknown type changes nothing
}

// The replies are queued before the login starts, so the whole exchange runs in one thread. A job
// placed between the subscribe reply and the authorize reply must be stored and not be mistaken
// for the answer to request 2.
TEST_F(Ckb, LoginSubscribesAndAuthorizesAcceptingEarlyJobs) {
    connect();
    // rpc_user is a malloc'd string, so the old one is freed and the new one comes from strdup.
    // The quote in the name shows that the authorize line escapes it.
    free(pool_->rpc_user);
    pool_->rpc_user = strdup("wor\"ker");
    peer_.send(
        "{\"id\":1,\"result\":[[\"mining.notify\",\"x\"],\"aabbccdd\",12],\"error\":null}\n");
    peer_.send(notify("early") + "\n{\"id\":2,\"result\":true,\"error\":null}\n");
    EXPECT_TRUE(stratum_login_ckb(pool_));
    EXPECT_EQ(
        peer_.read_line(),
        "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": [\"Z7Adida/1.0.0\", null]}");
    EXPECT_EQ(peer_.read_line(),
              "{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"wor\\\"ker\",\"x\"]}");
    // Subscribe used id 1 and authorize id 2, so share ids start at 3. The share handler relies on
    // this to tell login replies from share replies.
    EXPECT_EQ(pool_->next_req_id, 3);
    const PoolWork w = snapshot();
    EXPECT_EQ(w.job_id, "early");
    // The extranonce1 has 4 bytes and the nonce 16, which leaves 12 for the extranonce2.
    EXPECT_EQ(w.extra.size(), 12u);
    EXPECT_EQ(w.job<CkbJob>().nonce[0], 0xaa);
    EXPECT_EQ(w.job<CkbJob>().nonce[3], 0xdd);
}

// Two refusals are queued, one for each attempt. The first request is read and thrown away, and
// the second must carry the other client name; both use id 1, and after the second refusal the
// call returns false.
TEST_F(Ckb, SubscribeFallsBackOnceThenGivesUp) {
    connect();
    peer_.send("{\"id\":1,\"result\":null,\"error\":[20,\"busy\",null]}\n");
    peer_.send("{\"id\":1,\"result\":null,\"error\":[20,\"busy\",null]}\n");
    LogCapture log;
    EXPECT_FALSE(stratum_subscribe_ckb(pool_));
    peer_.read_line();
    EXPECT_NE(peer_.read_line().find("vuzodove-v1.0.0"), std::string::npos);
    const std::string text = log.text();
    EXPECT_NE(text.find("JSON-RPC call failed: "), std::string::npos);
    EXPECT_NE(text.find("busy"), std::string::npos);
    EXPECT_NE(text.find("req_id=1"), std::string::npos);
}

// Authorize is called without a subscribe before it, and the request still goes by id 2. A result
// of false must fail the login even though the error member is null.
TEST_F(Ckb, RejectedAuthorizationFails) {
    connect();
    peer_.send("{\"id\":2,\"result\":false,\"error\":null}\n");
    LogCapture log;
    EXPECT_FALSE(stratum_authorize_ckb(pool_));
    EXPECT_NE(log.text().find("Stratum authentication failed, req_id=2"), std::string::npos);
}

// The two parts must fill the 16-byte nonce, and the second must also have a usable size. 4 + 12
// passes and 4 + 11 = 15 fails on the sum. 13 + 3 does make 16 but is refused because 3 is too
// small, and sizes 16 and 0 are refused on their own account.
TEST_F(Ckb, ExtranonceSizes) {
    struct Case {
        const char* n1;
        int n2size;
        bool ok;
        const char* logged;
    } cases[] = {
        {"aabbccdd", 12, true, nullptr},
        {"aabbccdd", 11, false, "n1size + n2size != 16, in parse_extranonce"},
        {"aabbccddeeff00112233445566", 3, false,
         "Failed to get valid n2size in parse_extranonce, xn2_size=3"},
        {"aa", 16, false, "Failed to get valid n2size"},
        {"zzbbccdd", 12, false, "Failed to get extranonce1"},
        {"aabbccdd", 0, false, "Failed to get extranonce2_size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n1);
        json_t* arr = json_pack("[si]", c.n1, c.n2size);
        LogCapture log;
        EXPECT_EQ(parse_extranonce_ckb(pool_, arr, 0), c.ok);
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
        json_decref(arr);
    }
    // The types are swapped here, a number where the hex text belongs, so the parse must stop at
    // the first element.
    json_t* arr = json_pack("[is]", 1, "x");
    LogCapture log;
    EXPECT_FALSE(parse_extranonce_ckb(pool_, arr, 0));
    EXPECT_NE(log.text().find("Failed to get extranonce1"), std::string::npos);
    json_decref(arr);
}

TEST_F(Ckb, NotifyStoresTheJobAndWakesTheGenerator) {
    EXPECT_TRUE(
        stratum_handle_method_ckb(pool_, notify("job1", ",7,\"" + kHeader + "\",true").c_str()));
    // The flag is what wakes the generator, so a stored job must also raise it.
    EXPECT_TRUE(new_job());
    PoolWork w = snapshot();
    EXPECT_EQ(w.job_id, "job1");
    EXPECT_EQ(w.job<CkbJob>().height, 7u);
    EXPECT_EQ(w.job<CkbJob>().header_hash[0], 0x01);
    EXPECT_EQ(w.job<CkbJob>().header_hash[31], 0xef);
    {
        // The session and the pool's job are read in place rather than through snapshot(), so the
        // lock is held for these lines.
        basalt::LockGuard lock(pool_->job_lock);
        EXPECT_EQ(ckb_session(pool_).clean_jobs, 1);
        EXPECT_EQ(ckb_session(pool_).prev_hash[1], 0x23);
    }
    // The clean flag may stand in element 3 itself, and only true sets it.
    EXPECT_TRUE(stratum_handle_method_ckb(pool_, notify("job2", ",\"7\",1").c_str()));
    basalt::LockGuard lock(pool_->job_lock);
    EXPECT_EQ(ckb_session(pool_).clean_jobs, 0);
    // A height sent as the text "7" doesn't count as a number: it is stored as 0, without refusing
    // the job and without keeping the 7 of job1.
    EXPECT_EQ(pool_->work.job<CkbJob>().height, 0u);
}

// The lines fail in turn on an id that is no string, 63 digits, 64 characters ending in "zz", a
// missing header, params that are an object, and no params at all.
TEST_F(Ckb, BadNotifyIsRefusedAndClearsTheNewJobFlag) {
    const std::string bad[] = {
        "{\"method\":\"mining.notify\",\"params\":[1,\"" + kHeader + "\"]}",
        "{\"method\":\"mining.notify\",\"params\":[\"j\",\"" + kHeader.substr(1) + "\"]}",
        "{\"method\":\"mining.notify\",\"params\":[\"j\",\"" + kHeader.substr(2) + "zz\"]}",
        "{\"method\":\"mining.notify\",\"params\":[\"j\"]}",
        "{\"method\":\"mining.notify\",\"params\":{\"a\":1}}",
        "{\"method\":\"mining.notify\"}",
    };
    for (const std::string& line : bad) {
        SCOPED_TRACE(line);
        {
            basalt::LockGuard lock(pool_->pool_lock);
            // Raised before each line, so that finding it down afterwards proves the refusal
            // cleared it.
            pool_->new_job = true;
        }
        LogCapture log;
        EXPECT_FALSE(stratum_handle_method_ckb(pool_, line.c_str()));
        EXPECT_NE(log.text().find("Stratum notify: invalid parameters"), std::string::npos);
        EXPECT_FALSE(new_job());
    }
}

// Both conditions are warnings and not refusals. The 40-character id is kept whole in the pool's
// work; the limit of 32 is the size of the id field in the device record, where the ending zero
// byte needs a place too.
TEST_F(Ckb, NotifyWarnsOnRepeatedAndLongJobIds) {
    LogCapture log;
    stratum_handle_method_ckb(pool_, notify("same").c_str());
    stratum_handle_method_ckb(pool_, notify("same").c_str());
    const std::string long_id(40, 'L');
    EXPECT_TRUE(stratum_handle_method_ckb(pool_, notify(long_id).c_str()));
    const std::string text = log.text();
    EXPECT_NE(text.find("new job's job_id doesnot change, same, same"), std::string::npos);
    EXPECT_NE(text.find("job_id len = " + long_id + ", len 40 >= 32"), std::string::npos);
    EXPECT_EQ(snapshot().job_id, long_id);
}

// The difficulty is the number of zero bits before the first one bit. "00000fff" starts with five
// zero digits, so 5 * 4 = 20, and the third byte is 0x0f.
TEST_F(Ckb, SetTargetCountsLeadingZeroBits) {
    const std::string target = "00000fff" + std::string(56, 'f');
    EXPECT_TRUE(stratum_handle_method_ckb(
        pool_, ("{\"method\":\"mining.set_target\",\"params\":[\"" + target + "\"]}").c_str()));
    EXPECT_EQ(pool_->pool_diff, 20);
    EXPECT_EQ(snapshot().job<CkbJob>().difficulty, 20);
    EXPECT_EQ(snapshot().job<CkbJob>().target[2], 0x0f);

    // A text that is too short, a number, an empty array and params that are no array must each be
    // refused with the same message.
    for (const char* params : {"[\"00ff\"]", "[5]", "[]", "\"x\""}) {
        LogCapture log;
        EXPECT_FALSE(stratum_handle_method_ckb(
            pool_,
            (std::string("{\"method\":\"mining.set_target\",\"params\":") + params + "}").c_str()));
        EXPECT_NE(log.text().find("Stratum set target: invalid parameters"), std::string::npos);
    }
    // A target of zero, which no hash meets, is refused and said; the last one stays.
    {
        LogCapture log;
        EXPECT_FALSE(stratum_handle_method_ckb(
            pool_,
            ("{\"method\":\"mining.set_target\",\"params\":[\"" + std::string(64, '0') + "\"]}")
                .c_str()));
        EXPECT_NE(log.text().find("a target of zero, which no hash can meet"), std::string::npos)
            << log.text();
        EXPECT_EQ(pool_->pool_diff, 20);
        EXPECT_EQ(snapshot().job<CkbJob>().target[2], 0x0f);
    }
    // Called directly, the counter gives 0 for a target with no bit set. 0x80 has its top bit set
    // and also gives 0, while 0x01 has seven zero bits before its one.
    uint8_t zero[32] = {}, one[32] = {};
    one[0] = 0x80;
    EXPECT_EQ(target_to_diff_ckb(zero), 0);
    EXPECT_EQ(target_to_diff_ckb(one), 0);
    one[0] = 0x01;
    EXPECT_EQ(target_to_diff_ckb(one), 7);
}

// The method name is matched without regard to case. An unknown method, a reply without a method
// and text that is no JSON all return false, which tells the caller that the line was not taken as
// a notification.
TEST_F(Ckb, OtherMethodsAndNonMethods) {
    LogCapture log;
    EXPECT_TRUE(stratum_handle_method_ckb(
        pool_, "{\"method\":\"MINING.SET_EXTRANONCE\",\"params\":[\"0011223344556677\",8]}"));
    EXPECT_FALSE(
        stratum_handle_method_ckb(pool_, "{\"method\":\"client.reconnect\",\"params\":[]}"));
    EXPECT_FALSE(stratum_handle_method_ckb(pool_, "{\"id\":3,\"result\":true,\"error\":null}"));
    EXPECT_FALSE(stratum_handle_method_ckb(pool_, "garbage"));
    EXPECT_NE(log.text().find("unknown stratum method client.reconnect!"), std::string::npos);
    EXPECT_NE(log.text().find("JSON decode failed("), std::string::npos);
    EXPECT_EQ(snapshot().extra.size(), 8u);
}

TEST_F(Ckb, ShareResults) {
    {
        // The reasons are kept in global state, so they are emptied first; otherwise the exact
        // count of "NULL" at the end would depend on which tests ran before.
        basalt::LockGuard lock(reject_reason_lock);
        reject_reason_map.clear();
        reject_reason_counter = 0;
    }
    // A share counts as accepted when the error member is present and null and the result isn't a
    // refusal, so "ok" passes as well as true. Ids below 3 belong to the login, and a null or text
    // id or a missing result means the line is no share reply.
    struct Case {
        const char* line;
        bool handled;
        int accepted, rejected;
    } cases[] = {
        {"{\"id\":3,\"result\":true,\"error\":null}", true, 1, 0},
        {"{\"id\":4,\"result\":\"ok\",\"error\":null}", true, 1, 0},
        {"{\"id\":5,\"result\":true}", true, 0, 1},  // no error member: rejected
        {"{\"id\":6,\"result\":false,\"error\":[21,\"Job not found\",null]}", true, 0, 1},
        {"{\"id\":7,\"result\":null,\"error\":[23]}", true, 0, 1},
        {"{\"id\":2,\"result\":true,\"error\":null}", false, 0, 0},
        {"{\"id\":null,\"result\":true,\"error\":null}", false, 0, 0},
        {"{\"id\":\"8\",\"result\":true,\"error\":null}", false, 0, 0},
        {"{\"id\":9,\"error\":null}", false, 0, 0},
        {"[1,2]", false, 0, 0},
        {"garbage", false, 0, 0},
    };
    for (const Case& c : cases) expect_share_result(c.line, c.handled, c.accepted, c.rejected);
    expect_reply_counted_once("{\"id\":3,\"result\":true,\"error\":null}");
    expect_reply_counted_once("{\"id\":6,\"result\":false,\"error\":[21,\"Job not found\",null]}");
    basalt::LockGuard lock(reject_reason_lock);
    ASSERT_NE(reject_reason_map.get("Job not found"), nullptr);
    // The two come from id 5, which has no error member, and id 7, whose error array holds a code
    // but no text.
    EXPECT_EQ(*reject_reason_map.get("NULL"), 2);
}

// The nonce is laid out as extranonce1, counter A, counter B, then zero bytes for the chips. With
// 12 free bytes, A and B take 4 each and 4 remain. With 8, 7, 6 or 5 free bytes, A takes 3, 2, 1
// or 0, B takes none, and 5 remain.
TEST_F(Ckb, PrePushFillsTheCountersBeforeTheChipBytes) {
    stratum_handle_method_ckb(pool_, notify("j").c_str());  // clean jobs on
    struct Case {
        const char* n1;
        int n2size;
        int part_a, part_b;
    } cases[] = {{"aabbccdd", 12, 4, 4},
                 {"aabbccddeeff0011", 8, 3, 0},
                 {"aabbccddeeff001122", 7, 2, 0},
                 {"aabbccddeeff00112233", 6, 1, 0},
                 {"aabbccddeeff0011223344", 5, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n2size);
        set_extranonce(c.n1, c.n2size);
        PoolWork w = snapshot();
        pre_push_work_ckb(&w, pool_, true);
        // A clean push starts counter A again from 0 and uses that value, which leaves the counter
        // at 1. With no bytes for A the counter stays at 0.
        EXPECT_EQ(ckb_counters().a, c.part_a ? 1u : 0u);
        // Counter B isn't expected to restart with a clean job, so it is compared with its own
        // earlier value.
        const uint32_t b = ckb_counters().b;
        pre_push_work_ckb(&w, pool_, false);  // the next chain
        EXPECT_EQ(ckb_counters().a, c.part_a ? 2u : 0u);
        EXPECT_EQ(ckb_counters().b, c.part_b ? b + 1 : b);
        const int n1 = 16 - c.n2size;
        EXPECT_EQ(w.job<CkbJob>().nonce[0], 0xaa);
        EXPECT_EQ(w.job<CkbJob>().nonce[n1 - 1], snapshot().job<CkbJob>().nonce[n1 - 1]);
        if (c.part_a) {
            // The value goes into the nonce before the counter moves on: the second push writes 1
            // and leaves the counter at 2.
            EXPECT_EQ(w.job<CkbJob>().nonce[n1], 1);  // counter A, little-endian
        }
        if (c.part_b) {
            EXPECT_EQ(w.job<CkbJob>().nonce[n1 + 4], static_cast<uint8_t>(b));
        }
        for (int i = n1 + c.part_a + c.part_b; i < 16; ++i)
            EXPECT_EQ(w.job<CkbJob>().nonce[i], 0) << i;
        // The extranonce2 sent with a share comes from extra, so extra must hold the same bytes as
        // the part of the nonce after extranonce1.
        EXPECT_EQ(std::memcmp(w.extra.data(), w.job<CkbJob>().nonce + n1, c.n2size), 0);
        EXPECT_EQ(w.pool_no, pool_->pool_no);
    }
}

TEST_F(Ckb, WorkRecordsCarryLongJobIdsAndAnswersStillMatch) {
    BackendRuntime* rt = runtime_ctrl(ALGO_CKB);
    rt->push_work = capture_push;
    stratum_handle_method_ckb(pool_, ("{\"method\":\"mining.set_target\",\"params\":[\"00000fff" +
                                      std::string(56, 'f') + "\"]}")
                                         .c_str());
    set_extranonce("0011223344556677", 8);
    // The lengths stand on both sides of the limit: 31 characters and the zero byte just fill the
    // 32-byte field, while 32 and 200 need a shortened name that still ends within it.
    for (const std::string& id : {std::string("short"), std::string(31, 's'), std::string(32, 'L'),
                                  std::string(200, 'V')}) {
        SCOPED_TRACE(id.size());
        stratum_handle_method_ckb(pool_, notify(id).c_str());
        PoolWork w = snapshot();
        pre_push_work_ckb(&w, pool_, false);
        pushed.clear();
        push_work_ckb(rt, &w);
        ASSERT_EQ(pushed.size(), 1u);
        const CkbWork& rec = pushed[0].second;
        EXPECT_LT(strnlen(rec.job_id, 32), 32u);
        if (id.size() < 32) {
            EXPECT_STREQ(rec.job_id, id.c_str());
        }
        EXPECT_EQ(rec.expected_diff, 20u);
        EXPECT_EQ(rec.header[0], 0x01);
        // The header in the record is the 32-byte hash followed by the 16-byte nonce.
        EXPECT_EQ(std::memcmp(rec.header + 32, w.job<CkbJob>().nonce, 16), 0);
        EXPECT_EQ(rec.target[2], 0x0f);

        // Plays the chip: the answer returns the record's job id and nonce with the last byte
        // changed, as a search would leave it.
        CkbAnswer ans{};
        std::memcpy(ans.job_id, rec.job_id, sizeof ans.job_id);
        std::memcpy(ans.nonce, rec.header + 32, 16);
        ans.nonce[15] = 0x5a;
        // This copy comes from the pool and not from w, so the counter bytes found in local.extra
        // can only have come out of the answer. With 8 bytes of extranonce1, nonce[15] lands in
        // extra[7].
        PoolWork local = snapshot();
        basalt::LockGuard lock(pool_->job_lock);
        EXPECT_EQ(nonce_pop_handler_ckb(pool_, &local, &ans, total_pools), kAnswerFresh);
        EXPECT_EQ(local.extra[7], 0x5a);
        EXPECT_EQ(local.extra[0], w.extra[0]);
    }
    // Two long ids with a common beginning still name different jobs.
    EXPECT_NE(ckb_record_job_id(std::string(40, 'a') + "1"),
              ckb_record_job_id(std::string(40, 'a') + "2"));
}

// The line carries the user, the job id with its quote escaped, and the extranonce2 alone as
// lower-case hex, leading zero byte included.
TEST_F(Ckb, SubmissionLine) {
    set_extranonce("0011223344556677", 8);
    pool_->next_req_id = 3;
    PoolWork w = snapshot();
    w.job_id = "j\"1";
    w.extra = {0x00, 0xab, 0xcd, 0xef, 0x01, 0x02, 0x03, 0xff};
    std::string line;
    stratum_prepare_upstream_work_ckb(&w, pool_, line);
    EXPECT_EQ(line,
              "{\"id\":3,\"method\":\"mining.submit\",\"params\":[\"worker\",\"j\\\"1\","
              "\"00abcdef010203ff\"]}");
    stratum_prepare_upstream_work_ckb(&w, pool_, line);
    // Finding the text at position 0 also shows that the second call replaces the string; had it
    // been appended to, the line would still begin with id 3.
    EXPECT_EQ(line.rfind("{\"id\":4,", 0), 0u);
}

TEST_F(Ckb, StaleAnswersAreCountedAndNotSent) {
    connect();
    set_extranonce("0011223344556677", 8);
    stratum_handle_method_ckb(pool_, notify("old").c_str());
    stratum_handle_method_ckb(pool_, notify("new").c_str());
    // Set by hand after the jobs, so the weight added to diff_stale is a known 20.
    pool_->pool_diff = 20;
    CkbAnswer ans{};
    ans.pool_no = 0;
    std::strcpy(ans.job_id, "old");
    // The total is global and may already hold counts from other tests, so only its growth is
    // checked.
    const int64_t stale = total_stale;
    PoolWork local;
    submit_answer(fe_, &ans, local);
    EXPECT_EQ(total_stale - stale, 1);
    EXPECT_EQ(pool_->stale_shares, 1);
    EXPECT_EQ(pool_->diff_stale, 20);
    EXPECT_TRUE(peer_.silent(200));

    std::strcpy(ans.job_id, "new");
    ans.pool_no = 7;  // not a pool number: goes to the current pool
    submit_answer(fe_, &ans, local);
    EXPECT_NE(peer_.read_line().find("\"mining.submit\",\"params\":[\"worker\",\"new\",\""),
              std::string::npos);
    EXPECT_EQ(total_stale - stale, 1);
}

// With an extranonce2 the chips fill whole, two chains given the same job search the same
// work and find the same share. The pool would reject the second copy as a duplicate: it
// never leaves the daemon, counts as a repeat of the chip that found it, and is logged
// once for the job. A new job forgets the shares of the old one.
TEST_F(Ckb, AShareAlreadySentForTheJobIsDroppedAndCountedAsARepeat) {
    BackendRuntime* rts[2];
    for (auto*& rt : rts) {
        rt = runtime_ctrl(ALGO_CKB);
        // The trailing () sets the counters to zero, so the repeat counts below are exact.
        rt->chip_stats.reset(new ChipStats[rt->chip_num]());
    }
    connect();
    // 11 + 5 = 16 leaves no bytes for a counter, which is how two chains come to search the same
    // nonces.
    set_extranonce("00112233445566778899aa", 5);
    stratum_handle_method_ckb(pool_, notify("j1").c_str());
    CkbAnswer ans{};
    ans.pool_no = 0;
    std::strcpy(ans.job_id, "j1");
    // Bytes 11 to 15 become 0x1b to 0x1f, the "1b1c1d1e1f" expected in the submission.
    for (int i = 11; i < 16; ++i) ans.nonce[i] = static_cast<uint8_t>(0x10 + i);
    PoolWork local;
    LogCapture log;
    submit_answer(fe_, &ans, local, {.chain = rts[0]->device_id, .chip = 3});
    EXPECT_NE(peer_.read_line().find("\"j1\",\"1b1c1d1e1f\"]"), std::string::npos);
    // Three copies come from chip 7 of the second runtime. Each one counts as a repeat there and
    // none for chip 3, which found the share first, yet the log has one line.
    for (int copy = 0; copy < 3; ++copy)
        submit_answer(fe_, &ans, local, {.chain = rts[1]->device_id, .chip = 7});
    EXPECT_TRUE(peer_.silent(200));
    EXPECT_EQ(rts[1]->chip_stats[7][ChipStat::Repeat].load(), 3u);
    EXPECT_EQ(rts[0]->chip_stats[3][ChipStat::Repeat].load(), 0u);
    const std::string text = log.text();
    const std::string line = "found a share already sent, dropped";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;

    // Another nonce of the same job is another share.
    ans.nonce[15] ^= 1;
    submit_answer(fe_, &ans, local, {.chain = rts[1]->device_id, .chip = 7});
    EXPECT_NE(peer_.read_line().find("\"j1\",\"1b1c1d1e1e\"]"), std::string::npos);

    // The same nonce under a new job is a new share.
    stratum_handle_method_ckb(pool_, notify("j2").c_str());
    std::strcpy(ans.job_id, "j2");
    submit_answer(fe_, &ans, local, {.chain = rts[0]->device_id, .chip = 3});
    EXPECT_NE(peer_.read_line().find("\"j2\",\"1b1c1d1e1e\"]"), std::string::npos);
}

TEST_F(Ckb, GeneratorPushesEveryChainAndMarksOnlyTheFirstClean) {
    BackendRuntime* rts[3];
    for (auto*& rt : rts) {
        rt = runtime_ctrl(ALGO_CKB);
        rt->push_work = capture_push;
    }
    // 12 free bytes give counter A four bytes of its own, so each push of the same job can differ.
    set_extranonce("aabbccdd", 12);
    stratum_handle_method_ckb(pool_, notify("j1").c_str());
    PoolWork local;
    bool fresh = false;
    ASSERT_TRUE(generator_take_job(fe_, pool_, local, fresh));
    EXPECT_TRUE(fresh);
    generator_push_all(fe_, pool_, local, fresh);
    ASSERT_EQ(pushed.size(), 3u);
    // The records must come in the order in which the runtimes were made.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pushed[i].first, rts[i]);
    EXPECT_EQ(ckb_counters().a, 3u);  // reset by the clean first push, then one per chain
    // Each chain gets its own extranonce2.
    EXPECT_NE(std::memcmp(pushed[0].second.header + 36, pushed[1].second.header + 36, 4), 0);

    fresh = false;
    ASSERT_TRUE(generator_take_job(fe_, pool_, local, fresh));
    EXPECT_FALSE(fresh);  // same job: pushed again, not counted as new
    generator_push_all(fe_, pool_, local, fresh);
    EXPECT_EQ(pushed.size(), 6u);
    // The counter goes on from 3 to 6, so a refresh of the same job doesn't hand out the same
    // nonces again.
    EXPECT_EQ(ckb_counters().a, 6u);

    {
        basalt::LockGuard lock(pool_->job_lock);
        // With cancel set on the pool's work, the generator must get no job at all.
        pool_->work.cancel = 1;
    }
    EXPECT_FALSE(generator_take_job(fe_, pool_, local, fresh));
}

TEST_F(Ckb, GeneratorThreadWakesOnNewJobsAndRefreshesBetweenThem) {
    BackendRuntime* rt = runtime_ctrl(ALGO_CKB);
    rt->push_work = capture_push;
    rt->work_interval = 100000;  // 100 ms between refreshes
    set_extranonce("aabbccdd", 12);
    ThreadSlot slot;
    std::thread generator([&] { work_generator_thread(&slot); });
    stratum_handle_method_ckb(pool_, notify("j1").c_str());
    // Polls every 5 ms for at most 400 rounds, about two seconds, so a generator that never wakes
    // fails the test rather than hanging it.
    const auto wait_for = [](std::size_t n) {
        for (int i = 0; i < 400 && pushed_count() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return pushed_count() >= n;
    };
    ASSERT_TRUE(wait_for(1));
    const int64_t getworks = pool_->getwork_requested;
    EXPECT_EQ(getworks, 1);
    ASSERT_TRUE(wait_for(3));  // refreshed every interval without a new job
    EXPECT_EQ(pool_->getwork_requested, 1);
    stratum_handle_method_ckb(pool_, notify("j2").c_str());
    // Waits on the job count and not on the records, because refreshes of j1 keep adding records
    // without any new job.
    for (int i = 0; i < 400 && pool_->getwork_requested < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pool_->getwork_requested, 2);
    // The stop flag must be set before the join, or the join would wait for a loop that isn't told
    // to end. After the join no more records arrive, so the last one can be checked.
    slot.stop = true;
    generator.join();
    std::lock_guard<std::mutex> lock(pushed_lock);
    EXPECT_STREQ(pushed.back().second.job_id, "j2");
}

TEST_F(Ckb, LongestPushIntervalsAreKept) {
    // The slots are global, so they are emptied before ten known values go in. The sum is compared
    // because it doesn't depend on which slot holds which value: 100 + 200 + ... + 1000 = 5500.
    for (auto& v : max_timeout_value) v = 0;
    for (int i = 1; i <= 10; ++i) record_push_interval(i * 100);
    record_push_interval(50);  // shorter than all ten: nothing changes
    int64_t sum = 0;
    for (auto& v : max_timeout_value) sum += v;
    EXPECT_EQ(sum, 5500);
    record_push_interval(5000);  // replaces the smallest, 100
    sum = 0;
    for (auto& v : max_timeout_value) sum += v;
    EXPECT_EQ(sum, 5500 - 100 + 5000);
}

}  // namespace
