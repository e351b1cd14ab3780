#include "ui/qt/widgets/painted.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/qt/icons.h"
#include "ui/qt/widgets/builders.h"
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
constexpr double kInactiveOpacity = 0.55;  // a form's chips while a session runs

constexpr int kSpinInterval = 50;  // ms between two steps of a loading arc
constexpr int kSpinStep = 30;      // degrees a step turns it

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

// A rounded box filling r with its border line wholly inside: the pen runs half a pixel in.
void draw_framed(QPainter& p, const QRect& r, const QPen& border, const QBrush& fill, double radius) {
    p.setPen(border);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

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

StatusDot::StatusDot(ThemeSource theme, QWidget* parent) : QWidget(parent), theme_(std::move(theme)) {
    setFixedSize(layout::kStatusDot, layout::kStatusDot);
    setAttribute(Qt::WA_TranslucentBackground);
}

void StatusDot::set_color(std::string_view key, double alpha_factor) {
    if (key == key_ && alpha_factor == alpha_factor_) return;
    key_ = std::string(key);
    alpha_factor_ = alpha_factor;
    update();
}

QColor StatusDot::color() const { return theme_color(theme_(), key_, alpha_factor_); }

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color());
    p.drawEllipse(QRectF(rect()));
}

// ---- TintedIcon

const QPixmap& TintedIcon::get(const QColor& color, int size, qreal ratio) {
    if (pixmap_.isNull() || drawn_path_ != path_ || drawn_color_ != color.rgba() || drawn_size_ != size ||
        drawn_ratio_ != ratio) {
        pixmap_ = icon_pixmap(path_, color, size, ratio);
        drawn_path_ = path_;
        drawn_color_ = color.rgba();
        drawn_size_ = size;
        drawn_ratio_ = ratio;
    }
    return pixmap_;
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
    draw_framed(p, rect(), QPen(theme_color(t, "border"), 1), theme_color(t, "muted.background"), kKeyCapRadius);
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
    draw_framed(p, rect(), QPen(theme_color(t, "border"), layout::kTag.border), theme_color(t, "muted.background"),
                layout::kTag.radius);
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
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
        if (owner_->active_ && index_ != owner_->selected_ && owner_->on_choose) owner_->on_choose(index_);
    }
    void paintEvent(QPaintEvent*) override {
        const Theme& t = owner_->theme_();
        const bool selected = index_ == owner_->selected_;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // An inactive control is dimmed as a whole; its options are dimmed alike on top.
        if (!owner_->active_) p.setOpacity(kInactiveOpacity);
        if (selected) {
            p.setPen(Qt::NoPen);
            QRectF fill = QRectF(rect());
            if (owner_->look_ == SegmentLook::Raised) {
                // The raised look: a 1 px drop shadow of black at 5 %, then the fill.
                p.setBrush(QColor(0, 0, 0, 13));
                p.drawRoundedRect(fill.adjusted(0, 1, 0, 1), kOptionRadius, kOptionRadius);
                fill.adjust(0, 0, 0, -1);
            }
            p.setBrush(theme_color(t, t.dark ? "secondary.active.background" : "popover.background"));
            p.drawRoundedRect(fill, kOptionRadius, kOptionRadius);
        }
        const bool hot = selected || (owner_->active_ && underMouse());
        p.setPen(theme_color(t, hot ? "foreground" : "muted.foreground"));
        p.drawText(rect(), Qt::AlignCenter, label_);
    }

private:
    SegmentedControl* owner_;
    int index_;
    QString label_;
};

SegmentedControl::SegmentedControl(ThemeSource theme, const std::vector<std::string_view>& labels,
                                   const QString& id_prefix, SegmentLook look, QWidget* parent)
    : QWidget(parent), theme_(std::move(theme)), look_(look) {
    auto* row = new QHBoxLayout(this);
    // The padding lies inside the 1 px border.
    row->setContentsMargins(kSegmentPadding + 1, kSegmentPadding + 1, kSegmentPadding + 1, kSegmentPadding + 1);
    row->setSpacing(kSegmentGap);
    for (size_t i = 0; i < labels.size(); ++i) {
        auto* o = new SegmentOption(this, static_cast<int>(i), qstr(labels[i]));
        o->setObjectName(id_prefix + QString::number(i));
        row->addWidget(o);
        options_.push_back(o);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    update_options();
}

QWidget* SegmentedControl::option(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= options_.size()) return nullptr;
    return options_[static_cast<size_t>(index)];
}

void SegmentedControl::set_selected(int index) {
    if (index == selected_) return;
    selected_ = index;
    update_options();
}

void SegmentedControl::set_active(bool active) {
    if (active == active_) return;
    active_ = active;
    update_options();
}

void SegmentedControl::update_options() {
    for (size_t i = 0; i < options_.size(); ++i) {
        const bool clickable = active_ && static_cast<int>(i) != selected_;
        options_[i]->setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
        options_[i]->update();
    }
    update();
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    const Theme& t = theme_();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!active_) p.setOpacity(kInactiveOpacity);
    draw_framed(p, rect(), QPen(theme_color(t, "border"), 1), theme_color(t, "muted.background"), kSegmentRadius);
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
    spin_.setInterval(kSpinInterval);
    QObject::connect(&spin_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + kSpinStep) % 360;
        update();
    });
}

void Button::set_label(const QString& label) {
    if (label == text()) return;
    setText(label);
    updateGeometry();
    update();
}

void Button::set_icon_path(std::string_view path) {
    if (path == icon_.path()) return;
    icon_.set_path(path);
    updateGeometry();
    update();
}

void Button::set_loading(bool loading) {
    if (loading == loading_) return;
    loading_ = loading;
    if (loading)
        spin_.start();
    else
        spin_.stop();
    update();
}

QSize Button::sizeHint() const {
    const ButtonMetrics m = button_metrics(size_);
    if (text().isEmpty()) return {m.height, m.height};
    int w = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 2 * m.padding;
    if (!icon_.path().empty()) w += m.icon + m.gap;
    return {w, m.height};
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
    draw_framed(p, rect(), border.empty() ? QPen(Qt::NoPen) : QPen(theme_color(t, border), 1),
                fill.empty() ? QBrush(Qt::NoBrush) : QBrush(theme_color(t, fill)), m.radius);

    const QColor text_color = theme_color(t, fg);
    const QSize content = sizeHint();
    int x = (width() - content.width()) / 2 + (text().isEmpty() ? 0 : m.padding);
    if (!icon_.path().empty()) {
        const int ix = text().isEmpty() ? (width() - m.icon) / 2 : x;
        const int iy = (height() - m.icon) / 2;
        if (loading_)
            draw_loading_arc(p, QRectF(ix, iy, m.icon, m.icon), text_color);
        else
            p.drawPixmap(ix, iy, icon_.get(text_color, m.icon, devicePixelRatioF()));
        x += m.icon + m.gap;
    }
    if (!text().isEmpty()) {
        p.setPen(text_color);
        p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
}

void Button::draw_loading_arc(QPainter& p, const QRectF& where, const QColor& color) const {
    p.save();
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(where.adjusted(1.5, 1.5, -1.5, -1.5), -angle_ * 16, 270 * 16);
    p.restore();
}

// ---- Box and BoxRow

Box::Box(ThemeSource theme, QWidget* parent) : QFrame(parent), theme_(std::move(theme)) {}

void Box::paintEvent(QPaintEvent*) {
    const Theme& t = theme_();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    draw_framed(p, rect(), QPen(theme_color(t, "border"), layout::kCard.border), theme_color(t, "list.background"),
                layout::kCard.radius);
}

BoxRow::BoxRow(ThemeSource theme, bool first, QWidget* parent)
    : QWidget(parent), theme_(std::move(theme)), first_(first) {}

void BoxRow::paintEvent(QPaintEvent*) {
    if (first_) return;
    QPainter p(this);
    p.fillRect(QRect(0, 0, width(), layout::kSwitchRow.separator), theme_color(theme_(), "border"));
}

}  // namespace vesko::ui
