#include <gtest/gtest.h>

#include "core/protocol/messages.h"
#include "viewer/modes/headless.h"

using namespace vesko;

TEST(Headless, ClipboardPreviewShowsFortyEscapedCharacters) {
    struct Case {
        std::string text;
        size_t chars;
        std::string preview;
    };
    const std::string hundred(100, 'a');
    const Case cases[] = {
        {hundred, 100, "\"" + std::string(40, 'a') + "\""},
        {"say \"hi\"\\\n\t\x01", 12, "\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\""},
        {"你好", 2, "\"你好\""},
        {"", 0, "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(char_count(c.text), c.chars);
        EXPECT_EQ(clipboard_preview(c.text), c.preview);
    }
    std::string long_cjk;
    for (int i = 0; i < 50; ++i) long_cjk += "字";
    EXPECT_EQ(clipboard_preview(long_cjk).size(), 2 + 40 * 3u);
}

TEST(Headless, TestViewportParsing) {
    struct Case {
        const char* text;
        std::optional<std::pair<uint32_t, uint32_t>> parsed;
    };
    const Case cases[] = {
        {"1280x720", std::pair<uint32_t, uint32_t>{1280, 720}},
        {"70000x720", std::pair<uint32_t, uint32_t>{70000, 720}},
        {"+5x+6", std::pair<uint32_t, uint32_t>{5, 6}},
        {"1280X720", std::nullopt},
        {"1280x", std::nullopt},
        {"x720", std::nullopt},
        {"-1x720", std::nullopt},
        {"99999999999x1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_test_viewport(c.text), c.parsed) << c.text;
}

TEST(Headless, EndTexts) {
    EXPECT_EQ(host_end_text(SessionEnd::kReplaced), "另一台设备连接了被控端，本会话已被顶替");
    EXPECT_EQ(host_end_text(SessionEnd::kDisconnectedOnHost), "被控端那边断开了连接");
    EXPECT_EQ(host_end_text(0), "被控端结束了会话");
    EXPECT_EQ(host_end_text(9), "被控端结束了会话");
}
