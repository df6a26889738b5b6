#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "backend/ae.h"
#include "frontend/ae.h"
#include "frontend/coins.h"
#include "frontend/pipeline.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "tests/frontend/coin_fixture.h"
#include "tests/pool/peer.h"
#include "tests/pool/pool_fixture.h"

namespace {

const std::string kHeader = "0374ce6cd3351b157a4920050bccdaa2e65a109271ebaf12e6178935c3b6ccd1";

// Copies of the pushed records in push order. With two runtimes one round adds two entries, so
// round n (from 0) starts at index 2n.
std::vector<AeWork> pushed;
// Takes the place of a runtime's push_work. The record arrives as an untyped pointer, so it is
// copied out by size into a local before being kept; the caller's buffer need not outlive the
// call.
int capture_push(BackendRuntime*, const void* work) {
    AeWork rec;
    std::memcpy(&rec, work, sizeof rec);
    pushed.push_back(rec);
    return 0;
}

// The header and tail are spliced in unchecked, so a test can pass malformed ones. The tail brings
// its own leading comma, and an empty tail leaves just two parameters. No newline is added:
// handlers take the bare line, while text sent through the peer needs one appended.
std::string notify(const std::string& job, const std::string& header = kHeader,
                   const std::string& tail = ",7,\"0000ffff\",true") {
    return "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"" + job + "\",\"" + header +
           "\"" + tail + "]}";
}
// params is raw JSON text, brackets included, which lets a test send an object or a bare number in
// place of the array.
std::string set_difficulty(const std::string& params) {
    return "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":" + params + "}";
}
std::string hex(const uint8_t* p, std::size_t n) {
    std::string s;
    // Two digits and the terminator that snprintf writes.
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Empties the captured records before the shared set-up, so that indexes into pushed start at 0 in
// each test.
class Ae : public CoinTest<ALGO_AE> {
protected:
    void SetUp() override {
        pushed.clear();
        CoinTest::SetUp();
    }
    // Gives the pool its extranonce without a subscribe round trip, for tests that need complete
    // headers but no login.
    void set_extranonce(const char* n1, int n2size) {
        json_t* arr = json_pack("[si]", n1, n2size);
        ASSERT_TRUE(stratum_parse_extranonce_ae(pool_, arr, 0));
        json_decref(arr);
    }
};

// The job and the difficulty arrive between the two login replies, so login has to process them
// while it waits for the reply with id 2 instead of taking them for a verdict.
TEST_F(Ae, LoginSubscribesAndAuthorizesTakingEarlyJobAndDifficulty) {
    ASSERT_NE(fe_, nullptr);
    EXPECT_EQ(fe_->runtime_type, ALGO_AE);
    EXPECT_STREQ(fe_->hashrate_unit, "H");
    connect();
    peer_.send("{\"id\":1,\"result\":[[\"mining.notify\",\"x\"],\"ae000000\",4],\"error\":null}\n");
    peer_.send(notify("early") + "\n" + set_difficulty("[4]") +
               "\n{\"id\":2,\"result\":true,\"error\":null}\n");
    EXPECT_TRUE(stratum_login_ae(pool_));
    EXPECT_EQ(peer_.read_line(),
              "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": [\"Z7Adida/1.0.0\"]}");
    EXPECT_EQ(peer_.read_line(),
              "{\"id\": 2, \"method\": \"mining.authorize\", \"params\": [\"worker\", \"x\"]}");
    // Login uses ids 1 and 2; submissions start at kAeFirstSubmitId, which keeps their replies
    // apart from the login's.
    EXPECT_EQ(pool_->next_req_id, kAeFirstSubmitId);
    EXPECT_EQ(pool_->pool_diff, 4.0);
    const PoolWork w = snapshot();
    EXPECT_EQ(w.job_id, "early");
    EXPECT_EQ(+w.extra.size(), 4u);
    // 32 header bytes, 4 bytes of extranonce 1 and 4 still-zero bytes of extranonce 2 make up the
    // 40.
    EXPECT_EQ(hex(w.job<AeJob>().data, 40), kHeader + "ae000000" + "00000000");
    // The job came before the difficulty, yet the stored work has the target of difficulty 4:
    // 0xffff0000 / 4 = 0x3fffc000.
    EXPECT_EQ(hex(w.job<AeJob>().target, 4), "3fffc000");
    EXPECT_TRUE(new_job());
}

// A refused first subscribe is followed by one more with empty parameters. With both replies
// refused the call fails, and the log names the error of the second.
TEST_F(Ae, SubscribeFallsBackOnceOnlyAfterAReply) {
    connect();
    peer_.send("{\"id\":1,\"result\":null,\"error\":[20,\"busy\",null]}\n");
    peer_.send("{\"id\":1,\"result\":null,\"error\":[20,\"still busy\",null]}\n");
    {
        LogCapture log;
        EXPECT_FALSE(stratum_subscribe_ae(pool_));
        EXPECT_NE(log.text().find("JSON-RPC call failed: "), std::string::npos);
        EXPECT_NE(log.text().find("still busy"), std::string::npos);
    }
    // Drops the first request, the one with the client's name, to get at the fallback.
    peer_.read_line();
    EXPECT_EQ(peer_.read_line(), "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": []}");

    // A reply whose extranonce is refused also earns the fallback, which may succeed.
    peer_.send("{\"id\":1,\"result\":[null,\"ae000000\",5],\"error\":null}\n");
    // The reply before this one has 4 + 5 = 9 extranonce bytes and is refused; this one has 4 + 4
    // = 8 and is taken.
    peer_.send("{\"id\":1,\"result\":[null,\"ae000000\",4],\"error\":null}\n");
    EXPECT_TRUE(stratum_subscribe_ae(pool_));
    EXPECT_EQ(snapshot().extra.size(), 4u);

    // A closed connection ends the subscription without a second request.
    peer_.read_line();
    // Both requests of the round above are now read, so nothing of it is pending when the peer
    // closes.
    peer_.read_line();
    peer_.drop();
    EXPECT_FALSE(stratum_subscribe_ae(pool_));
}

// Only a result of true with a null error authorizes. A missing result fails, and so does a true
// result that comes with an error.
TEST_F(Ae, AuthorizationVerdicts) {
    struct Case {
        const char* reply;
        bool ok;
    } cases[] = {
        {"{\"id\":2,\"result\":true,\"error\":null}", true},
        {"{\"id\":2,\"result\":false,\"error\":null}", false},
        {"{\"id\":2,\"error\":null}", false},
        {"{\"id\":2,\"result\":true,\"error\":[24,\"unauthorized\"]}", false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        connect();
        peer_.send(std::string(c.reply) + "\n");
        LogCapture log;
        EXPECT_EQ(stratum_authorize_ae(pool_), c.ok);
        // For the line that does not parse, just the false return is checked, not this message.
        if (!c.ok && std::strcmp(c.reply, "not json") != 0) {
            EXPECT_NE(log.text().find("Stratum authentication failed"), std::string::npos);
        }
        // Ends the connection so that the next case's connect() starts a new one, without the
        // request this case left unread.
        stratum_disconnect(pool_);
    }
}

// Extranonce 1 must be 4 bytes and both parts together 8. The case "ae0000" with 5 has the right
// sum, 3 + 5 = 8, and is refused by the 4-byte rule alone. The accepted case comes first so that
// the check after the loop can tell whether a refused one altered the stored size.
TEST_F(Ae, ExtranonceSizes) {
    struct Case {
        json_t* params;
        bool ok;
        const char* logged;
    } cases[] = {
        {json_pack("[si]", "ae000000", 4), true, "Stratum set nonce1 ae000000, nonce2 size=4"},
        {json_pack("[si]", "ae000000", 5), false, "n1size + n2size != 8, in parse_extranonce"},
        {json_pack("[si]", "ae00", 4), false, "n1size + n2size != 8"},
        {json_pack("[si]", "ae00000", 5), false, "Failed to get extranonce1"},  // odd length
        {json_pack("[si]", "ae0000", 5), false, "only 4-byte extranonce1"},
        {json_pack("[si]", "zz000000", 4), false, "Failed to get extranonce1"},
        {json_pack("[si]", "ae000000", 0), false, "Failed to get extranonce2_size"},
        {json_pack("[si]", "", 9), false, "Failed to get valid n2size in parse_extranonce"},
        {json_pack("[si]", "ae000000", -4), false, "Failed to get valid n2size"},
        {json_pack("[sf]", "ae000000", 4.0), false, "Failed to get extranonce2_size"},
        {json_pack("[ii]", 1, 4), false, "Failed to get extranonce1"},
        {json_pack("{}"), false, "Failed to get extranonce1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        LogCapture log;
        // Raised for the call so that debug lines are captured too, then put back before the
        // checks because the level is global.
        opt_log_level = LOG_DEBUG;
        EXPECT_EQ(stratum_parse_extranonce_ae(pool_, c.params, 0), c.ok);
        opt_log_level = LOG_NOTICE;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        json_decref(c.params);
    }
    EXPECT_EQ(snapshot().extra.size(), 4u);  // refused ones changed nothing
}

// The target is ffff followed by zeros, read as a 256-bit big-endian number, divided by the
// difficulty. For 2 that gives 7fff80..., and for 65536 it moves ffff down by two bytes. For 2^63
// it is a shift of 64 bits down and one up, so ffff becomes 1fffe after 15 zero digits. Zero and
// negative difficulties count as 1, and a quotient too large for 256 bits becomes all ones.
TEST_F(Ae, DifficultyToTarget) {
    struct Case {
        double diff;
        const char* prefix;  // the rest is zeros unless `ones`
        bool ones;
    } cases[] = {
        {1, "ffff", false},
        {0, "ffff", false},
        {-5, "ffff", false},
        {2, "7fff80", false},
        {65536, "0000ffff", false},
        {0.5, "", true},  // the quotient does not fit 256 bits
        {std::ldexp(1.0, 63), "0000000000000001fffe", false},
        {1e-300, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diff);
        uint8_t target[32];
        // A non-zero filler shows up in the comparison if some byte of the target is left
        // unwritten.
        std::memset(target, 0x5a, sizeof target);
        diff_to_target_ae(c.diff, target);
        const std::string text = hex(target, 32);
        const std::string rest =
            c.ones ? std::string(64, 'f') : std::string(64 - std::strlen(c.prefix), '0');
        EXPECT_EQ(text, c.prefix + rest);
    }
    uint8_t target[32];
    diff_to_target_ae(2, target);
    // Not an exact inverse: the target made for difficulty 2 reads back as 1.
    EXPECT_EQ(target_to_diff_ae(target), 1);
}

TEST_F(Ae, SetDifficultyTakesOnlyPositiveNumbers) {
    struct Case {
        std::string params;
        bool ok;
        double diff;
    } cases[] = {
        {"[2]", true, 2},
        {"[0.5]", true, 0.5},
        {"[9223372036854775807]", true, 9223372036854775807.0},
        {"[9.223372036854775808e18]", true, 9223372036854775808.0},
        {"[0]", false, 0},
        {"[0.0]", false, 0},
        {"[-3]", false, 0},
        {"[\"8\"]", false, 0},
        {"[null]", false, 0},
        {"[]", false, 0},
        {"{\"d\":8}", false, 0},
        {"8", false, 0},
        {"[1e308]", false, 0},  // a target of zero: no share possible
        {"[1e-300]", true, 1e-300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        pool_->pool_diff = 1;
        EXPECT_EQ(stratum_handle_method_ae(pool_, set_difficulty(c.params).c_str()), c.ok);
        EXPECT_EQ(pool_->pool_diff, c.ok ? c.diff : 1.0);
    }
    {
        LogCapture log;
        stratum_handle_method_ae(pool_, set_difficulty("[1e308]").c_str());
        stratum_handle_method_ae(pool_, set_difficulty("[1e-300]").c_str());
        EXPECT_NE(log.text().find("no hash can meet its target"), std::string::npos);
        EXPECT_NE(log.text().find("below the easiest target"), std::string::npos);
    }
    pool_->pool_diff = 1;
    // 2^63 does not fit an integer: the line is not JSON and changes nothing.
    EXPECT_FALSE(stratum_handle_method_ae(pool_, set_difficulty("[9223372036854775808]").c_str()));
    EXPECT_EQ(pool_->pool_diff, 1.0);
}

// A valid line replaces the work and raises new_job. An invalid one keeps the old work but lowers
// the flag, even if it was raised before the line came.
TEST_F(Ae, NotifyStoresTheJobOrRefusesItAndClearsTheFlag) {
    EXPECT_TRUE(stratum_handle_method_ae(pool_, notify("job1").c_str()));
    EXPECT_TRUE(new_job());
    PoolWork w = snapshot();
    EXPECT_EQ(w.job_id, "job1");
    EXPECT_EQ(+w.job<AeJob>().height, 7u);
    EXPECT_EQ(hex(w.job<AeJob>().data, 32), kHeader);
    {
        basalt::LockGuard lock(pool_->job_lock);
        EXPECT_EQ(ae_session(pool_).clean_jobs, 1);
        // "0000ffff" decodes to the bytes 00 00 ff ff, so index 2 is the first ff.
        EXPECT_EQ(ae_session(pool_).job_target[2], 0xff);
    }
    // One defect per line: headers of 63 and 65 digits and one of 64 with non-hex digits, targets
    // of 7 and 9 digits and one of 8 with a non-hex digit, missing height and target, a numeric
    // job id, and params that are an object, null or absent.
    const std::string bad[] = {
        notify("j", kHeader.substr(1)),
        notify("j", kHeader + "0"),
        notify("j", kHeader.substr(2) + "zz"),
        notify("j", kHeader, ",7,\"0000fff\",true"),
        notify("j", kHeader, ",7,\"0000fffff\",true"),
        notify("j", kHeader, ",7,\"0000fffg\",true"),
        notify("j", kHeader, ""),
        "{\"method\":\"mining.notify\",\"params\":[1,\"" + kHeader + "\",7,\"0000ffff\",true]}",
        "{\"method\":\"mining.notify\",\"params\":{\"job\":\"j\"}}",
        "{\"method\":\"mining.notify\",\"params\":null}",
        "{\"method\":\"mining.notify\"}",
    };
    for (const std::string& line : bad) {
        SCOPED_TRACE(line);
        {
            basalt::LockGuard lock(pool_->pool_lock);
            // Raised by hand so that the false seen afterwards must come from the handler. The
            // block releases pool_lock before new_job() takes it again.
            pool_->new_job = true;
        }
        LogCapture log;
        EXPECT_FALSE(stratum_handle_method_ae(pool_, line.c_str()));
        EXPECT_NE(log.text().find("Stratum notify: invalid parameters"), std::string::npos);
        EXPECT_FALSE(new_job());
        EXPECT_EQ(snapshot().job_id, "job1");  // the previous work stays
    }
    // Long ids are taken (and logged); other heights and flags are read leniently.
    const std::string long_id(300, 'L');
    LogCapture log;
    EXPECT_TRUE(
        stratum_handle_method_ae(pool_, notify(long_id, kHeader, ",\"7\",\"0000ffff\",1").c_str()));
    EXPECT_NE(log.text().find("len 300 >= 32"), std::string::npos);
    EXPECT_EQ(snapshot().job_id, long_id);
    // The height was sent as the string "7", which is read as 0 instead of failing the job.
    EXPECT_EQ(snapshot().job<AeJob>().height, 0u);
    // Taken after the last snapshot(), which locks job_lock itself. The flag was sent as the
    // number 1, and only a JSON true sets clean_jobs.
    basalt::LockGuard lock(pool_->job_lock);
    EXPECT_EQ(ae_session(pool_).clean_jobs, 0);
}

// Replies, unparsable text and messages of other protocols must be declined without touching the
// work. The unknown method is also named in the log.
TEST_F(Ae, ForeignAndBrokenLinesAreNotMethods) {
    const char* lines[] = {
        "garbage",
        "",
        "[1,2,3]",
        "{\"method\":7}",
        "{\"method\":\"client.reconnect\",\"params\":[]}",
        "{\"method\":\"mining.set_target\",\"params\":["
        "\"00000fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\"]}",
        "{\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":{\"height\":1,\"job_id\":2,\"pre_pow\":"
        "\"00\"}}",
        "{\"command\":\"MINING_JOB\",\"job_id\":1,\"header\":\"00\"}",
        "{\"id\":5,\"result\":true,\"error\":null}",
    };
    LogCapture log;
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(stratum_handle_method_ae(pool_, line));
    }
    EXPECT_NE(log.text().find("unknown stratum method {\"method\":\"client.reconnect\""),
              std::string::npos);
    EXPECT_FALSE(snapshot().job_id.has_value());
}

TEST_F(Ae, ShareResults) {
    {
        // The reasons are process-wide, so counts left by other tests are removed before the exact
        // check at the end.
        basalt::LockGuard lock(reject_reason_lock);
        reject_reason_map.clear();
        reject_reason_counter = 0;
    }
    // A reply is handled if its id is an integer in the submission range and it has a result: 3 is
    // too low, and "5" and 5.0 have the wrong type. It is accepted only if the result is exactly
    // true; "ok" counts as a rejection.
    struct Case {
        const char* line;
        bool handled;
        int accepted, rejected;
    } cases[] = {
        {"{\"id\":5,\"result\":true,\"error\":null}", true, 1, 0},
        {"{\"id\":6,\"result\":true}", true, 1, 0},
        {"{\"id\":7,\"result\":false,\"error\":[23,\"Low difficulty share\",null]}", true, 0, 1},
        {"{\"id\":8,\"result\":\"ok\",\"error\":null}", true, 0, 1},
        {"{\"id\":9,\"result\":null,\"error\":[21]}", true, 0, 1},
        {"{\"id\":10,\"result\":false,\"error\":[21,7]}", true, 0, 1},
        {"{\"id\":3,\"result\":true,\"error\":null}", false, 0, 0},
        {"{\"id\":\"5\",\"result\":true,\"error\":null}", false, 0, 0},
        {"{\"id\":5.0,\"result\":true,\"error\":null}", false, 0, 0},
        {"{\"id\":11,\"error\":null}", false, 0, 0},
        {"{\"id\":null,\"result\":true}", false, 0, 0},
        {"[5,true]", false, 0, 0},
        {"garbage", false, 0, 0},
    };
    for (const Case& c : cases) expect_share_result(c.line, c.handled, c.accepted, c.rejected);
    expect_reply_counted_once("{\"id\":5,\"result\":true,\"error\":null}");
    basalt::LockGuard lock(reject_reason_lock);
    ASSERT_NE(reject_reason_map.get("Low difficulty share"), nullptr);
    // Ids 8, 9 and 10 give no usable reason text (null error, no second element, a number as
    // second element), so they share the "NULL" entry.
    EXPECT_EQ(*reject_reason_map.get("NULL"), 3);
}

// Two runtimes of the same algorithm must get different search ranges from one job. The push
// counter restarts at 0 for a new job with the clean flag and otherwise continues.
TEST_F(Ae, WorkRecordsCarryChainAndPushCounter) {
    BackendRuntime* rts[2] = {runtime_ctrl(ALGO_AE), runtime_ctrl(ALGO_AE)};
    for (auto* rt : rts) rt->push_work = capture_push;
    set_extranonce("ae000000", 4);
    stratum_handle_method_ae(pool_, set_difficulty("[2]").c_str());
    stratum_handle_method_ae(pool_, notify(std::string(40, 'J')).c_str());
    PoolWork local;
    bool fresh = false;
    // A leftover value, to show that the first clean job resets the counter.
    ae_push_counter = 77;
    ASSERT_TRUE(generator_take_job(fe_, pool_, local, fresh));
    ASSERT_TRUE(fresh);
    generator_push_all(fe_, pool_, local, fresh);
    ASSERT_EQ(pushed.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const AeWork& rec = pushed[static_cast<std::size_t>(i)];
        EXPECT_EQ(rts[i]->cmd_mode, 1);
        EXPECT_EQ(+rec.pool_no, pool_->pool_no);  // packed fields are read by value
        // The 40-character id is cut so that it still ends inside the 32-byte field.
        EXPECT_LT(strnlen(rec.job_id, 32), 32u);
        // Bytes 36 to 39 are extranonce 2. The first record has 00 00, the second 10 01: 0x10 sets
        // the second runtime apart and 01 is the counter after one push.
        EXPECT_EQ(hex(rec.header, 40), kHeader + "ae000000" + (i ? "1001" : "0000") + "0000");
        for (int b = 40; b < 80; ++b) EXPECT_EQ(rec.header[b], 0) << b;
        EXPECT_EQ(+rec.nonce_start, i ? 0x10000000u : 0u);
        EXPECT_EQ(+rec.zero, 0u);
        // The upper 32 bits for difficulty 2: 0xffff0000 / 2 = 0x7fff8000.
        EXPECT_EQ(+rec.target_high, 0x7fff8000u);
        EXPECT_EQ(+rec.target_low, 0u);
    }
    // The same job again: counter goes on. A new id on the same header is a new job.
    fresh = false;
    generator_take_job(fe_, pool_, local, fresh);
    // fresh was cleared by hand before the call, so this shows that an unchanged job does not
    // raise it.
    EXPECT_FALSE(fresh);
    generator_push_all(fe_, pool_, local, fresh);
    // The first round used counters 0 and 1, so the second starts at 2.
    EXPECT_EQ(pushed[2].header[37], 2);
    stratum_handle_method_ae(pool_, notify("second").c_str());
    fresh = false;
    generator_take_job(fe_, pool_, local, fresh);
    EXPECT_TRUE(fresh);
    generator_push_all(fe_, pool_, local, fresh);
    EXPECT_STREQ(pushed[4].job_id, "second");
    EXPECT_EQ(pushed[4].header[37], 0);
    // Without the clean flag the counter runs on.
    stratum_handle_method_ae(pool_, notify("third", kHeader, ",8,\"0000ffff\",false").c_str());
    fresh = false;
    generator_take_job(fe_, pool_, local, fresh);
    generator_push_all(fe_, pool_, local, fresh);
    // The round for "second" used 0 and 1 after its reset, and "third" goes on from there.
    EXPECT_EQ(pushed[6].header[37], 2);
}

// An answer is matched by job id to the pool's current work. One for a replaced job adds to the
// stale counts and sends nothing; one for the current job becomes a single submission.
TEST_F(Ae, AnswersBecomeSubmissionsOrStale) {
    connect();
    set_extranonce("ae000000", 4);
    // No login runs here, so the id it would leave behind is set by hand.
    pool_->next_req_id = kAeFirstSubmitId;
    pool_->pool_diff = 3;
    const std::string long_id = std::string(40, 'q');
    stratum_handle_method_ae(pool_, notify("old").c_str());
    stratum_handle_method_ae(pool_, notify(long_id).c_str());

    AeAnswer ans{};
    ans.nonce = 0x0000000e;
    // In bytes: four for each edge.
    ans.sol_len = 4 * kProofSize;
    for (std::size_t i = 0; i < kProofSize; ++i)
        ans.edges[i] = static_cast<uint32_t>(i * 0x00ab0001u);
    std::strcpy(ans.job_id, "old");
    const int64_t stale = total_stale;
    PoolWork local;
    submit_answer(fe_, &ans, local);
    EXPECT_EQ(total_stale - stale, 1);
    // A stale answer is weighed by the pool's difficulty, 3 here.
    EXPECT_EQ(pool_->diff_stale, 3);
    EXPECT_TRUE(peer_.silent(200));

    // The record carries the long id shortened; it still names the current job.
    BackendRuntime* rt = runtime_ctrl(ALGO_AE);
    rt->push_work = capture_push;
    PoolWork w = snapshot();
    pre_push_work_ae(&w, pool_, false);
    push_work_ae(rt, &w);
    // Returns the id exactly as the record carried it, cut to the field, while the submission
    // below must name the full 40 characters.
    std::memcpy(ans.job_id, pushed.back().job_id, sizeof ans.job_id);
    ans.pool_no = 9;  // not a pool number: the current pool's
    submit_answer(fe_, &ans, local);
    std::string edges;
    for (std::size_t i = 0; i < kProofSize; ++i) {
        char e[16];
        std::snprintf(e, sizeof e, "%s\"%08x\"", i ? "," : "",
                      static_cast<unsigned>(i * 0x00ab0001u));
        edges += e;
    }
    EXPECT_EQ(peer_.read_line(),
              "{\"method\":\"mining.submit\",\"id\":5,\"params\":[\"worker\",\"" + long_id +
                  "\",\"0000000e\",[" + edges + "]]}\r");
    // The submission's own line ends in a carriage return, and the next read gives empty text.
    EXPECT_EQ(peer_.read_line(), "");
    EXPECT_EQ(total_stale - stale, 1);
    EXPECT_EQ(pool_->next_req_id, kAeFirstSubmitId + 1);

    // Without a subscription there is no extranonce 2: nothing is written past it.
    PoolWork bare;
    bare.job_id = "x";
    {
        basalt::LockGuard lock(pool_->job_lock);
        pool_->work.job_id.reset();
        // With no current job id to compare against, AE treats the answer as fresh.
        EXPECT_EQ(nonce_pop_handler_ae(pool_, &bare, &ans, 1), kAnswerFresh);
    }
    std::string line;
    stratum_prepare_upstream_work_ae(&bare, pool_, line);
    // The third parameter, 0000000e in the submission above, is empty because bare has no
    // extranonce bytes to hold the nonce.
    EXPECT_NE(line.find("\"x\",\"\",["), std::string::npos);
}

}  // namespace
