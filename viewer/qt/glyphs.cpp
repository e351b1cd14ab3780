#include "viewer/qt/glyphs.h"

#include <algorithm>
#include <cmath>

#include <QPainterPath>
#include <QPen>

namespace vesko {

namespace {

// Maps the unit square (0..1 both ways) onto the glyph's square.
class Unit {
public:
    Unit(const QRectF& box, double size) : size_(size) {
        origin_ = QPointF(box.center().x() - size / 2, box.center().y() - size / 2);
    }
    QPointF p(double x, double y) const { return origin_ + QPointF(x * size_, y * size_); }
    QRectF r(double l, double t, double rr, double b) const { return QRectF(p(l, t), p(rr, b)); }
    double d(double v) const { return v * size_; }

private:
    QPointF origin_;
    double size_;
};

void polyline(QPainter& painter, const Unit& u, std::initializer_list<std::pair<double, double>> points) {
    QPainterPath path;
    bool first = true;
    for (const auto& [x, y] : points) {
        if (first) {
            path.moveTo(u.p(x, y));
            first = false;
        } else {
            path.lineTo(u.p(x, y));
        }
    }
    painter.drawPath(path);
}

void speaker(QPainter& painter, const Unit& u) {
    QPainterPath path;
    path.moveTo(u.p(0.08, 0.38));
    path.lineTo(u.p(0.28, 0.38));
    path.lineTo(u.p(0.52, 0.16));
    path.lineTo(u.p(0.52, 0.84));
    path.lineTo(u.p(0.28, 0.62));
    path.lineTo(u.p(0.08, 0.62));
    path.closeSubpath();
    painter.drawPath(path);
}

// The corner brackets of the fullscreen glyphs; inward ones point to the centre.
void corners(QPainter& painter, const Unit& u, bool inward) {
    const double a = 0.12, b = 0.88, arm = 0.26;
    if (!inward) {
        polyline(painter, u, {{a, a + arm}, {a, a}, {a + arm, a}});
        polyline(painter, u, {{b - arm, a}, {b, a}, {b, a + arm}});
        polyline(painter, u, {{b, b - arm}, {b, b}, {b - arm, b}});
        polyline(painter, u, {{a + arm, b}, {a, b}, {a, b - arm}});
        return;
    }
    const double c = 0.38, e = 0.62;
    polyline(painter, u, {{c - arm, c}, {c, c}, {c, c - arm}});
    polyline(painter, u, {{e, c - arm}, {e, c}, {e + arm, c}});
    polyline(painter, u, {{e + arm, e}, {e, e}, {e, e + arm}});
    polyline(painter, u, {{c, e + arm}, {c, e}, {c - arm, e}});
}

}  // namespace

bool has_glyph(char16_t glyph) {
    switch (glyph) {
        case u'\uE70D':
        case u'\uE70E':
        case u'\uE7F4':
        case u'\uE765':
        case u'\uE7FC':
        case u'\uE767':
        case u'\uE74F':
        case u'\uE9D9':
        case u'\uE740':
        case u'\uE73F':
        case u'\uE921':
        case u'\uE7E8':
        case u'\uE712':
        case u'\uE8BB':
        case u'\uE922':
        case u'\uE923': return true;
        default: return false;
    }
}

void draw_glyph(QPainter& painter, char16_t glyph, const QRectF& box, double size, const QColor& colour) {
    if (!has_glyph(glyph) || size <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const Unit u(box, size);
    QPen pen(colour);
    pen.setWidthF(std::max(1.0, size / 14.0));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (glyph) {
        case u'\uE70D': polyline(painter, u, {{0.2, 0.36}, {0.5, 0.66}, {0.8, 0.36}}); break;  // chevron down
        case u'\uE70E': polyline(painter, u, {{0.2, 0.64}, {0.5, 0.34}, {0.8, 0.64}}); break;  // chevron up
        case u'\uE7F4':                                                                        // monitor
            painter.drawRoundedRect(u.r(0.06, 0.16, 0.94, 0.72), u.d(0.06), u.d(0.06));
            polyline(painter, u, {{0.5, 0.72}, {0.5, 0.86}});
            polyline(painter, u, {{0.3, 0.86}, {0.7, 0.86}});
            break;
        case u'\uE765': {  // keyboard
            painter.drawRoundedRect(u.r(0.04, 0.24, 0.96, 0.78), u.d(0.06), u.d(0.06));
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            const double dot = std::max(1.0, u.d(0.08));
            for (int row = 0; row < 2; ++row) {
                for (int col = 0; col < 5; ++col) {
                    const QPointF c = u.p(0.2 + 0.15 * col, 0.38 + 0.14 * row);
                    painter.drawRect(QRectF(c.x() - dot / 2, c.y() - dot / 2, dot, dot));
                }
            }
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            polyline(painter, u, {{0.3, 0.66}, {0.7, 0.66}});
            break;
        }
        case u'\uE7FC': {  // game controller
            QPainterPath body;
            body.moveTo(u.p(0.3, 0.28));
            body.lineTo(u.p(0.7, 0.28));
            body.cubicTo(u.p(0.9, 0.28), u.p(0.98, 0.7), u.p(0.9, 0.78));
            body.cubicTo(u.p(0.82, 0.86), u.p(0.72, 0.7), u.p(0.64, 0.62));
            body.lineTo(u.p(0.36, 0.62));
            body.cubicTo(u.p(0.28, 0.7), u.p(0.18, 0.86), u.p(0.1, 0.78));
            body.cubicTo(u.p(0.02, 0.7), u.p(0.1, 0.28), u.p(0.3, 0.28));
            painter.drawPath(body);
            polyline(painter, u, {{0.2, 0.45}, {0.36, 0.45}});
            polyline(painter, u, {{0.28, 0.37}, {0.28, 0.53}});
            painter.setBrush(colour);
            const double dot = std::max(1.0, u.d(0.09));
            painter.drawEllipse(u.p(0.66, 0.42), dot / 2, dot / 2);
            painter.drawEllipse(u.p(0.76, 0.5), dot / 2, dot / 2);
            break;
        }
        case u'\uE767':  // speaker with sound
            speaker(painter, u);
            painter.drawArc(u.r(0.46, 0.3, 0.74, 0.7), -60 * 16, 120 * 16);
            painter.drawArc(u.r(0.46, 0.14, 0.94, 0.86), -60 * 16, 120 * 16);
            break;
        case u'\uE74F':  // speaker, muted
            speaker(painter, u);
            polyline(painter, u, {{0.66, 0.38}, {0.9, 0.62}});
            polyline(painter, u, {{0.66, 0.62}, {0.9, 0.38}});
            break;
        case u'\uE9D9':  // statistics trace
            polyline(painter, u, {{0.04, 0.56}, {0.28, 0.56}, {0.4, 0.22}, {0.58, 0.82}, {0.7, 0.46}, {0.96, 0.46}});
            break;
        case u'\uE740': corners(painter, u, false); break;
        case u'\uE73F': corners(painter, u, true); break;
        case u'\uE921': polyline(painter, u, {{0.0, 0.5}, {1.0, 0.5}}); break;  // minimise
        case u'\uE7E8':                                                         // power
            painter.drawArc(u.r(0.14, 0.18, 0.86, 0.9), 120 * 16, -240 * 16);
            polyline(painter, u, {{0.5, 0.06}, {0.5, 0.5}});
            break;
        case u'\uE712': {  // more: three dots
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            const double radius = std::max(0.75, u.d(0.07));
            for (double x : {0.2, 0.5, 0.8}) painter.drawEllipse(u.p(x, 0.5), radius, radius);
            break;
        }
        case u'\uE8BB':  // close
            polyline(painter, u, {{0.0, 0.0}, {1.0, 1.0}});
            polyline(painter, u, {{0.0, 1.0}, {1.0, 0.0}});
            break;
        case u'\uE922': painter.drawRect(u.r(0.0, 0.0, 1.0, 1.0)); break;  // maximise
        case u'\uE923':                                                    // restore: two windows
            painter.drawRect(u.r(0.0, 0.22, 0.78, 1.0));
            polyline(painter, u, {{0.22, 0.22}, {0.22, 0.0}, {1.0, 0.0}, {1.0, 0.78}, {0.78, 0.78}});
            break;
        default: break;
    }
    painter.restore();
}

}  // namespace vesko
