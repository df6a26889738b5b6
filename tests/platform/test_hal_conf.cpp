/*
 * Feeds board descriptions to the JSON loader and reads the result back through the accessors. The
 * loader keeps one global configuration, so each test loads its own text before checking, and a
 * failed load must leave that configuration empty. The error codes tell which part of the text was
 * rejected.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/hal_conf.h"

namespace {

// Completes a description, including the closing brace. It has no leading comma, so the text
// before it must end with one.
const char* kTail = "\"red\":941,\"green\":942,\"reset\":943,\"ipreport\":944}";

int load(const std::string& text) { return hal_load_conf_text(text.data(), text.size()); }

// With nothing loaded these accessors give -1, whereas an unknown chain id in a loaded
// configuration gives -2.
void expect_unloaded() {
    EXPECT_EQ(hal_led_red_addr(), -1);
    EXPECT_EQ(hal_key_ipreport_addr(), -1);
    EXPECT_EQ(hal_chain_uart_addr(0), -1);
    EXPECT_EQ(hal_chain_max_num(), -1);
    EXPECT_EQ(hal_fan_addr(0), -1);
    EXPECT_EQ(hal_fan_max_speed(0), -1);
    EXPECT_EQ(hal_fan_number(), -1);
}

}  // namespace

// Each case keeps the parts before the broken one valid, so the loader gets as far as the part
// under test. The bad values cover a missing key, a wrong container type, a string and a fraction
// where an integer is needed.
TEST(HalConf, EachMalformedPartHasItsOwnCodeAndLeavesNothingLoaded) {
    const std::string good_chain = "\"chain\":[{\"id\":0,\"uart\":0,\"plug\":0,\"reset\":0}],";
    const std::string good_fan = "\"fan\":[{\"id\":0,\"name\":5,\"max\":6000}],";
    struct Case {
        std::string text;
        int code;
        const char* message;
    } cases[] = {
        {"not json", -1, "bad json format"},
        {"[1,2]", -1, "bad json format"},
        {"{\"fan\":[]," + std::string(kTail), -2, "bad chain format"},
        {"{\"chain\":[1]," + good_fan + kTail, -3, "bad object in chain"},
        {"{" + good_chain + "\"fan\":{}," + kTail, -4, "bad fan format"},
        {"{" + good_chain + "\"fan\":[\"x\"]," + kTail, -5, "bad object in fan"},
        {"{" + good_chain + good_fan + "\"red\":\"1\",\"green\":1,\"reset\":1,\"ipreport\":1}", -6,
         "bad red"},
        {"{" + good_chain + good_fan + "\"red\":1,\"reset\":1,\"ipreport\":1}", -7, "bad green"},
        {"{" + good_chain + good_fan + "\"red\":1,\"green\":1,\"reset\":1.5,\"ipreport\":1}", -8,
         "bad reset"},
        {"{" + good_chain + good_fan + "\"red\":1,\"green\":1,\"reset\":1,\"ipreport\":\"8\"}", -9,
         "bad ipreport"},
    };
    for (const Case& c : cases) {
        // A good load comes before each bad one; otherwise expect_unloaded could pass merely
        // because nothing had been loaded yet.
        ASSERT_EQ(load("{" + good_chain + good_fan + kTail), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(load(c.text), c.code) << c.text;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(std::string("hal_conf,")), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        expect_unloaded();
    }
}

TEST(HalConf, MissingFileFailsAsBadJson) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(hal_load_conf("/nonexistent/hal_conf.json"), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(hal_load_conf(nullptr), -1);
    expect_unloaded();
}

// Ids are out of order and have gaps, so a lookup by position would fail. Chain 0 also lacks plug
// and reset, which does not make the load fail.
TEST(HalConf, AccessorsFindEntriesById) {
    std::string text =
        "{\"chain\":[{\"id\":2,\"uart\":7,\"plug\":8,\"reset\":9},{\"id\":0,\"uart\":\"x\"},"
        "{\"id\":5,\"uart\":1,\"plug\":1,\"reset\":1}],"
        "\"fan\":[{\"id\":0,\"name\":10,\"max\":6000},{\"id\":3,\"name\":11,\"max\":4800}],";
    ASSERT_EQ(load(text + kTail), 0);
    // This is the number of entries, not the highest id, which is 5.
    EXPECT_EQ(hal_chain_max_num(), 3);
    EXPECT_EQ(hal_chain_uart_addr(2), 7);
    EXPECT_EQ(hal_chain_plug_addr(2), 8);
    EXPECT_EQ(hal_chain_reset_addr(2), 9);
    EXPECT_EQ(hal_chain_uart_addr(0), 0);  // a non-integer value reads 0
    EXPECT_EQ(hal_chain_uart_addr(4), -2);
    EXPECT_EQ(hal_fan_number(), 2);
    EXPECT_EQ(hal_fan_addr(3), 11);
    EXPECT_EQ(hal_fan_max_speed(3), 4800);
    EXPECT_EQ(hal_fan_addr(1), -2);
    // An unknown fan id gives -1 for the speed but -2 for the address.
    EXPECT_EQ(hal_fan_max_speed(1), -1);
    EXPECT_EQ(hal_led_red_addr(), 941);
    EXPECT_EQ(hal_led_green_addr(), 942);
    EXPECT_EQ(hal_key_reset_addr(), 943);
    EXPECT_EQ(hal_key_ipreport_addr(), 944);
}

// Surplus entries are dropped and the load still succeeds: of 20 chains, ids 0 to 15 remain, and
// of 8 fans, ids 0 to 5. Looking up a dropped entry gives the same result as an unknown id.
TEST(HalConf, OnlyTheFirstSixteenChainsAndSixFansAreStored) {
    std::string text = "{\"chain\":[";
    for (int i = 0; i < 20; ++i)
        text += (i ? "," : "") +
                ("{\"id\":" + std::to_string(i) + ",\"uart\":" + std::to_string(i) + "}");
    text += "],\"fan\":[";
    for (int i = 0; i < 8; ++i)
        text += (i ? "," : "") + ("{\"id\":" + std::to_string(i) + ",\"max\":100}");
    text += "],";
    ASSERT_EQ(load(text + kTail), 0);
    EXPECT_EQ(hal_chain_max_num(), 16);
    EXPECT_EQ(hal_chain_uart_addr(15), 15);
    EXPECT_EQ(hal_chain_uart_addr(16), -2);
    EXPECT_EQ(hal_fan_number(), 6);
    EXPECT_EQ(hal_fan_max_speed(6), -1);
}
