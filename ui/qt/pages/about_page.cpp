#include "ui/qt/pages/about_page.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>

#include "core/base/data_dir.h"
#include "ui/state/about_model.h"
#include "ui/state/layout_metrics.h"

namespace vesko::ui {

namespace {

// One line, cut in the middle with an ellipsis when wider than its room, so a long path
// keeps the copy button at the row's right end; the whole path is its tooltip.
class PathLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(palette().color(foregroundRole()));
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, width());
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
    }
};

}  // namespace

AboutPage::AboutPage(AppHandle app, ThemeSource theme, QWidget* parent)
    : ThemedPage(std::move(theme), parent), app_(std::move(app)) {
    setObjectName("about-page");
    auto* page = column(this, layout::rem(1.25));
    page->addWidget(section_header(kAboutTitle, kAboutSubtitle));

    Box* product = make_box(theme_);
    auto* product_inner = new QWidget();
    auto* product_col = column(product_inner, layout::rem(0.125));
    product_col->setContentsMargins(layout::rem(1.0), layout::rem(0.75), layout::rem(1.0), layout::rem(0.75));
    QLabel* name = make_label(qstr(kProductLine), layout::kRemPx, Tone::Default, 600);
    name->setObjectName("product");
    product_col->addWidget(name);
    QLabel* protocol = make_label(QString::fromStdString(protocol_line()), layout::kSmallText, Tone::Muted);
    protocol->setObjectName("protocol");
    product_col->addWidget(protocol);
    add_box_row(product, product_inner);
    page->addWidget(product);

    Box* keys = make_box(theme_);
    keys->setObjectName("shortcuts");
    for (size_t i = 0; i < kShortcuts.size(); ++i) {
        auto* r = new BoxRow(theme_, i == 0);
        r->setObjectName(QString("shortcut%1").arg(i));
        auto* line = row(r, layout::rem(0.5));
        line->setContentsMargins(layout::rem(1.0), layout::rem(0.5) + (i == 0 ? 0 : 1), layout::rem(1.0),
                                 layout::rem(0.5));
        line->addWidget(make_label(qstr(kShortcuts[i].description), layout::kSmallText), 1, Qt::AlignVCenter);
        auto* caps = new QWidget(r);
        auto* caps_row = row(caps, layout::rem(0.25));
        for (std::string_view key : shortcut_keycaps(kShortcuts[i])) caps_row->addWidget(new KeyCap(theme_, qstr(key)));
        line->addWidget(caps, 0, Qt::AlignVCenter);
        add_box_row(keys, r);
    }
    page->addWidget(section(section_label(kShortcutsLabel), keys));

    Box* folder = make_box(theme_);
    auto* folder_row = new BoxRow(theme_, true);
    auto* line = row(folder_row, layout::rem(0.5));
    line->setContentsMargins(layout::rem(1.0), layout::rem(0.5), layout::rem(1.0), layout::rem(0.5));
    path_ = new PathLabel();
    path_->setObjectName("data-dir");
    path_->setFont(text_font(layout::kSmallText));
    path_->setTextFormat(Qt::PlainText);
    path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->addWidget(path_, 1, Qt::AlignVCenter);
    auto* copy = new Button(theme_, ButtonVariant::Ghost, ButtonSize::XSmall);
    copy->setObjectName("copy-dir");
    copy->set_icon_path("icons/copy.svg");
    copy->setToolTip(qstr(kCopyPathTooltip));
    QObject::connect(copy, &QAbstractButton::clicked, this, [this] { on_copy_dir_click(); });
    line->addWidget(copy, 0, Qt::AlignVCenter);
    add_box_row(folder, folder_row);
    page->addWidget(section(section_label(kDataLabel), folder));
    page->addStretch(1);
    render();
}

void AboutPage::render() {
    restyle();
    path_text_ = data_dir_text(data_dir());
    const QString text = QString::fromStdString(path_text_);
    if (path_->text() != text) {
        path_->setText(text);
        path_->setToolTip(text);
    }
}

void AboutPage::on_copy_dir_click() {
    render();
    QGuiApplication::clipboard()->setText(QString::fromStdString(path_text_));
}

}  // namespace vesko::ui
