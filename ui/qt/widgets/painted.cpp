#include "ui/qt/widgets/painted.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/qt/icons.h"
#include "ui/state/layout_metrics.h"

namespace vesko::ui {

namespace {

constexpr int kSwitchWidth = 36;
constexpr int kSwitchHeight = 20;
constexpr int kSwitchInset = 2;
constexpr double kDisabledAlpha = 0.5;

constexpr int kKeyCapMin = 20;
constexpr double kKeyCapText = 12.0;
constexpr int kKeyCapPadding = layout::rem(0.375);
constexpr int kKeyCapRadius = 4;

constexpr int kSegmentPadding = 2;
constexpr int kSegmentGap = 2;
constexpr int kSegmentRadius = 6;
constexpr int kOptionHeight = 24;
constexpr int kOptionPadding = layout::rem(0.625);
constexpr int kOptionRadius = 4;

struct ButtonMetrics {
    int height;
    int padding;
    int icon;
    int gap;
    double text;
    int radius;
};

ButtonMetrics button_metrics(ButtonSize size) {
    switch (size) {
        case ButtonSize::XSmall: return {20, 6, 12, 4, 12.0, 4};
        case ButtonSize::Small: return {24, 8, 14, 5, layout::kSmallText, 5};
        case ButtonSize::Medium: break;
    }
    return {32, 12, 16, 6, layout::rem_text(1.0), 6};
}

QRectF inner(const QRect& r) { return QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5); }

}  // namespace

// ---- ToggleSwitch

ToggleSwitch::ToggleSwitch(ThemeSource theme, QWidget* parent) : QAbstractButton(parent), theme_(std::move(theme)) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kSwitchWidth, kSwitchHeight);
    setFocusPolicy(Qt::TabFocus);
}

QSize ToggleSwitch::sizeHint() const { return {kSwitchWidth, kSwitchHeight}; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    const Theme& t = theme_();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(kDisabledAlpha);
    const QRectF track(0, 0, kSwitchWidth, kSwitchHeight);
    p.setPen(Qt::NoPen);
    p.setBrush(theme_color(t, isChecked() ? "primary.background" : "switch.background"));
    p.drawRoundedRect(track, kSwitchHeight / 2.0, kSwitchHeight / 2.0);
    const double d = kSwitchHeight - 2 * kSwitchInset;
    const double x = isChecked() ? kSwitchWidth - kSwitchInset - d : kSwitchInset;
    p.setBrush(theme_color(t, "switch.thumb.background"));
    p.drawEllipse(QRectF(x, kSwitchInset, d, d));
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(theme_color(t, "ring"), 1));
        p.drawRoundedRect(track.adjusted(0.5, 0.5, -0.5, -0.5), kSwitchHeight / 2.0, kSwitchHeight / 2.0);
    }
}

// ---- StatusDot

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(layout::kStatusDot, layout::kStatusDot);
    setAttribute(Qt::WA_TranslucentBackground);
}

void StatusDot::set_color(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(QRectF(rect()));
}

// ---- KeyCap

KeyCap::KeyCap(ThemeSource theme, QString text, QWidget* parent)
    : QWidget(parent), theme_(std::move(theme)), text_(std::move(text)) {
    setFont(text_font(kKeyCapText));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize KeyCap::sizeHint() const {
    const int w = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text_))) + 2 * kKeyCapPadding + 2;
    return {std::max(kKeyCapMin, w), kKeyCapMin};
}

void KeyCap::paintEvent(QPaintEvent*) {
    const Theme& t = theme_();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme_color(t, "border"), 1));
    p.setBrush(theme_color(t, "muted.background"));
    p.drawRoundedRect(inner(rect()), kKeyCapRadius, kKeyCapRadius);
    p.setPen(theme_color(t, "muted.foreground"));
    p.drawText(rect(), Qt::AlignCenter, text_);
}

// ---- Tag

Tag::Tag(ThemeSource theme, QString text, QWidget* parent)
    : QWidget(parent), theme_(std::move(theme)), text_(std::move(text)) {
    setFont(text_font(layout::kTag.text));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Tag::set_text(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QSize Tag::sizeHint() const {
    const QFontMetricsF m(font());
    const int w = static_cast<int>(std::ceil(m.horizontalAdvance(text_))) + layout::kTag.padding.left +
                  layout::kTag.padding.right + 2 * layout::kTag.border;
    const int h = static_cast<int>(std::ceil(m.height())) + 2 * layout::kTag.border;
    return {w, h};
}

void Tag::paintEvent(QPaintEvent*) {
    const Theme& t = theme_();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme_color(t, "border"), layout::kTag.border));
    p.setBrush(theme_color(t, "muted.background"));
    p.drawRoundedRect(inner(rect()), layout::kTag.radius, layout::kTag.radius);
    p.setPen(theme_color(t, "muted.foreground"));
    p.drawText(rect(), Qt::AlignCenter, text_);
}

// ---- SegmentedControl

class SegmentOption : public QWidget {
public:
    SegmentOption(SegmentedControl* owner, int index, QString label)
        : QWidget(owner), owner_(owner), index_(index), label_(std::move(label)) {
        setFont(text_font(layout::kSmallText));
        setFixedHeight(kOptionHeight);
        setAttribute(Qt::WA_Hover);
    }
    QSize sizeHint() const override {
        const int w = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(label_)));
        return {w + 2 * kOptionPadding, kOptionHeight};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
    const QString& label() const { return label_; }

protected:
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
        if (index_ != owner_->selected_ && owner_->on_choose) owner_->on_choose(index_);
    }
    void paintEvent(QPaintEvent*) override {
        const Theme& t = owner_->theme_();
        const bool selected = index_ == owner_->selected_;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (selected) {
            // The raised look: a 1 px drop shadow of black at 5 %, then the fill.
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 0, 0, 13));
            p.drawRoundedRect(QRectF(rect()).adjusted(0, 1, 0, 1), kOptionRadius, kOptionRadius);
            p.setBrush(theme_color(t, t.dark ? "secondary.active.background" : "popover.background"));
            p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -1), kOptionRadius, kOptionRadius);
        }
        const bool hot = selected || underMouse();
        p.setPen(theme_color(t, hot ? "foreground" : "muted.foreground"));
        p.drawText(rect(), Qt::AlignCenter, label_);
    }

private:
    SegmentedControl* owner_;
    int index_;
    QString label_;
};

SegmentedControl::SegmentedControl(ThemeSource theme, const std::vector<std::string_view>& labels,
                                   const QString& id_prefix, QWidget* parent)
    : QWidget(parent), theme_(std::move(theme)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kSegmentPadding + 1, kSegmentPadding + 1, kSegmentPadding + 1, kSegmentPadding + 1);
    row->setSpacing(kSegmentGap);
    for (size_t i = 0; i < labels.size(); ++i) {
        auto* o = new SegmentOption(this, static_cast<int>(i),
                                    QString::fromUtf8(labels[i].data(), static_cast<qsizetype>(labels[i].size())));
        o->setObjectName(id_prefix + QString::number(i));
        row->addWidget(o);
        options_.push_back(o);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QWidget* SegmentedControl::option(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= options_.size()) return nullptr;
    return options_[static_cast<size_t>(index)];
}

void SegmentedControl::set_selected(int index) {
    if (index == selected_) return;
    selected_ = index;
    for (size_t i = 0; i < options_.size(); ++i)
        options_[i]->setCursor(static_cast<int>(i) == selected_ ? Qt::ArrowCursor : Qt::PointingHandCursor);
    update();
    for (QWidget* o : options_) o->update();
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    const Theme& t = theme_();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme_color(t, "border"), 1));
    p.setBrush(theme_color(t, "muted.background"));
    p.drawRoundedRect(inner(rect()), kSegmentRadius, kSegmentRadius);
}

// ---- Button

Button::Button(ThemeSource theme, ButtonVariant variant, ButtonSize size, QWidget* parent)
    : QAbstractButton(parent), theme_(std::move(theme)), variant_(variant), size_(size) {
    const ButtonMetrics m = button_metrics(size_);
    setFont(text_font(m.text, 500));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFixedHeight(m.height);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Button::set_label(const QString& label) {
    if (label == text()) return;
    setText(label);
    updateGeometry();
    update();
}

void Button::set_icon_path(std::string_view path) {
    if (path == icon_path_) return;
    icon_path_ = std::string(path);
    updateGeometry();
    update();
}

QSize Button::sizeHint() const {
    const ButtonMetrics m = button_metrics(size_);
    if (text().isEmpty()) return {m.height, m.height};
    int w = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 2 * m.padding;
    if (!icon_path_.empty()) w += m.icon + m.gap;
    return {w, m.height};
}

void Button::enterEvent(QEnterEvent* e) {
    update();
    QAbstractButton::enterEvent(e);
}

void Button::leaveEvent(QEvent* e) {
    update();
    QAbstractButton::leaveEvent(e);
}

void Button::paintEvent(QPaintEvent*) {
    const Theme& t = theme_();
    const ButtonMetrics m = button_metrics(size_);
    const bool hover = isEnabled() && underMouse();
    const bool down = isEnabled() && isDown();
    std::string_view fill, fg = "foreground", border;
    switch (variant_) {
        case ButtonVariant::Default:
            fill = down ? "secondary.active.background" : hover ? "secondary.hover.background" : "background";
            border = "input.border";
            break;
        case ButtonVariant::Secondary:
            fill = down ? "secondary.active.background" : hover ? "secondary.hover.background" : "secondary.background";
            fg = "secondary.foreground";
            border = "input.border";  // the dark theme's muted fill is the box's own colour
            break;
        case ButtonVariant::Primary:
            fill = down    ? "button.primary.active.background"
                   : hover ? "button.primary.hover.background"
                           : "button.primary.background";
            fg = "button.primary.foreground";
            break;
        case ButtonVariant::Danger:
            fill = down    ? "button.danger.active.background"
                   : hover ? "button.danger.hover.background"
                           : "button.danger.background";
            fg = "button.danger.foreground";
            break;
        case ButtonVariant::Ghost:
            fill = down ? "secondary.active.background" : hover ? "secondary.hover.background" : "";
            fg = hover ? "foreground" : "muted.foreground";
            break;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(kDisabledAlpha);
    p.setPen(border.empty() ? QPen(Qt::NoPen) : QPen(theme_color(t, border), 1));
    p.setBrush(fill.empty() ? QBrush(Qt::NoBrush) : QBrush(theme_color(t, fill)));
    p.drawRoundedRect(inner(rect()), m.radius, m.radius);

    const QColor text_color = theme_color(t, fg);
    const QSize content = sizeHint();
    int x = (width() - content.width()) / 2 + (text().isEmpty() ? 0 : m.padding);
    if (!icon_path_.empty()) {
        const QPixmap& icon = icon_for(text_color, m.icon);
        const int ix = text().isEmpty() ? (width() - m.icon) / 2 : x;
        p.drawPixmap(ix, (height() - m.icon) / 2, icon);
        x += m.icon + m.gap;
    }
    if (!text().isEmpty()) {
        p.setPen(text_color);
        p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
}

const QPixmap& Button::icon_for(const QColor& color, int size) {
    const qreal ratio = devicePixelRatioF();
    if (icon_.isNull() || icon_drawn_path_ != icon_path_ || icon_drawn_color_ != color.rgba() ||
        icon_drawn_ratio_ != ratio) {
        icon_ = icon_pixmap(icon_path_, color, size, ratio);
        icon_drawn_path_ = icon_path_;
        icon_drawn_color_ = color.rgba();
        icon_drawn_ratio_ = ratio;
    }
    return icon_;
}

// ---- Box and BoxRow

Box::Box(ThemeSource theme, QWidget* parent) : QFrame(parent), theme_(std::move(theme)) {}

void Box::paintEvent(QPaintEvent*) {
    const Theme& t = theme_();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme_color(t, "border"), layout::kCard.border));
    p.setBrush(theme_color(t, "list.background"));
    p.drawRoundedRect(inner(rect()), layout::kCard.radius, layout::kCard.radius);
}

BoxRow::BoxRow(ThemeSource theme, bool first, QWidget* parent)
    : QWidget(parent), theme_(std::move(theme)), first_(first) {}

void BoxRow::paintEvent(QPaintEvent*) {
    if (first_) return;
    QPainter p(this);
    p.fillRect(QRect(0, 0, width(), layout::kSwitchRow.separator), theme_color(theme_(), "border"));
}

}  // namespace vesko::ui
