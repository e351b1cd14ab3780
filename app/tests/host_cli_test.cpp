#include <cstdlib>

#include <gtest/gtest.h>

#include "app/cli.h"
#include "app/host_cli.h"

using namespace vesko;

TEST(HostCli, OptionsAndErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {{}, "--host needs --password"},
        {{"--port", "47900"}, "--host needs --password"},
        {{"--password", ""}, "--host needs --password"},
        {{"--password", "1", "--port"}, "--port needs a value"},
        {{"--password"}, "--password needs a value"},
        {{"--port", "65536", "--password", "1"}, "--port must be 1 to 65533 (UDP uses the next two ports)"},
        {{"--port", "70000", "--password", "1"}, "--port must be 1 to 65533 (UDP uses the next two ports)"},
        {{"--port", "x", "--password", "1"}, "--port: invalid digit found in string"},
        {{"--port", "0", "--password", "1"}, "--port must be 1 to 65533 (UDP uses the next two ports)"},
        {{"--port", "65534", "--password", "1"}, "--port must be 1 to 65533 (UDP uses the next two ports)"},
        {{"--max-fps", "9", "--password", "1"}, "--max-fps must be at least 10"},
        {{"--max-fps", "x", "--password", "1"}, "--max-fps: invalid digit found in string"},
        {{"--password", "1", "--fps", "30"}, "unknown host option --fps\n\n" + std::string(kUsageText)},
        {{"--password", "1", "--port", "65533", "--max-fps", "120"}, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_host_args(c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().full();
        } else {
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error().full(), c.error);
        }
    }
}

TEST(HostCli, LaterPasswordWinsAndDefaults) {
    auto r = parse_host_args({"--password", "111111", "--password", "222222"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->password, "222222");
    EXPECT_EQ(r->port, 47800);
    EXPECT_EQ(r->max_fps, 240u);
    EXPECT_EQ(r->max_kbps, 400000u);
}

TEST(HostCli, DebugTurnsOnTheEncoderLog) {
    ::unsetenv("VESKO_ENC_DEBUG");
    ASSERT_TRUE(parse_host_args({"--debug", "--password", "1"}));
    ASSERT_NE(std::getenv("VESKO_ENC_DEBUG"), nullptr);
    EXPECT_STREQ(std::getenv("VESKO_ENC_DEBUG"), "1");
}
