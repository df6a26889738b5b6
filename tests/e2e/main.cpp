// The end-to-end test programs' main: each test in namespaces of its own when asked for.
#include <gtest/gtest.h>

#include "namespaces.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (const int status = enter_own_namespaces(); status >= 0) return status;
    return RUN_ALL_TESTS();
}
