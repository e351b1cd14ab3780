#include "ui/qt/widgets/controls.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

#include "ui/qt/widgets/builders.h"
#include "ui/state/layout_metrics.h"

namespace vesko::ui {

namespace L = layout;

namespace {

constexpr int kCaptionSize = 16;
constexpr int kCaptionGlyph = 10;
constexpr int kCaptionRadius = 4;
constexpr int kNavIcon = 16;
constexpr int kRowRadius = 6;
constexpr int kDisabledChevronAlpha = 110;

// The glyph of a caption button in a kCaptionGlyph square whose corner is at origin.
void draw_caption_glyph(QPainter& p, Caption kind, QPointF origin) {
    p.save();
    p.translate(origin);
    switch (kind) {
        case Caption::Minimise: p.drawLine(QPointF(1, 5.5), QPointF(9, 5.5)); break;
        case Caption::Maximise: p.drawRect(QRectF(1.5, 1.5, 7, 7)); break;
        case Caption::Restore:
            p.drawRect(QRectF(1.5, 3.5, 5, 5));
            p.drawLine(QPointF(3.5, 1.5), QPointF(8.5, 1.5));
            p.drawLine(QPointF(8.5, 1.5), QPointF(8.5, 6.5));
            break;
        case Caption::Close:
            p.drawLine(QPointF(1.5, 1.5), QPointF(8.5, 8.5));
            p.drawLine(QPointF(8.5, 1.5), QPointF(1.5, 8.5));
            break;
    }
    p.restore();
}

}  // namespace

// ---- CaptionButton

CaptionButton::CaptionButton(ThemeSource theme, Caption kind, QWidget* parent)
    : QAbstractButton(parent), theme_(std::move(theme)), kind_(kind) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFixedSize(kCaptionSize, kCaptionSize);
}

void CaptionButton::set_kind(Caption kind) {
    if (kind == kind_) return;
    kind_ = kind;
    update();
}

void CaptionButton::paintEvent(QPaintEvent*) {
    const Theme& t = theme_();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(theme_color(t, kind_ == Caption::Close ? "button.danger.background" : "secondary.hover.background"));
        p.drawRoundedRect(QRectF(rect()), kCaptionRadius, kCaptionRadius);
    }
    p.setPen(QPen(theme_color(t, "foreground"), 1.2));
    p.setBrush(Qt::NoBrush);
    const double inset = (kCaptionSize - kCaptionGlyph) / 2.0;
    draw_caption_glyph(p, kind_, QPointF(inset, inset));
}

// ---- NavButton

NavButton::NavButton(ThemeSource theme, const QString& object_name, std::string_view icon, std::string_view label,
                     QWidget* parent)
    : QAbstractButton(parent), theme_(std::move(theme)), icon_(std::string(icon)) {
    setObjectName(object_name);
    setText(qstr(label));
    setFixedHeight(L::kNavHeight);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

void NavButton::set_selected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

QSize NavButton::sizeHint() const { return {L::kSidebarWidth - 2 * L::kSidebarPadding, L::kNavHeight}; }

void NavButton::paintEvent(QPaintEvent*) {
    const Theme& t = theme_();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool hover = !selected_ && underMouse();
    if (selected_ || hover) {
        p.setPen(Qt::NoPen);
        p.setBrush(theme_color(t, selected_ ? "sidebar.accent.background" : "accent.background"));
        p.drawRoundedRect(QRectF(rect()), L::kNavRadius, L::kNavRadius);
    }
    const QColor text = theme_color(t, selected_ || hover ? "foreground" : "muted.foreground");
    const int x = L::kNavPadding;
    p.drawPixmap(x, (height() - kNavIcon) / 2, icon_.get(text, kNavIcon, devicePixelRatioF()));
    p.setPen(text);
    p.setFont(font());
    p.drawText(QRect(x + kNavIcon + L::kNavGap, 0, width() - x - kNavIcon - L::kNavGap, height()),
               Qt::AlignVCenter | Qt::AlignLeft, this->text());
}

// ---- DeviceRow

DeviceRow::DeviceRow(ThemeSource theme, const QString& object_name, QWidget* parent)
    : QWidget(parent), theme_(std::move(theme)) {
    setObjectName(object_name);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(L::rem(0.75), L::rem(0.5), L::rem(0.75), L::rem(0.5));
    layout_->setSpacing(L::rem(0.75));
}

void DeviceRow::set_selected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

void DeviceRow::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) pressed_ = true;
}

void DeviceRow::mouseReleaseEvent(QMouseEvent* e) {
    const bool click = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    pressed_ = false;
    if (click && on_click) on_click();
}

void DeviceRow::paintEvent(QPaintEvent*) {
    if (!selected_ && !underMouse()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme_color(theme_(), selected_ ? "list.active.background" : "list.hover.background"));
    p.drawRoundedRect(QRectF(rect()), kRowRadius, kRowRadius);
}

// ---- Select

Select::Select(ThemeSource theme, const QString& object_name, QWidget* parent)
    : QComboBox(parent), theme_(std::move(theme)) {
    setObjectName(object_name);
}

void Select::paintEvent(QPaintEvent* e) {
    QComboBox::paintEvent(e);
    QColor chevron = theme_color(theme_(), "muted.foreground");
    if (!isEnabled()) chevron.setAlpha(kDisabledChevronAlpha);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(chevron, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c(width() - 14.0, height() / 2.0);
    const QPointF pts[] = {c + QPointF(-4, -2), c + QPointF(0, 2), c + QPointF(4, -2)};
    p.drawPolyline(pts, 3);
}

// ---- CheckBox

CheckBox::CheckBox(ThemeSource theme, const QString& text, const QString& object_name, QWidget* parent)
    : QCheckBox(text, parent), theme_(std::move(theme)) {
    setObjectName(object_name);
}

void CheckBox::paintEvent(QPaintEvent* e) {
    QCheckBox::paintEvent(e);
    if (!isChecked()) return;
    QStyleOptionButton opt;
    initStyleOption(&opt);
    const QRectF box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme_color(theme_(), "primary.foreground"), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c = box.center();
    const QPointF pts[] = {c + QPointF(-3.5, 0), c + QPointF(-1, 2.5), c + QPointF(3.5, -2.5)};
    p.drawPolyline(pts, 3);
}

}  // namespace vesko::ui
