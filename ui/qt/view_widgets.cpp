#include "ui/qt/view_widgets.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include "ui/qt/icons.h"
#include "ui/state/layout_metrics.h"

namespace vesko::ui {

namespace L = layout;

void set_text(QLabel* label, std::string_view text) {
    const QString q = qstr(text);
    if (label->text() != q) label->setText(q);
}

// --- DotLine

DotLine::DotLine(const QString& object_name, QWidget* parent) : QWidget(parent) {
    setObjectName(object_name);
    QHBoxLayout* line = row(this, L::kStatusLineGap);
    dot_ = new StatusDot(this);
    label_ = new QLabel(this);
    label_->setObjectName(object_name + "-text");
    line->addWidget(dot_, 0, Qt::AlignVCenter);
    line->addWidget(label_, 0, Qt::AlignVCenter);
}

void DotLine::set(std::string_view text, const QColor& dot) {
    set_text(label_, text);
    dot_->set_color(dot);
}

// --- NavButton

NavButton::NavButton(const QString& object_name, std::string_view icon, std::string_view label, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
    setObjectName(object_name);
    setText(qstr(label));
    setFixedHeight(L::kNavHeight);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
}

void NavButton::set_state(bool selected, const Colors& colors) {
    selected_ = selected;
    colors_ = colors;
    update();
}

QSize NavButton::sizeHint() const { return {L::kSidebarWidth - 2 * L::kSidebarPadding, L::kNavHeight}; }

void NavButton::enterEvent(QEnterEvent*) {
    hover_ = true;
    update();
}

void NavButton::leaveEvent(QEvent*) {
    hover_ = false;
    update();
}

void NavButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor text = colors_.text;
    if (selected_) {
        p.setPen(Qt::NoPen);
        p.setBrush(colors_.background_selected);
        p.drawRoundedRect(QRectF(rect()), L::kNavRadius, L::kNavRadius);
        text = colors_.text_selected;
    } else if (hover_) {
        p.setPen(Qt::NoPen);
        p.setBrush(colors_.background_hover);
        p.drawRoundedRect(QRectF(rect()), L::kNavRadius, L::kNavRadius);
        text = colors_.text_hover;
    }
    constexpr int kIcon = 16;
    const int x = L::kNavPadding;
    const QPixmap icon = icon_pixmap(icon_, text, kIcon, devicePixelRatioF());
    p.drawPixmap(x, (height() - kIcon) / 2, icon);
    p.setPen(text);
    p.setFont(font());
    p.drawText(QRect(x + kIcon + L::kNavGap, 0, width() - x - kIcon - L::kNavGap, height()),
               Qt::AlignVCenter | Qt::AlignLeft, this->text());
}

// --- ChipRow

namespace {
constexpr double kInactiveOpacity = 0.55;  // a chip row during a session
}  // namespace

class ChipRow::Chip : public QAbstractButton {
public:
    Chip(ChipRow* row, size_t index, const QString& id, const QString& label)
        : QAbstractButton(row), row_(row), index_(index) {
        setObjectName(id);
        setText(label);
        setFixedHeight(24);
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_Hover);
        QFont f = text_font(L::kSmallText);
        setFont(f);
    }
    QSize sizeHint() const override {
        const int w = fontMetrics().horizontalAdvance(text()) + 2 * L::rem(0.625);
        return {w, 24};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(row_->active_ ? 1.0 : kInactiveOpacity);
        const bool selected = row_->selected_ == index_;
        QColor text = row_->colors_.text;
        if (selected) {
            p.setPen(Qt::NoPen);
            p.setBrush(row_->colors_.chip_selected);
            p.drawRoundedRect(QRectF(rect()), 4, 4);
            text = row_->colors_.text_selected;
        } else if (row_->active_ && underMouse()) {
            text = row_->colors_.text_hover;
        }
        p.setPen(text);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, this->text());
    }
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    ChipRow* row_;
    size_t index_;
};

ChipRow::ChipRow(const QString& id_prefix, const std::vector<std::string_view>& labels, QWidget* parent)
    : QFrame(parent) {
    setObjectName(id_prefix + "-chips");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    for (size_t i = 0; i < labels.size(); ++i) {
        auto* chip = new Chip(this, i, id_prefix + QString::number(i), qstr(labels[i]));
        QObject::connect(chip, &QAbstractButton::clicked, this, [this, i] {
            if (active_ && selected_ != i && on_click) on_click(i);
        });
        chips_.push_back(chip);
        row->addWidget(chip);
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QAbstractButton* ChipRow::chip(size_t i) const { return chips_[i]; }

void ChipRow::set_state(std::optional<size_t> selected, bool active, const Colors& colors) {
    selected_ = selected;
    active_ = active;
    colors_ = colors;
    for (size_t i = 0; i < chips_.size(); ++i) {
        const bool clickable = active && selected != i;
        chips_[i]->setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
    update();
    for (Chip* c : chips_) c->update();
}

void ChipRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A session dims the whole row; the chips are dimmed alike when they paint on top.
    p.setOpacity(active_ ? 1.0 : kInactiveOpacity);
    p.setPen(QPen(colors_.row_border, 1));
    p.setBrush(colors_.row_background);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

// --- DeviceRow

DeviceRow::DeviceRow(const QString& object_name, QWidget* parent) : QWidget(parent) {
    setObjectName(object_name);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(L::rem(0.75), L::rem(0.5), L::rem(0.75), L::rem(0.5));
    layout_->setSpacing(L::rem(0.75));
}

void DeviceRow::set_state(bool selected, const Colors& colors) {
    selected_ = selected;
    colors_ = colors;
    update();
}

void DeviceRow::enterEvent(QEnterEvent*) {
    hover_ = true;
    update();
}

void DeviceRow::leaveEvent(QEvent*) {
    hover_ = false;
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
    if (!selected_ && !hover_) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(selected_ ? colors_.selected_background : colors_.hover_background);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
}

// --- Select

Select::Select(const QString& object_name, QWidget* parent) : QComboBox(parent) { setObjectName(object_name); }

void Select::set_chevron_color(const QColor& color) {
    if (color == chevron_) return;
    chevron_ = color;
    update();
}

void Select::paintEvent(QPaintEvent* e) {
    QComboBox::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(isEnabled() ? chevron_ : QColor(chevron_.red(), chevron_.green(), chevron_.blue(), 110), 1.4,
                  Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c(width() - 14.0, height() / 2.0);
    const QPointF pts[] = {c + QPointF(-4, -2), c + QPointF(0, 2), c + QPointF(4, -2)};
    p.drawPolyline(pts, 3);
}

// --- CheckBox

CheckBox::CheckBox(const QString& text, const QString& object_name, QWidget* parent) : QCheckBox(text, parent) {
    setObjectName(object_name);
}

void CheckBox::set_tick_color(const QColor& color) {
    if (color == tick_) return;
    tick_ = color;
    update();
}

void CheckBox::paintEvent(QPaintEvent* e) {
    QCheckBox::paintEvent(e);
    if (!isChecked()) return;
    QStyleOptionButton opt;
    initStyleOption(&opt);
    const QRectF box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(tick_, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c = box.center();
    const QPointF pts[] = {c + QPointF(-3.5, 0), c + QPointF(-1, 2.5), c + QPointF(3.5, -2.5)};
    p.drawPolyline(pts, 3);
}

// --- builders

QFrame* make_card(const QString& object_name, QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName(object_name);
    card->setProperty("role", "card");
    auto* column = new QVBoxLayout(card);
    // The 1 px border sits inside the frame's contents margins the style sheet adds.
    column->setContentsMargins(L::kCard.padding.left, L::kCard.padding.top, L::kCard.padding.right,
                               L::kCard.padding.bottom);
    column->setSpacing(L::kCard.gap);
    return card;
}

QLabel* make_small_label(std::string_view text, const QString& object_name, QWidget* parent) {
    QLabel* label = make_label(qstr(text), L::kSmallText, Tone::Muted, 400, parent);
    if (!object_name.isEmpty()) label->setObjectName(object_name);
    return label;
}

QWidget* make_labeled_field(std::string_view text, QWidget* control, QWidget* parent, QLabel** label_out) {
    auto* field = new QWidget(parent);
    QHBoxLayout* line = row(field, L::kLabeledField.gap);
    QLabel* label = make_small_label(text, "", field);
    label->setFixedWidth(L::kLabeledField.label_width);
    line->addWidget(label, 0, Qt::AlignVCenter);
    control->setParent(field);
    line->addWidget(control, 0, Qt::AlignVCenter | Qt::AlignLeft);
    line->addStretch(1);
    if (label_out) *label_out = label;
    return field;
}

ListRow make_list_row(std::string_view title, std::string_view subtitle, std::string_view tag, bool prominent,
                      QWidget* parent) {
    ListRow r;
    r.widget = new QWidget(parent);
    r.widget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    r.widget->setMinimumWidth(1);
    QVBoxLayout* lines = column(r.widget, L::kListRow.gap);
    auto* first = new QHBoxLayout();
    first->setSpacing(L::kListRow.title_gap);
    r.title = new QLabel(qstr(title), r.widget);
    r.title->setObjectName("row-title");
    r.title->setProperty("role", prominent ? "title" : "muted");
    r.title->setFont(text_font(L::kRemPx, L::kListRow.title_weight));
    r.title->setMinimumWidth(1);
    r.title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    first->addWidget(r.title, 0);
    if (!tag.empty()) {
        r.tag = new QLabel(qstr(tag), r.widget);
        r.tag->setObjectName("row-tag");
        r.tag->setProperty("role", "tag");
        r.tag->setFont(text_font(L::kTag.text));
        first->addWidget(r.tag, 0);
    }
    first->addStretch(1);
    lines->addLayout(first);
    r.subtitle = make_small_label(subtitle, "row-subtitle", r.widget);
    r.subtitle->setMinimumWidth(1);
    r.subtitle->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    lines->addWidget(r.subtitle);
    return r;
}

}  // namespace vesko::ui
