#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/menu/view_command.h"

using namespace vesko;

namespace {

using Tag = ViewCommand::Tag;

struct IdCase {
    ViewCommand command;
    uint32_t id;
};

// Every command the menus use, with both ends of the display and row ranges.
const IdCase kIdTable[] = {
    {ViewCommand::choose_display(0), 1000},
    {ViewCommand::choose_display(1), 1001},
    {ViewCommand::choose_display(99), 1099},
    {ViewCommand::set_resolution(Resolution::Native), 1100},
    {ViewCommand::set_resolution(Resolution::R2160), 1101},
    {ViewCommand::set_resolution(Resolution::R1944), 1102},
    {ViewCommand::set_resolution(Resolution::R1800), 1103},
    {ViewCommand::set_resolution(Resolution::R1440), 1104},
    {ViewCommand::set_resolution(Resolution::R1080), 1105},
    {ViewCommand::set_resolution(Resolution::R720), 1106},
    {ViewCommand::set_fps(30), 1200},
    {ViewCommand::set_fps(60), 1201},
    {ViewCommand::set_fps(90), 1202},
    {ViewCommand::set_fps(120), 1203},
    {ViewCommand::set_fps(144), 1204},
    {ViewCommand::set_quality(Quality::Smooth), 1300},
    {ViewCommand::set_quality(Quality::High), 1301},
    {ViewCommand::set_quality(Quality::Ultra), 1302},
    {ViewCommand::set_quality(Quality::Original), 1303},
    {ViewCommand::set_quality(Quality::Custom), 1304},
    {ViewCommand::set_codec(Codec::Auto), 1400},
    {ViewCommand::set_codec(Codec::H264), 1401},
    {ViewCommand::set_codec(Codec::Hevc), 1402},
    {ViewCommand::of(Tag::ToggleFullscreen), 1500},
    {ViewCommand::of(Tag::ToggleGameMode), 1501},
    {ViewCommand::of(Tag::ToggleAudio), 1502},
    {ViewCommand::of(Tag::ToggleClipboard), 1503},
    {ViewCommand::of(Tag::ToggleCursorInVideo), 1504},
    {ViewCommand::of(Tag::ToggleSwapCtrlCmd), 1505},
    {ViewCommand::of(Tag::ToggleVsync), 1506},
    {ViewCommand::of(Tag::ToggleStats), 1507},
    {ViewCommand::of(Tag::ToggleToolbar), 1508},
    {ViewCommand::send_key_combo(0), 1600},
    {ViewCommand::send_key_combo(9), 1609},
    {ViewCommand::send_key_combo(99), 1699},
    {ViewCommand::of(Tag::Minimize), 1700},
    {ViewCommand::of(Tag::Disconnect), 1701},
    {ViewCommand::of(Tag::RefreshPicture), 1702},
};

struct Range {
    uint32_t first;
    uint32_t last;
    Tag tag;  // of every id in the range (the toggles: tags 5 to 13 in order)
};

const Range kRanges[] = {
    {1000, 1099, Tag::ChooseDisplay},  {1100, 1106, Tag::SetResolution}, {1200, 1204, Tag::SetFps},
    {1300, 1304, Tag::SetQuality},     {1400, 1402, Tag::SetCodec},      {1500, 1508, Tag::ToggleFullscreen},
    {1600, 1699, Tag::SendKeyCombo},   {1700, 1700, Tag::Minimize},      {1701, 1701, Tag::Disconnect},
    {1702, 1702, Tag::RefreshPicture},
};

const Range* range_of(uint32_t id) {
    for (const Range& r : kRanges) {
        if (id >= r.first && id <= r.last) return &r;
    }
    return nullptr;
}

// Every command there is, with indexes well past the slots and every frame rate.
std::vector<ViewCommand> all_commands() {
    std::vector<ViewCommand> all;
    for (size_t i = 0; i < 300; ++i) {
        all.push_back(ViewCommand::choose_display(i));
        all.push_back(ViewCommand::send_key_combo(i));
    }
    all.push_back(ViewCommand::choose_display(std::numeric_limits<size_t>::max()));
    all.push_back(ViewCommand::send_key_combo(std::numeric_limits<size_t>::max()));
    for (uint32_t fps = 0; fps <= std::numeric_limits<uint16_t>::max(); ++fps) {
        all.push_back(ViewCommand::set_fps(static_cast<uint16_t>(fps)));
    }
    for (uint8_t r = 0; r < 7; ++r) all.push_back(ViewCommand::set_resolution(static_cast<Resolution>(r)));
    for (uint8_t q = 0; q < 5; ++q) all.push_back(ViewCommand::set_quality(static_cast<Quality>(q)));
    for (uint8_t c = 0; c < 3; ++c) all.push_back(ViewCommand::set_codec(static_cast<Codec>(c)));
    for (uint8_t t = 5; t <= 17; ++t) {
        if (t != static_cast<uint8_t>(Tag::SendKeyCombo)) all.push_back(ViewCommand::of(static_cast<Tag>(t)));
    }
    return all;
}

}  // namespace

TEST(MenuIds, IdTableBothWays) {
    for (const IdCase& c : kIdTable) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(menu_command_id(c.command), c.id);
        EXPECT_EQ(menu_command_action(c.id), c.command);
    }
}

TEST(MenuIds, EveryIdMapsBackToItsCommandAndLiesInItsTagsRange) {
    size_t recognised = 0;
    for (uint32_t id = 0; id <= 2000; ++id) {
        SCOPED_TRACE(id);
        const std::optional<ViewCommand> command = menu_command_action(id);
        const Range* range = range_of(id);
        ASSERT_EQ(command.has_value(), range != nullptr);
        if (!command) continue;
        ++recognised;
        EXPECT_EQ(menu_command_id(*command), id);
        if (range->tag == Tag::ToggleFullscreen) {
            EXPECT_EQ(static_cast<uint32_t>(command->tag), 5 + (id - 1500));
        } else {
            EXPECT_EQ(command->tag, range->tag);
        }
    }
    EXPECT_EQ(recognised, 100u + 7 + 5 + 5 + 3 + 9 + 100 + 3);
}

// A display index or row past the 100 slots would otherwise get an id of the
// next range (ChooseDisplay(100) would read back as SetResolution(Native)).
TEST(MenuIds, NoCommandGetsAnIdOfAnotherCommand) {
    for (const ViewCommand& command : all_commands()) {
        const uint32_t id = menu_command_id(command);
        if (id == 0) {
            EXPECT_TRUE(command.tag == Tag::ChooseDisplay || command.tag == Tag::SendKeyCombo);
            EXPECT_GE(command.index, kMenuIndexSlots);
            continue;
        }
        const std::optional<ViewCommand> back = menu_command_action(id);
        ASSERT_TRUE(back.has_value()) << id;
        if (command.tag == Tag::SetFps) {
            EXPECT_EQ(back->tag, Tag::SetFps);  // a rate the menu does not offer reads back as 30
        } else {
            EXPECT_EQ(*back, command) << id;
        }
    }
    EXPECT_EQ(menu_command_id(ViewCommand::choose_display(100)), 0u);
    EXPECT_EQ(menu_command_id(ViewCommand::send_key_combo(100)), 0u);
}

TEST(MenuIds, OfferedFrameRatesOnlyOrThirty) {
    EXPECT_EQ(menu_command_id(ViewCommand::set_fps(75)), 1200u);
    EXPECT_EQ(menu_command_action(1200), ViewCommand::set_fps(30));
    EXPECT_EQ(menu_command_id(ViewCommand::set_fps(0)), 1200u);
    EXPECT_EQ(menu_command_id(ViewCommand::set_fps(240)), 1200u);
}

TEST(MenuIds, IdsOutsideTheRangesHaveNoCommand) {
    for (uint32_t id : {0u, 999u, 1107u, 1199u, 1205u, 1305u, 1403u, 1499u, 1509u, 1599u, 1703u, 1800u,
                        std::numeric_limits<uint32_t>::max()}) {
        EXPECT_EQ(menu_command_action(id), std::nullopt) << id;
    }
    EXPECT_EQ(menu_command_action(1099), ViewCommand::choose_display(99));
}

TEST(Hotkeys, BindingsInOrder) {
    const struct {
        char letter;
        std::optional<ViewCommand> command;
    } expected[] = {
        {'F', ViewCommand::of(Tag::ToggleFullscreen)},
        {'G', ViewCommand::of(Tag::ToggleGameMode)},
        {'O', std::nullopt},
        {'T', ViewCommand::of(Tag::ToggleToolbar)},
        {'S', ViewCommand::of(Tag::ToggleStats)},
        {'M', ViewCommand::of(Tag::Minimize)},
        {'Q', ViewCommand::of(Tag::Disconnect)},
    };
    const auto bindings = hotkey_bindings();
    ASSERT_EQ(bindings.size(), std::size(expected));
    for (size_t i = 0; i < bindings.size(); ++i) {
        EXPECT_EQ(bindings[i].letter, expected[i].letter);
        EXPECT_EQ(bindings[i].command, expected[i].command);
    }
}

TEST(Hotkeys, Letters) {
    const std::optional<HotkeyOutcome> menu = HotkeyOutcome{OpenFullMenu{}};
    auto run = [](Tag tag) { return std::optional<HotkeyOutcome>(HotkeyOutcome{ViewCommand::of(tag)}); };
    const struct {
        char32_t c;
        std::optional<HotkeyOutcome> outcome;
    } cases[] = {
        {U'f', run(Tag::ToggleFullscreen)},
        {U'F', run(Tag::ToggleFullscreen)},
        {U'g', run(Tag::ToggleGameMode)},
        {U'G', run(Tag::ToggleGameMode)},
        {U'o', menu},
        {U'O', menu},
        {U't', run(Tag::ToggleToolbar)},
        {U's', run(Tag::ToggleStats)},
        {U'm', run(Tag::Minimize)},
        {U'q', run(Tag::Disconnect)},
        {U'Q', run(Tag::Disconnect)},
        {U'x', std::nullopt},
        {U'1', std::nullopt},
        {U'a', std::nullopt},
        {U'r', std::nullopt},
        {U'\0', std::nullopt},
        // Not ASCII: no case folding, and never a hotkey.
        {U'ｆ', std::nullopt},
        {char32_t{'f' + 0x10000}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hotkey_command(c.c), c.outcome) << static_cast<uint32_t>(c.c);
}
