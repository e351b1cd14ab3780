#include "ui/state/form_choices.h"

#include <gtest/gtest.h>

namespace vesko::ui {
namespace {

TEST(FormChoices, ResolutionRowsRoundTripAndUnknownRowsAreIgnored) {
    for (size_t i = 0; i < kResolutionItems.size(); ++i) {
        const auto r = resolution_from_item(kResolutionItems[i]);
        ASSERT_TRUE(r) << kResolutionItems[i];
        EXPECT_EQ(resolution_row(*r), i);
    }
    EXPECT_EQ(resolution_from_item("2K  2560×1440"), Resolution::R1440);
    EXPECT_FALSE(resolution_from_item("2K 2560×1440"));  // one blank only
    EXPECT_FALSE(resolution_from_item(""));
    EXPECT_EQ(resolution_row(static_cast<Resolution>(9)), 0u);  // from a hand-edited file
}

TEST(FormChoices, CodecRowsUnderEitherHevcLabel) {
    EXPECT_EQ(codec_items(1)[2], "HEVC (H.265)");
    EXPECT_EQ(codec_items(2)[2], "HEVC (H.265)");
    EXPECT_EQ(codec_items(0)[2], "HEVC (H.265)（这台电脑不能解码）");
    for (uint8_t support : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
        const auto items = codec_items(support);
        for (size_t row = 0; row < items.size(); ++row) {
            const auto codec = codec_from_item(items[row]);
            ASSERT_TRUE(codec) << items[row];
            EXPECT_EQ(codec_row(*codec), row);
        }
    }
    EXPECT_EQ(codec_from_item("HEVC (H.265)（这台电脑不能解码）"), Codec::Hevc);
    EXPECT_FALSE(codec_from_item("H.265"));
}

TEST(FormChoices, ChipsAndOutOfRangeIndices) {
    const std::optional<uint16_t> fps[] = {30, 60, 90, 120, 144, std::nullopt};
    for (size_t i = 0; i < std::size(fps); ++i) EXPECT_EQ(fps_for_chip(i), fps[i]) << i;
    const std::optional<Quality> quality[] = {Quality::Smooth,   Quality::High,   Quality::Ultra,
                                              Quality::Original, Quality::Custom, std::nullopt};
    for (size_t i = 0; i < std::size(quality); ++i) EXPECT_EQ(quality_for_chip(i), quality[i]) << i;
    EXPECT_FALSE(fps_for_chip(SIZE_MAX));
    EXPECT_FALSE(quality_for_chip(SIZE_MAX));
}

}  // namespace
}  // namespace vesko::ui
