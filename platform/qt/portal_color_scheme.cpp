#include "platform/qt/portal_color_scheme.h"

#include <optional>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QPointer>
#include <QVariant>

namespace vesko {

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
    Q_EMIT changed(dark);
}

PortalColorScheme& desktop_color_scheme() {
    static QPointer<PortalColorScheme> scheme;
    if (scheme.isNull()) scheme = new PortalColorScheme(QCoreApplication::instance());
    return *scheme;
}

}  // namespace vesko
