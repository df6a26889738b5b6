#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/helpers.h"
#include "frontend/ckb.h"
#include "frontend/coins.h"
#include "frontend/pipeline.h"
#include "frontend/runtime.h"
#include "pool/session.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "pool/threads.h"
#include "tests/pool/peer.h"
#include "tests/pool/pool_fixture.h"

namespace {

constexpr char kTarget20[] =
    "{\"id\":null,\"method\":\"mining.set_target\",\"params\":["
    "\"00000fffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\"]}\n";

bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Plays the pool's side of subscribe and authorize.
void serve_login(Peer& peer) {
    ASSERT_TRUE(peer.accept_client());
    EXPECT_NE(peer.read_line().find("mining.subscribe"), std::string::npos);
    peer.send("{\"id\":1,\"result\":[[],\"00112233\",12],\"error\":null}\n");
    EXPECT_NE(peer.read_line().find("mining.authorize"), std::string::npos);
    peer.send("{\"id\":2,\"result\":true,\"error\":null}\n");
}

// One stratum thread on its own slot, stopped and joined at the end.
class SessionThread {
public:
    explicit SessionThread(struct pool* p) {
        slot_.id = p->pool_no;
        slot_.q = tq_new();
        tq_push(slot_.q, p);
        thread_ = std::thread([this] { stratum_thread(&slot_); });
    }
    ~SessionThread() {
        slot_.stop = true;
        thread_.join();
        tq_free(slot_.q);
    }

private:
    ThreadSlot slot_;
    std::thread thread_;
};

class Session : public testing::Test {
protected:
    void SetUp() override {
        reset_pools();
        set_frontend_runtime_type(ALGO_CKB);
        opt_fail_pause = 0;
        opt_timeout = 60;
        opt_retries = 3;
    }
    void TearDown() override { reset_pools(); }
};

TEST_F(Session, SwitchPoolsPrefersTheBestLivePool) {
    struct pool* p0 = make_pool("stratum+tcp://127.0.0.1:1");
    struct pool* p1 = make_pool("stratum+tcp://127.0.0.1:2");
    set_current_pool(p0);
    {
        LogCapture log;
        set_idle(p1, false);
        EXPECT_EQ(switch_pools(nullptr), p1);
        EXPECT_NE(log.text().find("Switching pool 0 to pool 1"), std::string::npos);
    }
    set_idle(p0, false);
    EXPECT_EQ(switch_pools(nullptr), p0);
    set_idle(p0, true);
    set_idle(p1, true);
    LogCapture log;
    EXPECT_EQ(switch_pools(nullptr), p0);  // all idle: the current pool stays
    EXPECT_EQ(p0->switches_to, 1u);        // only a switch to the pool counts
    EXPECT_EQ(p1->switches_to, 1u);
    EXPECT_NE(log.text().find("Switching pool 0 to pool 0"), std::string::npos);
}

// Two chains and two live pools (nothing listens at their addresses), the first one current.
struct TwoPools {
    BackendRuntime* a;
    BackendRuntime* b;
    struct pool* p0;
    struct pool* p1;
};
TwoPools two_live_pools() {
    TwoPools t{runtime_ctrl(ALGO_CKB), runtime_ctrl(ALGO_CKB),
               make_pool("stratum+tcp://127.0.0.1:1"), make_pool("stratum+tcp://127.0.0.1:2")};
    set_idle(t.p0, false);
    set_idle(t.p1, false);
    set_current_pool(t.p0);
    return t;
}

TEST_F(Session, PoolDiedMarksRuntimesAndMovesAway) {
    auto [a, b, p0, p1] = two_live_pools();
    LogCapture log;
    pool_died(p0);
    EXPECT_TRUE(p0->idle);
    EXPECT_EQ(a->pool_dead[0], 1);
    EXPECT_EQ(b->pool_dead[0], 1);
    EXPECT_EQ(b->pool_dead[1], 0);
    EXPECT_EQ(get_current_pool(), p1);
    EXPECT_NE(log.text().find("Pool 0 not responding!"), std::string::npos);
}

TEST_F(Session, WatchdogReturnsOnlyToAPoolStableForTwoMinutes) {
    struct pool* p0 = make_pool("stratum+tcp://127.0.0.1:1");
    struct pool* p1 = make_pool("stratum+tcp://127.0.0.1:2");
    set_idle(p0, false);
    set_idle(p1, false);
    set_current_pool(p1);
    const int64_t now = 100000;
    {
        basalt::LockGuard lock(p0->pool_lock);
        p0->idle_since = now - 120;
    }
    watchpool_check(now);
    EXPECT_EQ(get_current_pool(), p1);
    watchpool_check(now + 1);
    EXPECT_EQ(get_current_pool(), p0);

    set_current_pool(p1);
    {
        basalt::LockGuard lock(p0->pool_lock);
        p0->idle_since = -1;  // never idle: qualifies at once
    }
    watchpool_check(now);
    EXPECT_EQ(get_current_pool(), p0);

    set_idle(p0, true);  // a dead current pool is left at the next pass
    watchpool_check(now);
    EXPECT_EQ(get_current_pool(), p1);
}

// A pool's death and the watchdog's passes are on the monotonic clock, which a step of the
// wall clock (NTP at boot) leaves alone: after one hour back the return to the primary
// came an hour late, after one day forward it came without the two minutes of stability.
TEST_F(Session, StabilityIsTimedOnTheMonotonicClock) {
    struct pool* p0 = make_pool("stratum+tcp://127.0.0.1:1");
    struct pool* p1 = make_pool("stratum+tcp://127.0.0.1:2");
    set_idle(p0, false);
    set_idle(p1, false);
    set_current_pool(p0);
    pool_died(p0);  // stamps its death, and the current pool moves to p1
    ASSERT_EQ(get_current_pool(), p1);
    set_idle(p0, false);
    const int64_t died = monotonic_seconds();
    watchpool_check(died + kPoolStableSeconds - 5);
    EXPECT_EQ(get_current_pool(), p1);
    watchpool_check(died + kPoolStableSeconds + 5);
    EXPECT_EQ(get_current_pool(), p0);
}

TEST_F(Session, SubmitRetriesDropsIdleSharesAndCountsDiff1) {
    const FrontendRuntime* fe = frontend_runtime_instance();
    BackendRuntime* rt = runtime_ctrl(ALGO_CKB);
    struct pool* p = make_pool("stratum+tcp://127.0.0.1:1");  // never connected: sends fail
    PoolWork work;
    work.job_id = "j1";
    for (int retries : {0, 3, -1}) {
        SCOPED_TRACE(retries);
        opt_retries = retries;
        set_idle(p, false);
        const int before = p->remotefail_occasions;
        LogCapture log;
        EXPECT_EQ(workio_submit_work(fe, &work, p), 0);
        const int attempts = retries < 0 ? 1 : retries + 1;
        EXPECT_EQ(p->remotefail_occasions - before, attempts);
        EXPECT_EQ(count_of(log.text(), "submit_upstream_work stratum_send_line failed"), attempts);
    }

    rt->pool_nonces[0] = 5;
    workio_submit_work(fe, &work, p);
    const int64_t diff1 = p->diff1, total = total_diff1;
    rt->pool_nonces[0] = 12;
    workio_submit_work(fe, &work, p);
    EXPECT_EQ(p->diff1 - diff1, 7);
    EXPECT_EQ(total_diff1 - total, 7);

    set_idle(p, true);
    const int before = p->remotefail_occasions;
    rt->pool_nonces[0] = 20;
    EXPECT_EQ(workio_submit_work(fe, &work, p), 0);
    EXPECT_EQ(p->remotefail_occasions, before);
    EXPECT_EQ(p->diff1 - diff1, 7);  // nothing counted for an idle pool
}

// Each pool's diff1 takes the nonces every chain counted for it, also those counted while it
// was down, once it is up again; the other pool's figures never mix in.
TEST_F(Session, Diff1FollowsEachPoolAcrossAFailover) {
    const FrontendRuntime* fe = frontend_runtime_instance();
    auto [a, b, p0, p1] = two_live_pools();
    opt_retries = 0;
    PoolWork work;
    work.job_id = "j1";
    LogCapture log;  // the sends fail: nothing listens
    // The counters start from what the earlier submissions of these pool numbers saw.
    workio_submit_work(fe, &work, p0);
    workio_submit_work(fe, &work, p1);
    const int64_t d0 = p0->diff1, d1 = p1->diff1, total = total_diff1;

    a->pool_nonces[0] = 3;
    b->pool_nonces[0] = 4;
    workio_submit_work(fe, &work, p0);
    EXPECT_EQ(p0->diff1 - d0, 7);

    pool_died(p0);
    ASSERT_EQ(get_current_pool(), p1);
    EXPECT_EQ(a->pool_dead[0], 1);
    EXPECT_EQ(b->pool_dead[0], 1);
    a->pool_nonces[0] = 10;  // counted by the chain while the pool is down
    a->pool_nonces[1] = 2;
    b->pool_nonces[1] = 5;
    workio_submit_work(fe, &work, p1);
    workio_submit_work(fe, &work, p0);  // dropped, and nothing counted
    EXPECT_EQ(p1->diff1 - d1, 7);
    EXPECT_EQ(p0->diff1 - d0, 7);

    set_idle(p0, false);  // up again
    mark_pool_dead(p0->pool_no, false);
    EXPECT_EQ(a->pool_dead[0], 0);
    workio_submit_work(fe, &work, p0);
    EXPECT_EQ(p0->diff1 - d0, 14);
    EXPECT_EQ(p1->diff1 - d1, 7);
    EXPECT_EQ(total_diff1 - total, 21);
}

TEST_F(Session, ConnectsReadsLinesAndReconnectsAfterTheDropOfThePool) {
    BackendRuntime* rt = runtime_ctrl(ALGO_CKB);
    Peer peer;
    struct pool* p = make_pool(peer.url());
    set_current_pool(p);
    SessionThread session(p);
    serve_login(peer);
    ASSERT_TRUE(wait_until([&] { return !p->idle; }));

    peer.send(kTarget20);
    ASSERT_TRUE(wait_until([&] { return p->pool_diff == 20 && pools_active; }));
    submit_record(p, "3", SubmitClock::now());
    peer.send("{\"id\":3,\"result\":true,\"error\":null}\n");
    ASSERT_TRUE(wait_until([&] { return p->accepted == 1; }));
    EXPECT_NE(p->last_accepted_time, 0);
    // Replies nobody asked for: the same again, and an id never sent.
    peer.send("{\"id\":3,\"result\":true,\"error\":null}\n");
    peer.send("{\"id\":4,\"result\":false,\"error\":[21,\"x\",null]}\n");
    peer.send(kTarget20);
    ASSERT_TRUE(wait_until([&] { return stratum_buffered(p) == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(p->accepted, 1);
    EXPECT_EQ(p->rejected, 0);

    peer.drop();
    ASSERT_TRUE(wait_until([&] { return p->getfail_occasions == 1 && p->idle; }));
    EXPECT_EQ(rt->pool_dead[0], 1);
    EXPECT_FALSE(pools_active);
    EXPECT_EQ(p->reconnects, 0u);

    serve_login(peer);  // the session comes back by itself
    ASSERT_TRUE(wait_until([&] { return !p->idle; }));
    EXPECT_EQ(rt->pool_dead[0], 0);
    EXPECT_EQ(p->reconnects, 1u);
    EXPECT_EQ(p->connect_failures, 0u);
}

// A pool that sends a byte now and then but never ends its line is left like a silent one,
// a receive window (-T) after the line's first byte.
TEST_F(Session, DrippingPoolIsLeftAfterTheReceiveWindow) {
    opt_timeout = 1;
    Peer peer;
    struct pool* p = make_pool(peer.url());
    set_current_pool(p);
    SessionThread session(p);
    serve_login(peer);
    ASSERT_TRUE(wait_until([&] { return !p->idle; }));
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread drip([&] {
        while (!done) {
            peer.send("{");
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    const bool left = wait_until([&] { return p->idle.load(); }, 4000);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    drip.join();
    EXPECT_TRUE(left);
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_EQ(p->getfail_occasions, 1);
    EXPECT_NE(log.text().find("pool 0, no end of line within 1000 ms of its first byte"),
              std::string::npos);
    serve_login(peer);  // the session connects again and ends at its next check
}

// Submissions the pool never answers are counted after their deadline, and a pool that
// answered none for two minutes is left like a dropped one. The submissions are recorded
// as sent long ago.
TEST_F(Session, PoolThatAnswersNoSubmissionIsCountedAndLeft) {
    Peer peer;
    struct pool* p = make_pool(peer.url());
    set_current_pool(p);
    SessionThread session(p);
    serve_login(peer);
    ASSERT_TRUE(wait_until([&] { return !p->idle; }));
    LogCapture log;
    const int64_t ro = total_ro;
    submit_record(p, "3", SubmitClock::now() - kSubmitAnswerDeadline);
    ASSERT_TRUE(wait_until([&] { return p->unanswered_submits == 1; }, 3000));
    EXPECT_FALSE(p->idle);  // one minute without an answer is not yet two
    EXPECT_EQ(p->remotefail_occasions, 1);
    EXPECT_EQ(total_ro - ro, 1);

    submit_record(p, "4", SubmitClock::now() - kSubmitSilenceLimit);
    ASSERT_TRUE(wait_until([&] { return p->idle.load(); }, 3000));
    EXPECT_EQ(p->getfail_occasions, 1);
    EXPECT_EQ(p->unanswered_submits, 2u);
    EXPECT_EQ(submits_outstanding(p), 0u);
    const std::string text = log.text();
    const std::string url = "pool 0 (" + peer.url() + ") did not answer submission ";
    EXPECT_NE(text.find(url + "3: no answer within 60 seconds"), std::string::npos) << text;
    EXPECT_NE(text.find(url + "4: no answer within 60 seconds"), std::string::npos) << text;
    EXPECT_NE(text.find("pool 0 answered none of its submissions for 120 seconds"),
              std::string::npos);
    serve_login(peer);  // the session connects again and ends at its next check
}

TEST_F(Session, GarbageFromThePoolNeverEndsTheSession) {
    Peer peer;
    struct pool* p = make_pool(peer.url());
    set_current_pool(p);
    SessionThread session(p);
    serve_login(peer);
    ASSERT_TRUE(wait_until([&] { return !p->idle; }));
    LogCapture log;
    peer.send("not json\n{\"method\":42}\n[1,2,3]\n{\"id\":\"x\",\"result\":true}\n\"text\"\n");
    peer.send(std::string(100000, '{') + "\n");
    peer.send(kTarget20);
    ASSERT_TRUE(wait_until([&] { return p->pool_diff == 20; }));
    EXPECT_EQ(p->getfail_occasions, 0);
    EXPECT_FALSE(p->idle);
}

TEST_F(Session, RefusedConnectionsAreRetriedAndReportedEveryEighteenth) {
    Peer peer;
    peer.stop_listening();
    struct pool* p = make_pool(peer.url());
    set_current_pool(p);
    LogCapture log;
    {
        SessionThread session(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_GE(p->connect_failures, 3u);
    EXPECT_EQ(p->reconnects, 0u);
    const std::string text = log.text();
    std::vector<int> reported;
    for (auto at = text.find("retry after 0 seconds, pool_no 0, failures ");
         at != std::string::npos;
         at = text.find("retry after 0 seconds, pool_no 0, failures ", at + 1))
        reported.push_back(std::atoi(text.c_str() + at + 43));
    ASSERT_GE(reported.size(), 3u);
    EXPECT_EQ(reported[0], 1);
    EXPECT_EQ(reported[1], 19);
    EXPECT_EQ(reported[2], 37);
    // Why, with the pool's URL, once: the reason does not change from one retry to the next.
    const std::string why = "pool 0 " + peer.url() + ": cannot connect: Connection refused";
    size_t said = 0;
    for (auto at = text.find(why); at != std::string::npos; at = text.find(why, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << text;
}

TEST_F(Session, BackupPoolWaitsSilentlyAndTakesOverWhenTheCurrentOneDies) {
    Peer peer0, peer1;
    struct pool* p0 = make_pool(peer0.url());
    struct pool* p1 = make_pool(peer1.url());
    set_current_pool(p0);
    SessionThread s0(p0);
    serve_login(peer0);
    ASSERT_TRUE(wait_until([&] { return get_current_pool() == p0 && !p0->idle; }));
    SessionThread s1(p1);
    serve_login(peer1);
    ASSERT_TRUE(wait_until([&] { return !p1->idle; }));

    peer1.send(kTarget20);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(p1->pool_diff, 0);  // not current: nothing read

    peer0.drop();
    ASSERT_TRUE(wait_until([&] { return get_current_pool() == p1 && p1->pool_diff == 20; }));

    serve_login(peer0);
    ASSERT_TRUE(wait_until([&] { return !p0->idle; }));
    watchpool_check(monotonic_seconds());
    EXPECT_EQ(get_current_pool(), p1);  // back for less than two minutes
    watchpool_check(monotonic_seconds() + kPoolStableSeconds + 1);
    EXPECT_EQ(get_current_pool(), p0);
}

// The CKB table with a send that cuts its first line half-way, as a full socket does:
// half the bytes go out, then the connection is dropped.
std::atomic<int> cut_sends{0};
std::string cut_line;
bool cut_first_send(struct pool* p, const char* text) {
    if (cut_sends.fetch_add(1) > 0) return stratum_send_line(p, text);
    cut_line = text;
    const int fd = stratum_sock(p);
    ::send(fd, text, std::strlen(text) / 2, MSG_NOSIGNAL);
    stratum_disconnect(p);
    return false;
}

TEST_F(Session, ShareCutHalfWayGoesOutWholeOnTheNextConnection) {
    static const std::unique_ptr<FrontendRuntime> ckb(coin_for(ALGO_CKB)->frontend());
    static FrontendRuntime table = *ckb;
    table.send_line = cut_first_send;
    set_pool_protocol(&table);
    struct Restore {
        ~Restore() { set_pool_protocol(ckb.get()); }
    } restore;
    cut_sends = 0;
    Peer peer;
    struct pool* p = make_pool(peer.url());
    set_current_pool(p);
    {
        SessionThread session(p);
        serve_login(peer);
        ASSERT_TRUE(wait_until([&] { return !p->idle; }));
        PoolWork work;
        work.job_id = "j1";

        LogCapture log;
        EXPECT_EQ(workio_submit_work(&table, &work, p), 0);
        EXPECT_EQ(cut_sends, 1);  // no resend on the cut connection
        EXPECT_EQ(count_of(log.text(), "submit_upstream_work stratum_send_line failed"), 1);
        EXPECT_EQ(peer.read_line(), "");  // the fragment, then the end of the connection

        serve_login(peer);
        EXPECT_NE(cut_line.find("mining.submit"), std::string::npos);
        EXPECT_EQ(peer.read_line(), cut_line);
        EXPECT_EQ(cut_sends, 2);
    }
}

TEST_F(Session, AuthorizeGivesUpWhenThePoolOnlySendsOtherMethods) {
    opt_timeout = 1;
    Peer peer;
    struct pool* p = make_pool(peer.url());
    ASSERT_TRUE(stratum_connect(p));
    ASSERT_TRUE(peer.accept_client());
    std::atomic<bool> done{false};
    std::thread chatter([&] {
        while (!done) {
            peer.send(kTarget20);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stratum_authorize_ckb(p));
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    chatter.join();
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_NE(log.text().find("stratum_authorize timed out after 1 seconds"), std::string::npos);
    opt_timeout = 60;
}

}  // namespace
