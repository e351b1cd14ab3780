#include "core/tests/support/fresh_process.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vesko::testing {

void in_fresh_process(void (*body)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace vesko::testing
