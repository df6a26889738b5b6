// Every row of the table of coins is complete, and the front-end table a row builds
// carries every coin operation and the row's rate unit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "frontend/coins.h"

namespace {

TEST(CoinTable, EveryRowIsComplete) {
    for (int algo = 0; algo < ALGO_COUNT; ++algo) {
        const Coin* coin = coin_for(algo);
        // The row is dereferenced from here on, so a missing one has to end the test at once.
        ASSERT_NE(coin, nullptr) << algo;
        SCOPED_TRACE(coin->name ? coin->name : "(no name)");
        EXPECT_EQ(coin->algo, algo);
        ASSERT_NE(coin->name, nullptr);
        EXPECT_GT(std::strlen(coin->name), 0u);
        // Compares row addresses, so two rows sharing one name would fail: the lookup can return
        // only one of them.
        EXPECT_EQ(coin_named(coin->name), coin);
        EXPECT_STREQ(coin_name(algo), coin->name);
        EXPECT_NE(coin->backend, nullptr);
        ASSERT_NE(coin->frontend, nullptr);
        ASSERT_NE(coin->rate_unit, nullptr);
        EXPECT_GT(std::strlen(coin->rate_unit), 0u);
        EXPECT_GT(coin->api_rate_scale, 0.0);
        // Zero is allowed for this scale, unlike the API scale above, which must be positive.
        EXPECT_GE(coin->theory_rate_scale, 0.0);
        // The rate is either a positive number or the marker kRateFromTheory; other values are
        // refused.
        EXPECT_TRUE(coin->http_rate > 0 || coin->http_rate == kRateFromTheory) << coin->http_rate;
    }
    // Both ends are tested, since the algorithm number is used for the lookup and ALGO_COUNT is
    // one past the last row.
    EXPECT_EQ(coin_for(-1), nullptr);
    EXPECT_EQ(coin_for(ALGO_COUNT), nullptr);
}

TEST(CoinTable, EveryFrontendTableIsFilled) {
    for (int algo = 0; algo < ALGO_COUNT; ++algo) {
        const Coin* coin = coin_for(algo);
        SCOPED_TRACE(coin->name);
        // The row's function hands over a table that the caller owns, so it is released after each
        // pass.
        const std::unique_ptr<FrontendRuntime> fe(coin->frontend());
        ASSERT_NE(fe, nullptr);
        EXPECT_EQ(fe->runtime_type, 0);  // the start-up sets it
        EXPECT_NE(fe->connect, nullptr);
        EXPECT_NE(fe->disconnect, nullptr);
        EXPECT_NE(fe->login, nullptr);
        EXPECT_NE(fe->handle_method, nullptr);
        EXPECT_NE(fe->handle_response, nullptr);
        EXPECT_NE(fe->recv_line, nullptr);
        EXPECT_NE(fe->send_line, nullptr);
        EXPECT_NE(fe->push_work, nullptr);
        EXPECT_NE(fe->prepare_upstream_work, nullptr);
        EXPECT_NE(fe->nonce_pop_handler, nullptr);
        EXPECT_NE(fe->check_job, nullptr);
        EXPECT_NE(fe->pre_push_work, nullptr);
        EXPECT_NE(fe->target_to_diff, nullptr);
        EXPECT_NE(fe->diff_to_target, nullptr);
        // Compares pointers, not text: a front end with its own equal copy of the unit would fail.
        EXPECT_EQ(fe->hashrate_unit, coin->rate_unit);  // one source: the row
        EXPECT_EQ(fe->reserved, nullptr);
    }
}

}  // namespace
