#include "ui/qt/theme_applier.h"

#include <QApplication>
#include <QColor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QPalette>

#include <fmt/format.h>

#include "core/config/appearance.h"

namespace vesko::ui {

namespace {

// Read answers a variant holding the value's variant; some portals add one more level.
std::optional<uint32_t> unwrap_uint(QVariant v) {
    for (int depth = 0; depth < 4 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>();
         ++depth)
        v = qvariant_cast<QDBusVariant>(v).variant();
    bool ok = false;
    const uint value = v.toUInt(&ok);
    if (!ok) return std::nullopt;
    return value;
}

QColor qcolor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

QString css(Rgba c) { return QString::fromStdString(fmt::format("rgba({}, {}, {}, {})", c.r, c.g, c.b, c.a)); }

}  // namespace

PortalColorScheme::PortalColorScheme(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings, "Read");
    call << QString(kAppearanceNamespace) << QString(kColorSchemeKey);
    // The portal answers at once or not at all; do not hold start-up for long.
    QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        if (auto scheme = unwrap_uint(reply.arguments().front())) {
            found_ = true;
            dark_ = *scheme == 1;
        }
    }
    bus.connect(kPortalService, kPortalPath, kPortalSettings, "SettingChanged", this,
                SLOT(setting_changed(QString, QString, QDBusVariant)));
}

void PortalColorScheme::setting_changed(const QString& ns, const QString& key, const QDBusVariant& value) {
    if (ns != kAppearanceNamespace || key != kColorSchemeKey) return;
    auto scheme = unwrap_uint(value.variant());
    if (!scheme) return;
    found_ = true;
    const bool dark = *scheme == 1;
    if (dark == dark_) return;
    dark_ = dark;
    if (on_change) on_change(dark);
}

ThemeApplier::ThemeApplier() : portal_(new PortalColorScheme(qApp)) {
    portal_->on_change = [this](bool) {
        // Under Light or Dark the user's choice stands; only "follow the system" follows.
        if (appearance_ == Appearance::System) use_mode(portal_->prefers_dark());
    };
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
