#include "viewer/qt/chrome_painter.h"

#include <algorithm>
#include <cmath>

#include <QFontMetrics>

#include "viewer/chrome/window_geometry.h"
#include "viewer/qt/glyphs.h"

namespace vesko {

namespace {

QRect qrect(const ChromeRect& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

// A brush of colour, no pen, one pixel past the right and bottom edges, with
// corner ellipses corner × corner.
void rounded_fill(QPainter& painter, const ChromeRect& r, const QColor& colour, int32_t corner) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(r.left, r.top, r.right - r.left + 1, r.bottom - r.top + 1), corner / 2.0,
                            corner / 2.0);
    painter.restore();
}

}  // namespace

QColor chrome_colour(std::string_view hex) {
    return QColor(QString::fromLatin1(hex.data(), static_cast<qsizetype>(hex.size())));
}

QString qt_text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

QFont chrome_ui_font(double scale) {
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setPixelSize(std::max(1, static_cast<int>(std::trunc(13.5 * scale))));
    font.setStyleHint(QFont::SansSerif);
    return font;
}

int32_t measure_text(const QFont& font, std::string_view text) {
    if (text.empty()) return 0;
    return QFontMetrics(font).horizontalAdvance(qt_text(text));
}

void draw_chrome_text(QPainter& painter, const QFont& font, std::string_view text, const ChromeRect& rect,
                      const QColor& colour, TextAlign align) {
    if (text.empty()) return;
    const QRect r = qrect(rect);
    QString shown = qt_text(text);
    if (align == TextAlign::Ellipsis) shown = QFontMetrics(font).elidedText(shown, Qt::ElideRight, r.width());
    painter.setFont(font);
    painter.setPen(colour);
    const int flags = static_cast<int>(Qt::AlignVCenter) | static_cast<int>(Qt::TextSingleLine) |
                      static_cast<int>(align == TextAlign::Centre ? Qt::AlignHCenter : Qt::AlignLeft);
    painter.drawText(r, flags, shown);
}

void draw_chrome_item(QPainter& painter, const ChromeItem& item, bool hovered, bool pressed, bool window_active,
                      const ChromePalette& palette, const QFont& ui_font, double scale) {
    const ItemColors colours = chrome_item_colors(item.kind, hovered, pressed, item.active, window_active, palette);
    if (colours.fill) {
        if (colours.rounded) {
            rounded_fill(painter, item.rect, chrome_colour(*colours.fill), 8);
        } else {
            painter.fillRect(qrect(item.rect), chrome_colour(*colours.fill));
        }
    }
    const QColor content = chrome_colour(colours.content);
    const bool caption = item.kind == kMinimizeItem || item.kind == kMaximizeItem || item.kind == kCloseItem;
    if (caption) {
        draw_glyph(painter, item.glyph, QRectF(qrect(item.rect)), std::trunc(10 * scale), content);
        return;
    }
    ChromeRect glyph_box = item.rect;
    const bool label = item.show_label && !item.label.empty();
    if (label)
        glyph_box = {item.rect.left + scaled(10, scale), item.rect.top, item.rect.left + scaled(30, scale),
                     item.rect.bottom};
    // The icons fill about three quarters of the 16 px em, as icon-font glyphs do.
    draw_glyph(painter, item.glyph, QRectF(qrect(glyph_box)), std::round(16 * scale) * 0.8, content);
    if (label) {
        draw_chrome_text(painter, ui_font, item.label,
                         {glyph_box.right + scaled(4, scale), item.rect.top, item.rect.right, item.rect.bottom},
                         content, TextAlign::Left);
    }
}

void draw_chip(QPainter& painter, const DisplayChip& chip, bool hovered, bool pressed, const ChromePalette& palette,
               const QFont& ui_font, double scale) {
    const int32_t r = scaled(7, scale);
    const ChipColors colours = chip_colors(chip.current, hovered, pressed, palette);
    if (colours.border) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(chrome_colour(*colours.border), 1));
        painter.setBrush(colours.fill ? QBrush(chrome_colour(*colours.fill)) : QBrush(Qt::NoBrush));
        painter.drawRoundedRect(QRectF(chip.rect.left + 0.5, chip.rect.top + 0.5, chip.rect.right - chip.rect.left - 1,
                                       chip.rect.bottom - chip.rect.top - 1),
                                r / 2.0, r / 2.0);
        painter.restore();
    } else if (colours.fill) {
        rounded_fill(painter, chip.rect, chrome_colour(*colours.fill), r);
    }
    draw_chrome_text(painter, ui_font, chip.text, chip.rect, chrome_colour(colours.text), TextAlign::Centre);
}

}  // namespace vesko
