#include <cstdlib>

#include <gtest/gtest.h>

#include "core/config/appearance.h"

using namespace vesko;

TEST(Appearance, StartsAsSystem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A freshly started copy of this program has not stored anything yet.
    EXPECT_EXIT(std::_Exit(global_appearance() == Appearance::System ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(Appearance, ValuesOtherThanLightAndDarkReadAsSystem) {
    struct Case {
        uint8_t stored;
        Appearance read;
    };
    const Case cases[] = {
        {0, Appearance::System}, {1, Appearance::Light},  {2, Appearance::Dark},
        {3, Appearance::System}, {7, Appearance::System}, {255, Appearance::System},
    };
    for (const auto& c : cases) {
        set_global_appearance(c.stored);
        EXPECT_EQ(global_appearance(), c.read) << int{c.stored};
    }
    // An odd value is kept, not replaced: storing it again after Dark still reads System.
    set_global_appearance(2);
    set_global_appearance(7);
    EXPECT_EQ(global_appearance(), Appearance::System);
}
