#include <gtest/gtest.h>

#include "platform/edid.h"
#include "platform/testing/x11_test_desktop.h"

namespace vesko {
namespace {

std::vector<uint8_t> with_descriptor(size_t slot, std::initializer_list<uint8_t> head, std::string_view text) {
    auto edid = testing::make_test_edid("");
    // Clear the generated name descriptor, then write the one under test.
    std::fill(edid.begin() + 54, edid.begin() + 126, uint8_t{0});
    uint8_t* d = edid.data() + 54 + slot * 18;
    std::copy(head.begin(), head.end(), d);
    std::copy(text.begin(), text.end(), d + 5);
    return edid;
}

TEST(Edid, MonitorName) {
    struct Case {
        const char* what;
        std::vector<uint8_t> edid;
        std::string name;
    };
    const Case cases[] = {
        {"name ended by a line feed", testing::make_test_edid("DELL U2720Q"), "DELL U2720Q"},
        {"thirteen characters, no line feed", testing::make_test_edid("ABCDEFGHIJKLM"), "ABCDEFGHIJKLM"},
        {"name in the last slot", with_descriptor(3, {0, 0, 0, 0xFC, 0}, "LG HDR 4K\n   "), "LG HDR 4K"},
        {"trailing blanks without a line feed", with_descriptor(1, {0, 0, 0, 0xFC, 0}, "PHL 272B   "), "PHL 272B"},
        {"stops at a zero byte", with_descriptor(0, {0, 0, 0, 0xFC, 0}, std::string_view("AB\0CD", 5)), "AB"},
        {"bytes above ASCII are replaced", with_descriptor(0, {0, 0, 0, 0xFC, 0}, "X\xE9Y\n"), "X\xEF\xBF\xBDY"},
        {"serial text is not the name", with_descriptor(0, {0, 0, 0, 0xFF, 0}, "123456\n"), ""},
        {"timing descriptor with 0xFC in byte 3", with_descriptor(0, {0x02, 0x3A, 0, 0xFC, 0}, "NOPE\n"), ""},
        {"no descriptor at all", with_descriptor(0, {}, ""), ""},
        {"short block", std::vector<uint8_t>(127, 0), ""},
        {"empty", {}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(edid_monitor_name(c.edid), c.name) << c.what;

    auto bad_header = testing::make_test_edid("DELL U2720Q");
    bad_header[0] = 0x01;
    EXPECT_EQ(edid_monitor_name(bad_header), "");
    // Extension blocks after the base block do not matter.
    auto extended = testing::make_test_edid("SAMSUNG");
    extended.resize(256, 0x70);
    EXPECT_EQ(edid_monitor_name(extended), "SAMSUNG");
}

}  // namespace
}  // namespace vesko
