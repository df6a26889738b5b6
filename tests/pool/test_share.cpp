/*
 * Checks how a pool's verdicts turn into figures. Some tests hand share_result a verdict directly
 * and read the pool's counts, the process-wide totals and the reject reasons. Others go through
 * the record of outstanding submissions, where share_reply must find a matching entry before
 * anything is counted. The reason map and the history by minute are also tested on their own. The
 * reason history is shared by the whole process, so the fixture empties it before its tests, while
 * the totals are not zeroed and are compared with values read beforehand. Times are passed in as
 * arguments there, so deadlines are tested without waiting.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/helpers.h"
#include "base/log.h"

#include "pool/pool.h"
#include "pool/session.h"
#include "pool/share.h"
#include "tests/pool/pool_fixture.h"

namespace {

class Shares : public testing::Test {
protected:
    void SetUp() override {
        reset_pools();
        pool_ = make_pool("stratum+tcp://127.0.0.1:1");
        // Each share is worth 20 here, so the sums of difficulty can be worked out from the number
        // of verdicts.
        pool_->pool_diff = 20;
        // The lock is held to the end of SetUp, so the map and its counter are emptied as one
        // step.
        basalt::LockGuard lock(reject_reason_lock);
        reject_reason_map.clear();
        reject_reason_counter = 0;
    }
    void TearDown() override { reset_pools(); }
    // A reason that was never recorded has no entry and reads as 0. The value is fetched before
    // the lock is released.
    int count(const char* reason) {
        basalt::LockGuard lock(reject_reason_lock);
        const int* c = reject_reason_map.get(reason);
        return c ? *c : 0;
    }
    struct pool* pool_ = nullptr;
};

TEST_F(Shares, AcceptedAndRejectedTotals) {
    // Earlier tests in the same process may have raised the totals, so the checks below use the
    // difference from these starting values.
    const int64_t acc0 = total_accepted, rej0 = total_rejected;
    const double dacc0 = total_diff_accepted, drej0 = total_diff_rejected;
    EXPECT_EQ(share_result(1, 0, nullptr, pool_), 1);
    EXPECT_EQ(pool_->accepted, 1);
    EXPECT_EQ(pool_->diff_accepted, 20);
    EXPECT_EQ(pool_->last_share_diff, 20);
    EXPECT_NE(pool_->last_share_time, 0);
    EXPECT_EQ(pool_->last_accepted_time, pool_->last_share_time);

    // With both times back at 0, a rejection that set either of them would show as a value other
    // than 0.
    pool_->last_share_time = 0;
    pool_->last_accepted_time = 0;
    LogCapture log;
    share_result(0, 0, "Stale share", pool_);
    EXPECT_EQ(pool_->rejected, 1);
    EXPECT_EQ(pool_->diff_rejected, 20);
    EXPECT_EQ(pool_->last_share_time, 0);  // only accepted shares move it
    EXPECT_EQ(pool_->last_accepted_time, 0);
    EXPECT_EQ(total_accepted - acc0, 1);
    EXPECT_EQ(total_rejected - rej0, 1);
    EXPECT_EQ(total_diff_accepted - dacc0, 20);
    EXPECT_EQ(total_diff_rejected - drej0, 20);
    EXPECT_NE(log.text().find("pool 0 reject reason: Stale share"), std::string::npos);
}

TEST_F(Shares, ReasonsAreCountedAndAMissingOneIsNull) {
    LogCapture log;
    share_result(0, 0, "low difficulty", pool_);
    share_result(0, 0, "low difficulty", pool_);
    // A null reason is filed under the text "NULL", so three rejections leave two entries, and its
    // log line has a double colon where a given reason has a single one.
    share_result(0, 0, nullptr, pool_);
    EXPECT_EQ(count("low difficulty"), 2);
    EXPECT_EQ(count("NULL"), 1);
    EXPECT_EQ(reject_reason_history().size(), 2u);
    EXPECT_NE(log.text().find("pool 0 reject reason:: NULL"), std::string::npos);
}

TEST_F(Shares, HistoryKeepsTwentyReasons) {
    LogCapture log;
    // Twenty different reasons fill the history exactly, so the next unknown one meets the limit.
    for (int i = 0; i < 20; ++i)
        reject_reason_history_update(("reason " + std::to_string(i)).c_str());
    // At the limit a new reason is dropped and no older one makes way for it: "reason 3" is still
    // there and goes from 1 to 2.
    reject_reason_history_update("reason 20");
    reject_reason_history_update("reason 3");
    EXPECT_EQ(count("reason 20"), 0);
    EXPECT_EQ(count("reason 3"), 2);  // known reasons are still counted
    EXPECT_EQ(reject_reason_history().size(), 20u);
}

TEST(ReasonMapTest, GrowsAndKeepsEveryKey) {
    EXPECT_EQ(ReasonMap::hash(""), 5381u);
    // The multiplication comes before the XOR: 5381 * 33 = 177573, and 177573 ^ 97 = 177604.
    EXPECT_EQ(ReasonMap::hash("a"), (5381u * 33) ^ 'a');
    ReasonMap m;
    for (int i = 0; i < 50; ++i) m.set(("k" + std::to_string(i)).c_str(), i);
    // Setting a known key replaces its value and adds no entry, and removing an absent key changes
    // nothing, so 50 keys less "k8" leave 49.
    m.set("k7", 700);
    m.remove("k8");
    m.remove("absent");
    EXPECT_EQ(m.size(), 49u);
    EXPECT_EQ(*m.get("k7"), 700);
    EXPECT_EQ(m.get("k8"), nullptr);
    int seen = 0;
    m.for_each([&](const std::string& k, int v) {
        ++seen;
        // Every other key still holds the number in its name; "k7" was overwritten with 700.
        if (k != "k7") {
            EXPECT_EQ("k" + std::to_string(v), k);
        }
    });
    EXPECT_EQ(seen, 49);
}

TEST_F(Shares, LongReasonsAreKeptCutToTheirHead) {
    LogCapture log;
    // The head is exactly as long as the limit, so whatever follows it is cut off and the first
    // two reasons below become equal.
    const std::string head(kMaxRejectReasonBytes, 'r');
    share_result(0, 0, (head + std::string(4u << 20, 'a')).c_str(), pool_);
    share_result(0, 0, (head + "b").c_str(), pool_);  // the same head: the same reason
    // One byte under the limit, this reason is kept whole and is a different key from the full
    // head.
    share_result(0, 0, head.substr(1).c_str(), pool_);
    const auto history = reject_reason_history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(count(head.c_str()), 2);
    EXPECT_EQ(count(head.substr(1).c_str()), 1);
    for (const auto& [reason, n] : history) EXPECT_LE(reason.size(), kMaxRejectReasonBytes);
}

// Results and log lines come from several threads while the API reads the figures without
// a lock; the figures are atomics, so the reads are defined and no sum is torn.
TEST_F(Shares, FiguresAreReadWhileSeveralThreadsCountShares) {
    LogCapture log;
    // The reader runs until the writers have been joined, so its loads overlap with their updates.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        double seen = 0;
        while (!done) {
            seen += pool_->diff_accepted.load(std::memory_order_relaxed) +
                    pool_->diff_rejected.load() + pool_->diff_stale.load() +
                    pool_->last_share_diff.load() +
                    static_cast<double>(pool_->last_share_time.load() + pool_->discarded.load());
        }
        EXPECT_GE(seen, 0);
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Threads 1 and 3 accept and threads 0 and 2 reject, 200 shares each. That gives
                // 400 of either verdict, 400 * 20 = 8000 difficulty on both sides, and 4 * 200 =
                // 800 discarded.
                share_result(t % 2, 0, "low difficulty", pool_);
                pool_->discarded.fetch_add(1, std::memory_order_relaxed);
                applog(LOG_DEBUG, "share %d of thread %d", i, t);
            }
        });
    for (std::thread& w : writers) w.join();
    // The flag may be set only after the writers are joined, and must be set before joining the
    // reader, which would otherwise loop forever.
    done = true;
    reader.join();
    EXPECT_EQ(pool_->diff_accepted.load(), 400 * 20);
    EXPECT_EQ(pool_->diff_rejected.load(), 400 * 20);
    EXPECT_EQ(pool_->discarded.load(), 800);
    const JudgedShares recent = pool_->recent.within(5, monotonic_seconds());
    EXPECT_EQ(recent.accepted, 400);
    EXPECT_EQ(recent.rejected, 400);
}

// The recent shares by minute: what a window of the last minutes holds as the clock goes
// on, jumps ahead or goes back.
TEST(ShareHistoryTest, TheWindowHoldsTheLastMinutes) {
    // 600000 is 10000 * 60, so t0 + 59 still lies in the same minute as t0.
    constexpr int64_t t0 = 600000;  // the start of a minute
    constexpr int64_t m = 60;
    struct Share {
        int64_t at;
        bool accepted;
    };
    // A window of n minutes holds the minute of now and the n before it. With n = 5, a share in
    // minute 0 counts while now is in minute 5 and is gone at the start of minute 6. The window of
    // 14 spans 15 minutes, which is as far as the slots go before one is taken again.
    const struct {
        const char* what;
        std::vector<Share> shares;
        int minutes;
        int64_t now;
        JudgedShares want;
    } cases[] = {
        {"a fresh episode counts",
         {{t0 + 10, false}, {t0 + 11, false}, {t0 + 20, true}},
         5,
         t0 + 30,
         {.accepted = 1, .rejected = 2}},
        {"an episode older than the window is left out",
         {{t0, false}, {t0 + 1, false}, {t0 + 6 * m, true}},
         5,
         t0 + 6 * m + 5,
         {.accepted = 1, .rejected = 0}},
        {"the window's edge: the minute 5 before now's counts until now's minute ends",
         {{t0 + 59, false}},
         5,
         t0 + 5 * m + 59,
         {.accepted = 0, .rejected = 1}},
        {"the window's edge: then it is gone",
         {{t0 + 59, false}},
         5,
         t0 + 6 * m,
         {.accepted = 0, .rejected = 0}},
        {"a minute's slot taken again 15 minutes on holds only the new minute",
         {{t0, false}, {t0 + 14 * m, true}, {t0 + 15 * m, true}},
         14,
         t0 + 15 * m,
         {.accepted = 2, .rejected = 0}},
        {"the clock jumps hours ahead: the old minutes count nothing",
         {{t0, false}, {t0 + 1, false}, {t0 + 3 * 3600, true}},
         5,
         t0 + 3 * 3600,
         {.accepted = 1, .rejected = 0}},
        {"the clock goes back: the minutes ahead of now count nothing",
         {{t0 + 10 * m, false}, {t0, true}},
         5,
         t0,
         {.accepted = 1, .rejected = 0}},
        {"the clock goes back: those minutes are forgotten, not counted again later",
         {{t0 + 10 * m, false}, {t0 + 10 * m, false}, {t0, true}},
         5,
         t0 + 10 * m,
         {.accepted = 0, .rejected = 0}},
    };
    for (const auto& c : cases) {
        ShareHistory h;
        // Shares are counted in the order listed, not by time; the cases where the clock goes back
        // depend on this.
        for (const Share& s : c.shares) h.count(s.accepted, s.at);
        const JudgedShares got = h.within(c.minutes, c.now);
        EXPECT_EQ(got.accepted, c.want.accepted) << c.what;
        EXPECT_EQ(got.rejected, c.want.rejected) << c.what;
    }
}

// The record of outstanding submissions: a reply counts only for a submission outstanding,
// once; the deadline and the two-minute rule run on the caller's clock.
TEST_F(Shares, RepliesCountOnlyForOutstandingSubmissions) {
    LogCapture log;
    const SubmitClock::time_point t0 = SubmitClock::now();
    submit_record(pool_, "3", t0);
    submit_record(pool_, "4", t0);
    submit_record(pool_, "4", t0);
    // A reply settles at most one submission. Three were recorded, "4" twice, so three replies
    // count and the last "4" finds nothing left.
    struct Case {
        const char* key;
        bool counted;
    } cases[] = {
        {"5", false}, {"4", true}, {"3", true}, {"3", false}, {"", true}, {"", false}, {"4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const int64_t before = pool_->accepted;
        EXPECT_EQ(share_reply(pool_, c.key, true, nullptr), c.counted);
        EXPECT_EQ(pool_->accepted - before, c.counted ? 1 : 0);
    }
    EXPECT_EQ(pool_->unanswered_submits, 0u);
}

// An accepted share counts for the chain whose chips found it; a rejected one, one without
// a chain or one of a chain beyond the counted ones counts for no chain.
TEST_F(Shares, AcceptedSharesCountForTheirChain) {
    const SubmitClock::time_point t0 = SubmitClock::now();
    // The last two name chains just outside the counted range on either side: -1 and
    // kCountedChains, one past the last index.
    const struct {
        const char* key;
        int chain;
        bool accepted;
    } replies[] = {{"1", 1, true},  {"2", 1, true},  {"3", 0, true},
                   {"4", 0, false}, {"5", -1, true}, {"6", kCountedChains, true}};
    for (const auto& r : replies) submit_record(pool_, r.key, t0, r.chain);
    // The result tells whether the reply matched a submission, not whether the share was accepted,
    // so it is true for the rejected one too.
    for (const auto& r : replies) EXPECT_TRUE(share_reply(pool_, r.key, r.accepted, "no"));
    EXPECT_EQ(pool_->chain_accepted[0].load(), 1u);
    EXPECT_EQ(pool_->chain_accepted[1].load(), 2u);
    EXPECT_EQ(pool_->chain_accepted[2].load(), 0u);
    // The pool counts five accepted shares but the chains only 1 + 2 = 3, as the two without a
    // counted chain are left out there.
    EXPECT_EQ(pool_->accepted.load(), 5);
}

TEST_F(Shares, UnansweredSubmissionsAndTheTwoMinuteRule) {
    LogCapture log;
    const SubmitClock::time_point t0 = SubmitClock::now();
    const int64_t ro = total_ro;
    submit_record(pool_, "3", t0);
    // Sent 30 seconds after "3", this one is not yet due when "3" reaches its deadline of 60
    // seconds.
    submit_record(pool_, "4", t0 + std::chrono::seconds(30));
    EXPECT_EQ(submit_expire(pool_, t0 + kSubmitAnswerDeadline - std::chrono::seconds(1)), 0);
    EXPECT_EQ(submit_expire(pool_, t0 + kSubmitAnswerDeadline), 1);
    EXPECT_EQ(pool_->unanswered_submits, 1u);
    EXPECT_EQ(pool_->remotefail_occasions, 1);
    EXPECT_EQ(total_ro - ro, 1);
    EXPECT_FALSE(share_reply(pool_, "3", true, nullptr));  // too late: already given up
    // Giving up on "3" does not restart the silence clock: the limit is still measured from t0,
    // though "4" went out later.
    EXPECT_FALSE(
        submits_unanswered_too_long(pool_, t0 + kSubmitSilenceLimit - std::chrono::seconds(1)));
    EXPECT_TRUE(submits_unanswered_too_long(pool_, t0 + kSubmitSilenceLimit));
    // An answer restarts the clock at the oldest submission still outstanding.
    submit_record(pool_, "5", t0 + std::chrono::seconds(100));
    EXPECT_TRUE(share_reply(pool_, "4", true, nullptr));
    EXPECT_FALSE(submits_unanswered_too_long(pool_, t0 + kSubmitSilenceLimit));
    EXPECT_TRUE(
        submits_unanswered_too_long(pool_, t0 + std::chrono::seconds(100) + kSubmitSilenceLimit));
    // A submission whose line never went out is no submission.
    EXPECT_TRUE(share_reply(pool_, "5", true, nullptr));
    // The value submit_record returns names the entry to withdraw. A withdrawn entry is not added
    // to the unanswered ones.
    submit_withdraw(pool_, submit_record(pool_, "6", t0));
    EXPECT_FALSE(submits_unanswered_too_long(pool_, t0 + std::chrono::hours(1)));
    // What is outstanding when the connection ends is unanswered.
    submit_record(pool_, "7", t0);
    submit_ledger_reset(pool_);
    // "3" passed its deadline and "7" was cut off by the reset; "4" and "5" were answered and "6"
    // was withdrawn.
    EXPECT_EQ(pool_->unanswered_submits, 2u);
    EXPECT_EQ(submits_outstanding(pool_), 0u);
    const std::string text = log.text();
    EXPECT_NE(text.find("pool 0 (stratum+tcp://127.0.0.1:1) did not answer submission 3: no "
                        "answer within 60 seconds"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("did not answer submission 7: the connection ended first"),
              std::string::npos);
}

TEST_F(Shares, OutstandingSubmissionsAreBounded) {
    LogCapture log;
    const SubmitClock::time_point t0 = SubmitClock::now();
    // The loop runs one past the bound. The oldest entry, "0", is then given up as unanswered to
    // make room, while "1" can still be answered.
    for (std::size_t i = 0; i <= kMaxOutstandingSubmits; ++i)
        submit_record(pool_, std::to_string(i), t0);
    EXPECT_EQ(submits_outstanding(pool_), kMaxOutstandingSubmits);
    EXPECT_EQ(pool_->unanswered_submits, 1u);
    EXPECT_FALSE(share_reply(pool_, "0", true, nullptr));
    EXPECT_TRUE(share_reply(pool_, "1", true, nullptr));
}

}  // namespace
