// The session window's QMenus as built from the menu model, and the chrome's icon
// drawings, on Qt's offscreen platform.
#include <cstdlib>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>

#include "core/menu/menu_model.h"
#include "viewer/chrome/chrome_layout.h"
#include "viewer/chrome/overlay_layout.h"
#include "viewer/qt/glyphs.h"
#include "viewer/qt/session_menu.h"

using namespace vesko;

namespace {

MenuItem item(std::string label, std::optional<ViewCommand> command, bool checked = false, bool enabled = true,
              std::optional<std::string> accel = std::nullopt) {
    return MenuItem{MenuItem::Item{std::move(label), std::move(accel), command, checked, enabled}};
}

}  // namespace

TEST(SessionMenu, ItemsSubmenusSeparatorsChecksAndAcceleratorsCarryOver) {
    std::vector<MenuItem> items;
    items.push_back(
        item("全屏", ViewCommand::of(ViewCommand::Tag::ToggleFullscreen), true, true, std::string("Ctrl+Alt+Shift+F")));
    items.push_back(MenuItem{MenuItem::Separator{}});
    MenuItem::Submenu sub{"分辨率", {}};
    sub.items.push_back(item("1080p  1920×1080", ViewCommand::set_resolution(Resolution::R1080)));
    sub.items.push_back(item("720p  1280×720", ViewCommand::set_resolution(Resolution::R720), true));
    items.push_back(MenuItem{std::move(sub)});
    items.push_back(item("色彩主机  1280×720", std::nullopt, false, false));

    QMenu menu;
    build_popup_menu(menu, items);
    const QList<QAction*> actions = menu.actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("全屏\tCtrl+Alt+Shift+F"));
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_TRUE(actions[0]->isEnabled());
    EXPECT_EQ(menu_id_of(actions[0]), menu_command_id(ViewCommand::of(ViewCommand::Tag::ToggleFullscreen)));
    EXPECT_TRUE(actions[1]->isSeparator());
    ASSERT_NE(actions[2]->menu(), nullptr);
    EXPECT_EQ(actions[2]->text(), QStringLiteral("分辨率"));
    const QList<QAction*> sub_actions = actions[2]->menu()->actions();
    ASSERT_EQ(sub_actions.size(), 2);
    EXPECT_EQ(sub_actions[0]->text(), QStringLiteral("1080p  1920×1080"));
    EXPECT_FALSE(sub_actions[0]->isChecked());
    EXPECT_EQ(menu_id_of(sub_actions[0]), menu_command_id(ViewCommand::set_resolution(Resolution::R1080)));
    EXPECT_TRUE(sub_actions[1]->isChecked());
    // A greyed item; without a command it carries id 0, which runs nothing.
    EXPECT_FALSE(actions[3]->isEnabled());
    EXPECT_EQ(menu_id_of(actions[3]), 0u);
    EXPECT_EQ(menu_id_of(nullptr), 0u);
}

TEST(SessionMenu, TheFullMenuOfTheModelBuildsEveryEntry) {
    MenuContext context;
    const std::vector<MenuItem> items = viewer_menu(kFullMenu, context);
    QMenu menu;
    build_popup_menu(menu, items);
    ASSERT_EQ(menu.actions().size(), static_cast<qsizetype>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        QAction* action = menu.actions()[static_cast<qsizetype>(i)];
        EXPECT_EQ(action->isSeparator(), items[i].is_separator()) << i;
        EXPECT_EQ(action->menu() != nullptr, items[i].submenu() != nullptr) << i;
    }
}

// Every icon the band, the edge toolbar and its tab name has a drawing, and it leaves
// pixels inside its glyph box and none outside.
TEST(Glyphs, EveryIconOfTheChromeIsDrawnInsideItsBox) {
    MenuContext context;
    std::vector<char16_t> glyphs = {u'\uE8BB', u'\uE922', u'\uE923', u'\uE921', kEdgeTabGlyph, kChevronGlyph};
    for (bool fullscreen : {false, true}) {
        for (bool audio : {false, true}) {
            context.fullscreen = fullscreen;
            context.settings.audio = audio;
            for (const ChromeItem& i : edge_toolbar_items(context, true)) glyphs.push_back(i.glyph);
        }
    }
    for (char16_t glyph : glyphs) {
        SCOPED_TRACE(static_cast<int>(glyph));
        ASSERT_TRUE(has_glyph(glyph));
        QImage image(40, 40, QImage::Format_RGB32);
        image.fill(Qt::black);
        {
            QPainter painter(&image);
            draw_glyph(painter, glyph, QRectF(10, 10, 20, 20), 16, Qt::white);
        }
        int inside = 0, outside = 0;
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 40; ++x) {
                if (image.pixel(x, y) == qRgb(0, 0, 0)) continue;
                (x >= 10 && x < 30 && y >= 10 && y < 30 ? inside : outside) += 1;
            }
        }
        EXPECT_GT(inside, 6);
        EXPECT_EQ(outside, 0);
    }
    EXPECT_FALSE(has_glyph(u'A'));
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
