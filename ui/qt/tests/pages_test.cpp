// The this-machine, settings and about pages as built widgets against an AppState whose
// configuration is a real config.json: clicks go through the widgets, results are read
// back from the file.
#include <QClipboard>
#include <QGuiApplication>

#include "ui/qt/appearance_choice.h"
#include "ui/qt/pages/about_page.h"
#include "ui/qt/pages/host_page.h"
#include "ui/qt/pages/settings_page.h"
#include "ui/qt/tests/support/page_fixture.h"
#include "ui/qt/tests/support/page_window.h"
#include "ui/state/settings_page_model.h"

namespace vesko::ui {
namespace {

using testing::PageTest;
using testing::PageWindow;
using testing::pump;
using testing::ShownPageTest;

class SettingsPageTest : public ShownPageTest<SettingsPage> {
protected:
    void build(const Config& initial = Config{}) {
        show_page(initial, [this] {
            return new SettingsPage(app, theme_source(theme()),
                                    [this](Appearance a) { set_appearance(app, theme(), a); });
        });
    }
    ToggleSwitch* sw(size_t i) { return find<ToggleSwitch>(page, std::string(kSettingSwitches[i].id).c_str()); }
};

TEST_F(SettingsPageTest, EachSwitchWritesOnlyItsFieldToConfigJsonAtOnce) {
    build();
    Config expected = on_disk();
    for (size_t i = 0; i < kSettingSwitches.size(); ++i) {
        const SettingSwitch& s = kSettingSwitches[i];
        SCOPED_TRACE(std::string(s.id));
        ToggleSwitch* w = sw(i);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->isChecked(), s.get(expected)) << "shows the stored value";
        const int saves_before = saves;
        click(w);
        s.set(expected, !s.get(expected));
        EXPECT_EQ(saves, saves_before + 1) << "saved at once";
        EXPECT_EQ(on_disk(), expected) << "this field and no other changed in the file";
        EXPECT_EQ(w->isChecked(), s.get(expected));
        // Back again: the other direction writes through as well.
        click(w);
        s.set(expected, !s.get(expected));
        EXPECT_EQ(on_disk(), expected);
    }
}

TEST_F(SettingsPageTest, SwitchesAreOffLimitsDuringASessionTheAppearanceChoiceIsNot) {
    build();
    app->update([](AppState& s, AppContext& cx) {
        s.session = Session{};
        cx.notify();
    });
    const Config before = on_disk();
    for (size_t i = 0; i < kSettingSwitches.size(); ++i) {
        ToggleSwitch* w = sw(i);
        ASSERT_NE(w, nullptr);
        EXPECT_FALSE(w->isEnabled()) << kSettingSwitches[i].id;
        click(w);
    }
    EXPECT_EQ(on_disk(), before) << "a disabled switch changes nothing";

    QWidget* dark = find(page, "appearance-choice2");
    click(dark);
    EXPECT_EQ(on_disk().ui.appearance, Appearance::Dark);
    EXPECT_TRUE(theme().dark());
    EXPECT_EQ(find<SegmentedControl>(page, "appearance-choice")->selected(), 2);

    // The selected option has no click: nothing is saved again.
    const int saves_before = saves;
    click(dark);
    EXPECT_EQ(saves, saves_before);

    app->update([](AppState& s, AppContext& cx) {
        s.session.reset();
        cx.notify();
    });
    for (size_t i = 0; i < kSettingSwitches.size(); ++i) EXPECT_TRUE(sw(i)->isEnabled());
    click(find(page, "appearance-choice0"));
    EXPECT_EQ(on_disk().ui.appearance, Appearance::System);
    EXPECT_FALSE(theme().dark()) << "no portal: the system counts as light";
}

BoxRow* row_of(QWidget* w) {
    for (QWidget* p = w; p; p = p->parentWidget())
        if (auto* r = qobject_cast<BoxRow*>(p)) return r;
    return nullptr;
}

TEST_F(SettingsPageTest, RowLengthsReadBackAndANewThemeRestylesWithoutANotify) {
    build();
    BoxRow* first = row_of(sw(0));
    BoxRow* later = row_of(sw(4));
    ASSERT_TRUE(first && later);
    EXPECT_TRUE(first->first());
    EXPECT_FALSE(later->first());
    // 0.75 rem = 11 px top and bottom, 1 rem = 14 px at the sides; a later row adds its 1 px line.
    EXPECT_EQ(first->layout()->contentsMargins(), QMargins(14, 11, 14, 11));
    EXPECT_EQ(later->layout()->contentsMargins(), QMargins(14, 12, 14, 11));
    EXPECT_EQ(later->layout()->spacing(), 21) << "1.5 rem";
    EXPECT_EQ(sw(4)->parentWidget()->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed) << "fixed wrapper";
    EXPECT_EQ(sw(4)->size(), QSize(36, 20));
    // Text sizes stay fractional: 0.875 rem is 12.25 px.
    auto* note = find<QLabel>(page, "session-note");
    QLabel* description = nullptr;
    for (QLabel* l : later->findChildren<QLabel*>())
        if (l->text().startsWith("画面无撕裂")) description = l;
    ASSERT_NE(description, nullptr);
    EXPECT_NEAR(description->font().pointSizeF() * description->logicalDpiY() / 72.0, 12.25, 1e-6);
    EXPECT_NEAR(note->font().pointSizeF() * note->logicalDpiY() / 72.0, 12.0, 1e-6);

    EXPECT_EQ(testing::text_color(note).rgba(), theme_color(*theme().active(), "muted.foreground", 0.75).rgba());
    theme().apply(Appearance::Dark);  // no AppState notify, no render call
    EXPECT_TRUE(theme().dark());
    EXPECT_EQ(testing::text_color(note).rgba(), theme_color(*theme().active(), "muted.foreground", 0.75).rgba());
    EXPECT_EQ(testing::text_color(note).rgb(), QColor(0xa9, 0xaf, 0xbc).rgb());
    theme().apply(Appearance::Light);
}

class HostPageTest : public ShownPageTest<HostPage> {
protected:
    void build(const Config& initial) {
        show_page(initial, [this] { return new HostPage(app, theme_source(theme())); });
    }
    QString text(const char* id) { return find<QLabel>(page, id)->text(); }
};

TEST_F(HostPageTest, PasswordShowHideRenewAndCopy) {
    Config c;
    c.host.password = "k3y-9";
    c.host.port = 47810;
    fx.links = {{0x0A000005, 1}, {0xC0A80102, 2}, {0xC0A80202, 0}};
    build(c);
    EXPECT_EQ(text("password"), "••••••");
    auto* show = find<Button>(page, "pw-show");
    EXPECT_EQ(show->text(), "显示");
    EXPECT_EQ(show->icon_path(), "icons/eye.svg");
    click(show);
    EXPECT_EQ(text("password"), "k3y-9");
    EXPECT_EQ(show->text(), "隐藏");
    EXPECT_EQ(show->icon_path(), "icons/eye-off.svg");
    click(show);
    EXPECT_EQ(text("password"), "••••••");

    click(find(page, "pw-new"));
    EXPECT_EQ(text("password"), "123456") << "a renewed password is shown";
    EXPECT_EQ(on_disk().host.password, "123456");
    EXPECT_EQ(fx.backend->calls.back(), "set_password 123456");

    click(find(page, "pw-copy"));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), app->read().share_text());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "vesko DESK  地址 10.0.0.5:47810  密码 123456");

    // Address rows: port appended off the default port, a tag only where the link has one.
    for (int i = 0; i < 3; ++i) ASSERT_NE(page->findChild<QWidget*>(QString("address%1").arg(i)), nullptr);
    auto* third = page->findChild<QWidget*>("address2");
    EXPECT_EQ(third->findChild<QLabel*>("address-text")->text(), "192.168.2.2:47810");
    EXPECT_EQ(third->findChild<Tag*>("address-tag"), nullptr);
    EXPECT_EQ(page->findChild<QWidget*>("address0")->findChild<Tag*>("address-tag")->text(), "有线");
    EXPECT_EQ(text("ports"), "TCP 47810 / UDP 47811（发现 47812）");
    EXPECT_TRUE(text("firewall-note").contains("防火墙"));
    EXPECT_FALSE(text("firewall-note").contains("Windows"));
}

TEST_F(HostPageTest, StatusFollowsTheHostingStateAndRowsAreKeptUntilTheyChange) {
    Config c;
    c.host.password = "pw";
    build(c);
    auto* status = find<QLabel>(page, "host-status-text");
    auto* disconnect = find<Button>(page, "host-disconnect");
    auto* sw = find<ToggleSwitch>(page, "host-enabled");
    auto* dot = page->findChild<StatusDot*>();
    const Theme& t = *theme().active();
    EXPECT_EQ(status->text(), "未开启：其他设备无法控制这台电脑");
    EXPECT_FALSE(sw->isChecked());
    EXPECT_FALSE(disconnect->isVisible());
    EXPECT_EQ(dot->color(), theme_color(t, "muted.foreground", 0.6));
    QWidget* address_row = page->findChild<QWidget*>("address0");

    click(sw);
    EXPECT_EQ(fx.backend->calls.front(), "start 47800 pw");
    EXPECT_EQ(status->text(), "正在等待连接");
    EXPECT_TRUE(sw->isChecked());
    EXPECT_EQ(dot->color(), theme_color(t, "success.background"));
    EXPECT_TRUE(on_disk().host.enabled);

    testing::apply_event(app, event::HostStatus{"10.0.0.9 · mac"});
    EXPECT_EQ(status->text(), "正在被控制：10.0.0.9 · mac");
    EXPECT_TRUE(disconnect->isVisible());
    click(disconnect);
    EXPECT_EQ(fx.backend->calls.back(), "disconnect");
    EXPECT_EQ(page->findChild<QWidget*>("address0"), address_row) << "unchanged rows are not rebuilt";
    EXPECT_FALSE(page->findChild<QWidget*>("permissions")->isVisible()) << "this backend lists no permissions";

    theme().apply(Appearance::Dark);  // the dot follows the theme without a render
    EXPECT_EQ(dot->color(), QColor(0xa1, 0xc1, 0x81));
    theme().apply(Appearance::Light);
    EXPECT_EQ(dot->color(), QColor(0x66, 0x9f, 0x59));

    click(sw);
    EXPECT_EQ(status->text(), "未开启：其他设备无法控制这台电脑");
    EXPECT_FALSE(on_disk().host.enabled);
}

TEST_F(HostPageTest, WithoutABackendOnlyThePointerToTheHostProgram) {
    fx.with_backend = false;
    build(Config{});
    EXPECT_EQ(text("host-unavailable"), "这台电脑上的「允许被控」将在下一版加入（目前请使用 vesko-host）。");
    EXPECT_EQ(page->findChild<QWidget*>("host-enabled"), nullptr);
    EXPECT_EQ(page->findChild<QWidget*>("pw-show"), nullptr);
}

// A backend that lists system permissions, as another platform's would.
class PermissionBackend : public testing::RecordingBackend {
public:
    std::vector<PermissionItem> permissions() override {
        ++asked;
        return items;
    }
    void open_permission_settings(size_t index) override { opened.push_back(index); }
    std::vector<PermissionItem> items;
    std::vector<size_t> opened;
    int asked = 0;
};

TEST_F(HostPageTest, PermissionRowsFollowTheBackendsListAndOpenTheirOwnSettings) {
    auto backend = std::make_shared<PermissionBackend>();
    backend->items = {{"屏幕录制", "看到屏幕", true}, {"辅助功能", "控制键盘和鼠标", false}, {"麦克风", "声音", false}};
    fx.backend = backend;
    build(Config{});
    auto* section = find(page, "permissions");
    EXPECT_TRUE(section->isVisible());
    EXPECT_EQ(page->findChild<QWidget*>("perm-open0"), nullptr) << "a granted item has no button";
    auto* granted = page->findChild<QWidget*>("permission0");
    ASSERT_NE(granted, nullptr);
    QStringList texts;
    for (QLabel* l : granted->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains("✓ 已允许"));
    EXPECT_FALSE(texts.join("").contains("未允许")) << "no description for a granted item";
    QStringList missing;
    for (QLabel* l : page->findChild<QWidget*>("permission1")->findChildren<QLabel*>()) missing << l->text();
    EXPECT_TRUE(missing.contains("未允许：控制键盘和鼠标"));

    click(find(page, "perm-open2"));
    click(find(page, "perm-open1"));
    EXPECT_EQ(backend->opened, (std::vector<size_t>{2, 1}));

    // Asked at every render; rebuilt only when the list changed.
    const int asked = backend->asked;
    QWidget* row1 = page->findChild<QWidget*>("permission1");
    page->render();
    EXPECT_EQ(backend->asked, asked + 1);
    EXPECT_EQ(page->findChild<QWidget*>("permission1"), row1);
    backend->items[1].granted = true;
    page->render();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(page->findChild<QWidget*>("perm-open1"), nullptr) << "granted now";
    EXPECT_NE(page->findChild<QWidget*>("perm-open2"), nullptr);
    backend->items.clear();
    page->render();
    EXPECT_FALSE(section->isVisible()) << "an empty list hides the section";
}

class AboutPageTest : public PageTest {};

TEST_F(AboutPageTest, TextsKeyCapsAndTheCopiedFolder) {
    AppHandle app = make_app();
    const std::string appdata = (dir / "app data").string();
    setenv("APPDATA", appdata.c_str(), 1);
    auto* page = new AboutPage(app, theme_source(theme()));
    PageWindow window(page, app, [page] { page->render(); });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(find<QLabel>(page, "product")->text(), "vesko 0.3.0");
    EXPECT_EQ(find<QLabel>(page, "protocol")->text(), "协议 v2  ·  Linux");
    for (int i = 0; i < 7; ++i) {
        auto* r = page->findChild<BoxRow*>(QString("shortcut%1").arg(i));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->first(), i == 0) << "only the first row has no separator";
        const auto caps = r->findChildren<KeyCap*>();
        ASSERT_EQ(caps.size(), 4);
        EXPECT_EQ(caps[0]->text(), "Ctrl");
        EXPECT_EQ(caps[3]->text(), QString("FGOTSMQ").mid(i, 1));
    }
    auto* copy = find<Button>(page, "copy-dir");
    EXPECT_EQ(copy->toolTip(), "复制路径");
    click(copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), appdata + "/vesko");
    EXPECT_EQ(find<QLabel>(page, "data-dir")->text().toStdString(), appdata + "/vesko");

    const std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("APPDATA");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    click(copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "") << "no data folder: an empty text";
    EXPECT_EQ(find<QLabel>(page, "data-dir")->text(), "");
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace vesko::ui
