#include <gtest/gtest.h>

#include "client/src/logs.h"

using namespace vesko;

TEST(Logs, LineFormatsUseMinimumWidths) {
    EXPECT_EQ(format_log_line(1'500'000, "hello"), "[     1.500] hello\n");
    EXPECT_EQ(format_log_line(1'234'567'891'000, "x"), "[1234567.891] x\n");
    EXPECT_EQ(format_log_line(0, "x"), "[     0.000] x\n");
    EXPECT_EQ(format_trace_line(42, "m"), "[    42ms] m\n");
    EXPECT_EQ(format_trace_line(1'234'567, "m"), "[1234567ms] m\n");
}
