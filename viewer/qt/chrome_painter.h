// Drawing of the chrome's items and chips with QPainter in device pixels (the
// painter already scaled by 1/device-pixel-ratio), in the colours the chrome's
// palette rules decide.
#pragma once

#include <string_view>

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QString>

#include "viewer/chrome/chrome_layout.h"
#include "viewer/chrome/chrome_palette.h"

namespace vesko {

QColor chrome_colour(std::string_view hex);
QString qt_text(std::string_view utf8);

// The session window's UI font at scale: Noto Sans CJK SC, pixel size trunc(13.5 · scale).
QFont chrome_ui_font(double scale);
// Width of text in font; 0 for empty text.
int32_t measure_text(const QFont& font, std::string_view text);

// One text in rect, vertically centred on one line: left-aligned, centred, or
// left-aligned and cut with an ellipsis.
enum class TextAlign { Left, Centre, Ellipsis };
void draw_chrome_text(QPainter& painter, const QFont& font, std::string_view text, const ChromeRect& rect,
                      const QColor& colour, TextAlign align);

void draw_chrome_item(QPainter& painter, const ChromeItem& item, bool hovered, bool pressed, bool window_active,
                      const ChromePalette& palette, const QFont& ui_font, double scale);
void draw_chip(QPainter& painter, const DisplayChip& chip, bool hovered, bool pressed, const ChromePalette& palette,
               const QFont& ui_font, double scale);

}  // namespace vesko
