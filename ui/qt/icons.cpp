#include "ui/qt/icons.h"

#include <cmath>
#include <string>

#include <QPainter>
#include <QSvgRenderer>

#include "ui/state/assets.h"

namespace vesko::ui {

QPixmap icon_pixmap(std::string_view path, const QColor& color, int size, qreal device_pixel_ratio) {
    auto bytes = Assets::load(path);
    if (!bytes || !*bytes) return {};
    const std::string svg = tint_svg(**bytes, color.name(QColor::HexRgb).toStdString());
    QSvgRenderer renderer(QByteArray(svg.data(), static_cast<qsizetype>(svg.size())));
    if (!renderer.isValid()) return {};
    const int device = static_cast<int>(std::lround(size * device_pixel_ratio));
    QPixmap pixmap(device, device);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    return pixmap;
}

}  // namespace vesko::ui
