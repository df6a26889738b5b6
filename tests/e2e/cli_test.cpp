// The daemon's command line, as a user meets it.
#include <gtest/gtest.h>

#include "process.h"

namespace {
const char* const kHint = "Try `BASALT --help' for more information.\n";
// No configuration file may be found by accident: HOME and the program directory hold none.
const std::map<std::string, std::string> kEnv = {{"HOME", "/nonexistent"}};
}  // namespace

TEST(Cli, HelpPrintsTheUsageTextExactly) {
    std::string out, err;
    EXPECT_EQ(run({BASALT_E2E_BIN, "--help"}, &out, &err, 60, kEnv), 0);
    EXPECT_EQ(out, read_file(BASALT_USAGE_FILE));
}

TEST(Cli, BadOptionValuesExitOneWithTheHint) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {BASALT_E2E_BIN, "-r", "-2"},
             {BASALT_E2E_BIN, "--mica-freq", "1200", "-o", "127.0.0.1:1"},
             {BASALT_E2E_BIN, "--bogus"},
         }) {
        std::string out, err;
        EXPECT_EQ(run(args, &out, &err, 60, kEnv), 1) << args[1];
        EXPECT_EQ(err, kHint) << args[1];
    }
}

TEST(Cli, NoPoolAndNoConfigurationEndsWithPoolSetupFailed) {
    std::string out, err;
    EXPECT_EQ(run({BASALT_E2E_BIN, "--no-color"}, &out, &err, 60, kEnv), 1);
    EXPECT_NE(out.find("Need to specify at least one pool server."), std::string::npos) << out;
    EXPECT_NE(out.find("Pool setup failed"), std::string::npos) << out;
    EXPECT_NE(err.find(kHint), std::string::npos);
}
