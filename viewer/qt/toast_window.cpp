#include "viewer/qt/toast_window.h"

#include <QBitmap>
#include <QEvent>
#include <QPainter>

#include "viewer/chrome/overlay_layout.h"
#include "viewer/qt/callback_crumbs.h"
#include "viewer/qt/chrome_painter.h"

namespace vesko {

namespace {

constexpr uint32_t kBarCallback = 2;
// Seen through a little, where a compositor blends it.
constexpr double kToastOpacity = 230.0 / 255.0;

}  // namespace

QRegion rounded_region(int width, int height, int left, int top, int right, int bottom, int corner,
                       double device_pixel_ratio) {
    QBitmap bits(std::max(width, 1), std::max(height, 1));
    bits.fill(Qt::color0);
    QPainter painter(&bits);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(QRect(left, top, right - left, bottom - top), corner / 2.0, corner / 2.0);
    painter.end();
    QRegion region(bits);
    if (device_pixel_ratio != 1.0) {
        QTransform to_logical;
        to_logical.scale(1.0 / device_pixel_ratio, 1.0 / device_pixel_ratio);
        region = to_logical.map(region);
    }
    return region;
}

ToastWindow::ToastWindow(QWidget* owner)
    : QWidget(owner,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowOpacity(kToastOpacity);
    setGeometry(0, 0, 10, 10);
}

void ToastWindow::set_text(const QString& text, const QFont& font) {
    text_ = text;
    font_ = font;
    update();
}

void ToastWindow::round_corners(QSize size, double device_pixel_ratio) {
    const int w = static_cast<int>(size.width() * device_pixel_ratio);
    const int h = static_cast<int>(size.height() * device_pixel_ratio);
    setMask(rounded_region(w, h, 0, 0, w + 1, h + 1, 14, device_pixel_ratio));
}

bool ToastWindow::event(QEvent* event) {
    const CallbackScope scope = event_crumb(kBarCallback, native_id(*this), *event);
    return QWidget::event(event);
}

void ToastWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const double dpr = devicePixelRatioF();
    painter.scale(1.0 / dpr, 1.0 / dpr);
    const int w = static_cast<int>(width() * dpr);
    const int h = static_cast<int>(height() * dpr);
    painter.fillRect(QRect(0, 0, w, h), chrome_colour(kOverlayBackground));
    painter.setFont(font_);
    painter.setPen(chrome_colour(kOverlayText));
    painter.drawText(QRect(0, 0, w, h), Qt::AlignCenter | Qt::TextSingleLine, text_);
}

}  // namespace vesko
