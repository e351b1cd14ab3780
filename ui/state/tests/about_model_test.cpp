#include "ui/state/about_model.h"

#include <gtest/gtest.h>

namespace vesko::ui {
namespace {

TEST(AboutModel, ProtocolLineNamesThisPlatform) { EXPECT_EQ(protocol_line(), "协议 v2  ·  Linux"); }

TEST(AboutModel, SevenShortcutsEachWithFourKeyCaps) {
    const char* letters[] = {"F", "G", "O", "T", "S", "M", "Q"};
    ASSERT_EQ(kShortcuts.size(), std::size(letters));
    for (size_t i = 0; i < kShortcuts.size(); ++i) {
        const auto caps = shortcut_keycaps(kShortcuts[i]);
        EXPECT_EQ(caps[0], "Ctrl");
        EXPECT_EQ(caps[1], "Alt");
        EXPECT_EQ(caps[2], "Shift");
        EXPECT_EQ(caps[3], letters[i]);
    }
    EXPECT_EQ(kShortcuts[1].description, "游戏模式（锁定鼠标，发送相对位移）");
}

TEST(AboutModel, DataFolderText) {
    struct Row {
        std::optional<std::filesystem::path> dir;
        std::string text;
    };
    const Row rows[] = {
        {std::nullopt, ""},
        {std::filesystem::path("/home/李/.config/vesko"), "/home/李/.config/vesko"},
        // A Latin-1 name (0xE9) is not UTF-8: it shows as a replacement character.
        {std::filesystem::path("/home/caf\xE9/vesko"), "/home/caf\xEF\xBF\xBD/vesko"},
    };
    for (const Row& row : rows) EXPECT_EQ(data_dir_text(row.dir), row.text);
}

}  // namespace
}  // namespace vesko::ui
