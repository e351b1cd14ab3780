#include "ui/qt/theme_applier.h"

#include <QApplication>
#include <QColor>
#include <QPalette>

#include <fmt/format.h>

#include "core/config/appearance.h"

namespace vesko::ui {

namespace {

QColor qcolor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

QString css(Rgba c) { return QString::fromStdString(fmt::format("rgba({}, {}, {}, {})", c.r, c.g, c.b, c.a)); }

}  // namespace

// The session window's chrome follows the same reader, so the portal is read once.
ThemeApplier::ThemeApplier() : portal_(&desktop_color_scheme()) {
    portal_->on_change = [this](bool) {
        // Under Light or Dark the user's choice stands; only "follow the system" follows.
        if (appearance_ == Appearance::System) use_mode(portal_->prefers_dark());
    };
}

ThemeApplier::~ThemeApplier() {
    if (portal_) portal_->on_change = nullptr;
}

Status ThemeApplier::install() { return install_theme(registry_); }

void ThemeApplier::apply(Appearance appearance) {
    appearance_ = appearance;
    set_global_appearance(static_cast<uint8_t>(appearance));
    use_mode(appearance_is_dark(appearance, portal_->prefers_dark()));
}

void ThemeApplier::use_mode(bool dark) {
    registry_.dark_mode = dark;
    if (const Theme* theme = registry_.active()) {
        QApplication::setPalette(palette_of(*theme));
        qApp->setStyleSheet(style_sheet_of(*theme));
    }
    if (on_applied) on_applied();
}

QPalette palette_of(const Theme& t) {
    QPalette p;
    auto set = [&](QPalette::ColorRole role, std::string_view key) {
        p.setColor(QPalette::All, role, qcolor(t.color(key)));
    };
    set(QPalette::Window, "background");
    set(QPalette::WindowText, "foreground");
    set(QPalette::Base, "list.background");
    set(QPalette::AlternateBase, "list.even.background");
    set(QPalette::Text, "foreground");
    set(QPalette::PlaceholderText, "muted.foreground");
    set(QPalette::Button, "secondary.background");
    set(QPalette::ButtonText, "secondary.foreground");
    set(QPalette::BrightText, "primary.foreground");
    set(QPalette::Highlight, "primary.background");
    set(QPalette::HighlightedText, "primary.foreground");
    set(QPalette::ToolTipBase, "popover.background");
    set(QPalette::ToolTipText, "popover.foreground");
    set(QPalette::Link, "link");
    set(QPalette::Mid, "border");
    set(QPalette::Dark, "border");
    set(QPalette::Light, "secondary.hover.background");
    p.setColor(QPalette::Disabled, QPalette::WindowText, qcolor(t.color("muted.foreground")));
    p.setColor(QPalette::Disabled, QPalette::Text, qcolor(t.color("muted.foreground")));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, qcolor(t.color("muted.foreground")));
    return p;
}

QString style_sheet_of(const Theme& t) {
    const std::string radius = fmt::format("{}px", t.radius);
    QString s;
    s += "QWidget { background-color: " + css(t.color("background")) + "; color: " + css(t.color("foreground")) +
         "; }\n";
    s += "QToolTip { background-color: " + css(t.color("popover.background")) +
         "; color: " + css(t.color("popover.foreground")) + "; border: 1px solid " + css(t.color("border")) + "; }\n";
    s += "QMenu { background-color: " + css(t.color("popover.background")) +
         "; color: " + css(t.color("popover.foreground")) + "; border: 1px solid " + css(t.color("border")) +
         "; border-radius: " + QString::fromStdString(radius) + "; }\n";
    s += "QMenu::item:selected { background-color: " + css(t.color("list.hover.background")) + "; }\n";
    s += "QMenu::item:disabled { color: " + css(t.color("muted.foreground")) + "; }\n";
    s += "QMenu::separator { height: 1px; background: " + css(t.color("border")) + "; }\n";
    return s;
}

}  // namespace vesko::ui
