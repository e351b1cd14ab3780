// The SVG icons drawn in a theme colour: "currentColor" becomes the colour, QtSvg renders.
#pragma once

#include <string_view>

#include <QColor>
#include <QPixmap>

namespace vesko::ui {

// A size x size logical-pixel pixmap of the icon at path (Assets), for the given device
// pixel ratio; a null pixmap for a path no source has.
QPixmap icon_pixmap(std::string_view path, const QColor& color, int size, qreal device_pixel_ratio = 1.0);

}  // namespace vesko::ui
