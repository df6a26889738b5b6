// The set-up every coin's front-end test shares: the coin's table chosen as the process's
// one, and one pool on a local peer, current and not idle. A coin's fixture derives from
// CoinTest with its algorithm and adds its own steps.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frontend/coin_helpers.h"
#include "frontend/coins.h"
#include "frontend/runtime.h"
#include "pool/share.h"
#include "pool/stratum.h"
#include "tests/pool/peer.h"
#include "tests/pool/pool_fixture.h"

template <AlgoType Algo>
class CoinTest : public testing::Test {
protected:
    void SetUp() override {
        reset_pools();
        fe_ = set_frontend_runtime_type(Algo);
        ASSERT_NE(fe_, nullptr);
        const Coin* coin = coin_for(Algo);
        pool_ = make_pool(peer_.url(), user_, pass_);
        pool_->rpc2 = coin->json_rpc2;
        set_current_pool(pool_);
        set_idle(pool_, false);
    }
    void TearDown() override { reset_pools(); }
    void connect() {
        ASSERT_TRUE(stratum_connect(pool_));
        ASSERT_TRUE(peer_.accept_client());
    }
    bool new_job() {
        basalt::LockGuard lock(pool_->pool_lock);
        return pool_->new_job;
    }
    PoolWork snapshot() {
        basalt::LockGuard lock(pool_->job_lock);
        return pool_->work;
    }
    // Feeds one share reply to the coin's response handler (output silenced) and checks
    // whether it took the line and how many shares it counted accepted and rejected. A
    // submission the reply answers (by its id) is outstanding before, none after.
    void expect_share_result(const std::string& line, bool handled, int accepted, int rejected) {
        SCOPED_TRACE(line);
        const int64_t acc = pool_->accepted, rej = pool_->rejected;
        LogCapture log;
        submit_record(pool_, reply_key(line), SubmitClock::now());
        EXPECT_EQ(reply(line), handled);
        EXPECT_EQ(pool_->accepted - acc, accepted);
        EXPECT_EQ(pool_->rejected - rej, rejected);
        submit_ledger_reset(pool_);
    }
    // A share reply counts once, and only while the submission it answers is outstanding:
    // the same reply again, or one that nothing asked for, leaves the counts alone.
    void expect_reply_counted_once(const std::string& line) {
        SCOPED_TRACE(line);
        LogCapture log;
        const auto shares = [&] { return pool_->accepted + pool_->rejected; };
        const int64_t before = shares();
        reply(line);
        EXPECT_EQ(shares(), before);  // nothing outstanding
        submit_record(pool_, reply_key(line), SubmitClock::now());
        reply(line);
        EXPECT_EQ(shares(), before + 1);
        reply(line);
        EXPECT_EQ(shares(), before + 1);
        EXPECT_EQ(submits_outstanding(pool_), 0u);
    }
    bool reply(const std::string& line) {
        testing::internal::CaptureStdout();
        const bool handled = fe_->handle_response(line.c_str(), pool_);
        testing::internal::GetCapturedStdout();
        return handled;
    }
    static std::string reply_key(const std::string& line) {
        json_t* msg = json_loads(line.c_str(), 0, nullptr);
        std::string key = msg ? message_id_key(msg) : std::string();
        json_decref(msg);
        return key;
    }
    // The pool's user and password, for a fixture that sets them before SetUp.
    const char* user_ = "worker";
    const char* pass_ = "x";
    FrontendRuntime* fe_ = nullptr;
    Peer peer_;
    struct pool* pool_ = nullptr;
};
