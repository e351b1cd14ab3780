#include "ui/qt/widgets/builders.h"

#include <QEvent>
#include <QStyle>

#include "ui/state/layout_metrics.h"

namespace vesko::ui {

namespace {

const char* tone_name(Tone tone) {
    switch (tone) {
        case Tone::Default: return "default";
        case Tone::Muted: return "muted";
        case Tone::Danger: return "danger";
        case Tone::Success: return "success";
        case Tone::Warning: return "warning";
        case Tone::Faint: return "faint";
    }
    return "default";
}

QMargins margins(const layout::Edges& e) { return {e.left, e.top, e.right, e.bottom}; }

// A box row's padding: below another row it grows by the separator line that row draws.
QMargins row_padding(const layout::Edges& padding, int separator, bool first) {
    QMargins pad = margins(padding);
    if (!first) pad.setTop(pad.top() + separator);
    return pad;
}

template <class BoxLayout>
BoxLayout* marginless(QWidget* owner, int gap) {
    auto* l = new BoxLayout(owner);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(gap);
    return l;
}

}  // namespace

void set_text(QLabel* label, std::string_view text) {
    const QString q = qstr(text);
    if (label->text() != q) label->setText(q);
}

QLabel* make_label(const QString& text, double px, Tone tone, int weight, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(text_font(px, weight));
    label->setProperty("tone", tone_name(tone));
    label->setTextFormat(Qt::PlainText);
    return label;
}

void set_tone(QLabel* label, Tone tone) {
    const char* name = tone_name(tone);
    if (label->property("tone").toString() == name) return;
    label->setProperty("tone", name);
    label->style()->unpolish(label);
    label->style()->polish(label);
}

QString page_style_sheet(const Theme& t) {
    QString s;
    s += "QWidget { background: transparent; color: " + css_rgba(theme_color(t, "foreground")) + "; }\n";
    s += "QLabel[tone=\"muted\"] { color: " + css_rgba(theme_color(t, "muted.foreground")) + "; }\n";
    s += "QLabel[tone=\"faint\"] { color: " + css_rgba(theme_color(t, "muted.foreground", 0.75)) + "; }\n";
    s += "QLabel[tone=\"danger\"] { color: " + css_rgba(theme_color(t, "danger.background")) + "; }\n";
    s += "QLabel[tone=\"success\"] { color: " + css_rgba(theme_color(t, "success.background")) + "; }\n";
    s += "QLabel[tone=\"warning\"] { color: " + css_rgba(theme_color(t, "warning.background")) + "; }\n";
    s += "QToolTip { background-color: " + css_rgba(theme_color(t, "popover.background")) +
         "; color: " + css_rgba(theme_color(t, "popover.foreground")) + "; border: 1px solid " +
         css_rgba(theme_color(t, "border")) + "; }\n";
    return s;
}

void apply_style_sheet(QWidget* widget, const QString& sheet) {
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

ThemedPage::ThemedPage(ThemeSource theme, QWidget* parent) : QWidget(parent), theme_(std::move(theme)) {}

void ThemedPage::restyle() { apply_style_sheet(this, page_style_sheet(theme_())); }

void ThemedPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Setting the sheet sends the page a StyleChange of its own, which finds it unchanged.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::ApplicationPaletteChange) restyle();
}

QVBoxLayout* column(QWidget* owner, int gap) { return marginless<QVBoxLayout>(owner, gap); }

QHBoxLayout* row(QWidget* owner, int gap) { return marginless<QHBoxLayout>(owner, gap); }

QWidget* section_header(std::string_view title, std::string_view subtitle, QWidget* trailing) {
    auto* header = new QWidget();
    header->setObjectName("section-header");
    auto* line = row(header, 0);
    auto* left = new QWidget(header);
    auto* texts = column(left, layout::kSectionHeader.text_gap);
    texts->addWidget(
        make_label(qstr(title), layout::kSectionHeader.title_text, Tone::Default, layout::kSectionHeader.title_weight));
    auto* sub = make_label(qstr(subtitle), layout::kSectionHeader.subtitle_text, Tone::Muted);
    sub->setWordWrap(true);
    texts->addWidget(sub);
    line->addWidget(left, 1, Qt::AlignBottom);
    if (trailing) line->addWidget(trailing, 0, Qt::AlignBottom);
    return header;
}

QLabel* section_label(std::string_view text) {
    QLabel* label = make_label(qstr(text), layout::kSmallText, Tone::Muted, 500);
    label->setContentsMargins(layout::rem(0.25), 0, layout::rem(0.25), 0);
    return label;
}

QWidget* section(QWidget* header, QWidget* box, QWidget* parent) {
    auto* block = new QWidget(parent);
    auto* col = column(block, layout::rem(0.5));
    col->addWidget(header);
    col->addWidget(box);
    return block;
}

SwitchRow switch_row(const ThemeSource& theme, std::string_view title, std::string_view description, QWidget* control,
                     bool first) {
    const auto& m = layout::kSwitchRow;
    SwitchRow out;
    out.row = new BoxRow(theme, first);
    auto* line = row(out.row, m.gap);
    line->setContentsMargins(row_padding(m.padding, m.separator, first));
    auto* left = new QWidget(out.row);
    left->setMinimumWidth(0);
    auto* texts = column(left, m.text_gap);
    out.title = make_label(qstr(title), layout::kRemPx);
    out.title->setWordWrap(true);
    texts->addWidget(out.title);
    if (!description.empty()) {
        out.description = make_label(qstr(description), m.description_text, Tone::Muted);
        out.description->setWordWrap(true);
        texts->addWidget(out.description);
    }
    left->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(left, 1);
    auto* wrapper = new QWidget(out.row);
    wrapper->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* holder = row(wrapper, 0);
    holder->addWidget(control);
    line->addWidget(wrapper, 0, Qt::AlignVCenter);
    return out;
}

BoxRow* info_row(const ThemeSource& theme, std::string_view label, QWidget* value, bool first) {
    const auto& m = layout::kInfoRow;
    auto* r = new BoxRow(theme, first);
    auto* line = row(r, m.gap);
    line->setContentsMargins(row_padding(m.padding, m.separator, first));
    QLabel* name = make_label(qstr(label), m.label_text, Tone::Muted);
    name->setFixedWidth(m.label_width);
    line->addWidget(name, 0, Qt::AlignVCenter);
    line->addWidget(value, 1, Qt::AlignVCenter);
    return r;
}

QWidget* labeled_field(std::string_view text, QWidget* control, QLabel** label_out) {
    const auto& m = layout::kLabeledField;
    auto* field = new QWidget();
    QHBoxLayout* line = row(field, m.gap);
    QLabel* label = make_label(qstr(text), layout::kSmallText, Tone::Muted, 400, field);
    label->setFixedWidth(m.label_width);
    line->addWidget(label, 0, Qt::AlignVCenter);
    control->setParent(field);
    line->addWidget(control, 0, Qt::AlignVCenter | Qt::AlignLeft);
    line->addStretch(1);
    if (label_out) *label_out = label;
    return field;
}

StatusLine status_line(const ThemeSource& theme, double text_px, const QString& object_name, Tone tone) {
    StatusLine out;
    out.widget = new QWidget();
    auto* line = row(out.widget, layout::kStatusLineGap);
    out.dot = new StatusDot(theme, out.widget);
    out.text = make_label(QString(), text_px, tone);
    if (!object_name.isEmpty()) {
        out.widget->setObjectName(object_name);
        out.text->setObjectName(object_name + "-text");
    }
    line->addWidget(out.dot, 0, Qt::AlignVCenter);
    line->addWidget(out.text, 1, Qt::AlignVCenter);
    return out;
}

ListRow list_row(const ThemeSource& theme, std::string_view title, std::string_view subtitle, std::string_view tag,
                 bool prominent) {
    const auto& m = layout::kListRow;
    ListRow r;
    r.widget = new QWidget();
    r.widget->setMinimumWidth(1);
    QVBoxLayout* lines = column(r.widget, m.gap);
    auto* first = new QHBoxLayout();
    first->setSpacing(m.title_gap);
    r.title =
        make_label(qstr(title), layout::kRemPx, prominent ? Tone::Default : Tone::Muted, m.title_weight, r.widget);
    r.title->setObjectName("row-title");
    r.title->setMinimumWidth(1);
    first->addWidget(r.title, 0);
    if (!tag.empty()) {
        r.tag = new Tag(theme, qstr(tag), r.widget);
        r.tag->setObjectName("row-tag");
        first->addWidget(r.tag, 0, Qt::AlignVCenter);
    }
    first->addStretch(1);
    lines->addLayout(first);
    r.subtitle = make_label(qstr(subtitle), layout::kSmallText, Tone::Muted, 400, r.widget);
    r.subtitle->setObjectName("row-subtitle");
    r.subtitle->setMinimumWidth(1);
    lines->addWidget(r.subtitle);
    return r;
}

Box* make_box(const ThemeSource& theme) {
    auto* box = new Box(theme);
    auto* l = new QVBoxLayout(box);
    l->setContentsMargins(layout::kCard.border, layout::kCard.border, layout::kCard.border, layout::kCard.border);
    l->setSpacing(0);
    return box;
}

void add_box_row(Box* box, QWidget* r) { box->layout()->addWidget(r); }

Box* make_card(const ThemeSource& theme, const QString& object_name) {
    const auto& m = layout::kCard;
    auto* card = new Box(theme);
    card->setObjectName(object_name);
    auto* l = new QVBoxLayout(card);
    // The padding lies inside the 1 px border.
    l->setContentsMargins(m.border + m.padding.left, m.border + m.padding.top, m.border + m.padding.right,
                          m.border + m.padding.bottom);
    l->setSpacing(m.gap);
    return card;
}

}  // namespace vesko::ui
