// The chrome's icons as vector drawings of our own, one per icon code point the
// chrome layouts name (the caption buttons, the toolbar buttons, the chevrons).
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>

namespace vesko {

// Draws glyph centred in box, in a square of side size (device pixels), in colour.
// An unknown code point draws nothing.
void draw_glyph(QPainter& painter, char16_t glyph, const QRectF& box, double size, const QColor& colour);

// Whether draw_glyph has a drawing for glyph.
bool has_glyph(char16_t glyph);

}  // namespace vesko
