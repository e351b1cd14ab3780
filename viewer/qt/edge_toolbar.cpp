#include "viewer/qt/edge_toolbar.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>

#include "viewer/chrome/overlay_layout.h"
#include "viewer/qt/callback_crumbs.h"
#include "viewer/qt/session_chrome.h"

namespace vesko {

namespace {

constexpr uint32_t kEdgeCallback = 5;
constexpr uintptr_t kCollapseTimer = 1;  // the timer a breadcrumb names
constexpr double kEdgeOpacity = 238.0 / 255.0;

}  // namespace

EdgeToolbar::EdgeToolbar(QWidget* owner)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowOpacity(kEdgeOpacity);
    setMouseTracking(true);
    setCursor(Qt::ArrowCursor);
    setGeometry(0, 0, 10, 10);
    collapse_timer_.setSingleShot(true);
    collapse_timer_.setInterval(kEdgeCollapseDelayMs);
    connect(&collapse_timer_, &QTimer::timeout, this, [this] {
        const CallbackScope scope = timer_crumb(kEdgeCallback, native_id(*this), kCollapseTimer);
        if (chrome_ != nullptr) chrome_->edge_timer();
    });
}

bool EdgeToolbar::event(QEvent* event) {
    const CallbackScope scope = event_crumb(kEdgeCallback, native_id(*this), *event);
    return QWidget::event(event);
}

void EdgeToolbar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (chrome_ != nullptr) chrome_->paint_edge(painter);
}

void EdgeToolbar::mouseMoveEvent(QMouseEvent* event) {
    // The toolbar moves under the pointer while it is dragged, so the event's global
    // position (made from the window's last known place) can lag: ask the server.
    if (chrome_ != nullptr) chrome_->edge_move(event->position(), QPointF(QCursor::pos()));
}

void EdgeToolbar::mousePressEvent(QMouseEvent* event) {
    if (chrome_ != nullptr && event->button() == Qt::LeftButton) {
        chrome_->edge_press(event->position(), QPointF(QCursor::pos()));
    }
}

void EdgeToolbar::mouseReleaseEvent(QMouseEvent* event) {
    // The chrome may end the window from here: nothing of this object is touched after.
    if (chrome_ != nullptr && event->button() == Qt::LeftButton) chrome_->edge_release(event->position());
}

void EdgeToolbar::leaveEvent(QEvent*) {
    if (chrome_ != nullptr) chrome_->edge_leave();
}

}  // namespace vesko
