#include "ui/qt/devices_page.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/state/form_choices.h"
#include "ui/state/layout_metrics.h"

namespace vesko::ui {

namespace L = layout;

namespace {

constexpr int kControlWidth = 330;
constexpr int kPasswordWidth = 210;
constexpr int kBitrateWidth = 90;
constexpr int kButtonWidth = 112;

}  // namespace

// --- DevicesPage

DevicesPage::DevicesPage(ThemeSource theme, QWidget* parent) : QWidget(parent), theme_(std::move(theme)) {
    setObjectName("page-devices");
    QVBoxLayout* page = column(this, L::rem(1.25));
    page->addWidget(build_lan_section());
    page->addWidget(build_recent_section());
    page->addWidget(build_connect_section());
    page->addStretch(1);
}

QWidget* DevicesPage::build_lan_section() {
    auto* lan = new QWidget(this);
    QVBoxLayout* lan_layout = column(lan, L::rem(0.75));
    refresh = new Button(theme_, ButtonVariant::Secondary, ButtonSize::Small);
    refresh->setObjectName("refresh");
    refresh->set_icon_path("icons/refresh-cw.svg");
    refresh->set_label("刷新");
    lan_layout->addWidget(section_header(kLanTitle, kLanSubtitle, refresh));
    found_card = make_card(theme_, "found-card");
    searching = make_label(qstr(kSearchingText), L::kSmallText, Tone::Muted, 400, found_card);
    searching->setObjectName("searching");
    searching->setWordWrap(true);
    searching->setContentsMargins(L::rem(0.75), L::rem(0.5), L::rem(0.75), L::rem(0.5));
    found_card->layout()->addWidget(searching);
    lan_layout->addWidget(found_card);
    return lan;
}

QWidget* DevicesPage::build_recent_section() {
    recent_card = make_card(theme_, "recent-card");
    recent_section = section(section_label(kRecentLabel), recent_card, this);
    recent_section->setObjectName("recent-section");
    recent_section->hide();
    return recent_section;
}

// The panel is a card of its own with a form and a footer.
QWidget* DevicesPage::build_connect_section() {
    panel = make_box(theme_);
    panel->setObjectName("connect-panel");
    add_box_row(panel, build_connect_form());
    add_box_row(panel, build_connect_footer());
    return section(section_label(kConnectLabel), panel, this);
}

QWidget* DevicesPage::build_connect_form() {
    auto* form = new QWidget();
    form->setObjectName("connect-form");
    QVBoxLayout* form_layout = column(form, L::rem(0.75));
    form_layout->setContentsMargins(L::rem(1), L::rem(1), L::rem(1), L::rem(1));
    add_address_and_password(form_layout);
    add_stream_choices(form_layout);
    for (size_t i = 0; i < hints.size(); ++i) {
        hints[i] = make_label(QString(), L::kSmallText, Tone::Warning, 400, form);
        hints[i]->setObjectName(QString("hint%1").arg(i));
        hints[i]->setWordWrap(true);
        hints[i]->hide();
        form_layout->addWidget(hints[i]);
    }
    return form;
}

void DevicesPage::add_address_and_password(QVBoxLayout* form_layout) {
    address = new QLineEdit();
    address->setObjectName("address");
    address->setPlaceholderText("被控端 IP，例如 192.168.1.20");
    address->setFixedWidth(kControlWidth);
    form_layout->addWidget(labeled_field("地址", address));

    auto* pw_row = new QWidget();
    QHBoxLayout* pw_layout = row(pw_row, L::rem(1));
    password = new QLineEdit(pw_row);
    password->setObjectName("password");
    password->setPlaceholderText("被控端显示的密码");
    password->setEchoMode(QLineEdit::Password);
    password->setFixedWidth(kPasswordWidth);
    remember = new CheckBox(theme_, "记住密码", "remember", pw_row);
    remember->setFont(text_font(L::kSmallText));
    pw_layout->addWidget(password);
    pw_layout->addWidget(remember);
    form_layout->addWidget(labeled_field("密码", pw_row));
}

void DevicesPage::add_stream_choices(QVBoxLayout* form_layout) {
    display = new Select(theme_, "display");
    display->setFixedWidth(kControlWidth);
    display_field = labeled_field("显示器", display);
    display_field->setObjectName("display-field");
    display_field->hide();
    form_layout->addWidget(display_field);

    resolution = new Select(theme_, "resolution");
    resolution->setFixedWidth(kControlWidth);
    for (std::string_view item : kResolutionItems) resolution->addItem(qstr(item));
    form_layout->addWidget(labeled_field("分辨率", resolution));

    std::vector<std::string_view> fps_labels = {"30", "60", "90", "120", "144"};
    fps = new SegmentedControl(theme_, fps_labels, "fps", SegmentLook::Flat);
    fps->setObjectName("fps-chips");
    form_layout->addWidget(labeled_field("帧率", fps));
    std::vector<std::string_view> quality_labels = {"流畅", "高清", "超清", "原画", "自定义"};
    quality = new SegmentedControl(theme_, quality_labels, "quality", SegmentLook::Flat);
    quality->setObjectName("quality-chips");
    form_layout->addWidget(labeled_field("画质", quality));

    auto* br_row = new QWidget();
    QHBoxLayout* br_layout = row(br_row, L::rem(0.5));
    bitrate = new QLineEdit(br_row);
    bitrate->setObjectName("bitrate");
    bitrate->setFixedWidth(kBitrateWidth);
    br_layout->addWidget(bitrate);
    br_layout->addWidget(make_label("Mbit/s（2–400）", L::kSmallText, Tone::Muted, 400, br_row));
    bitrate_field = labeled_field("码率", br_row);
    bitrate_field->setObjectName("bitrate-field");
    bitrate_field->hide();
    form_layout->addWidget(bitrate_field);

    codec = new Select(theme_, "codec");
    codec->setFixedWidth(kControlWidth);
    form_layout->addWidget(labeled_field("编码", codec));
}

// The status lines at the left, the connect and disconnect buttons at the right, below the
// form's separator.
QWidget* DevicesPage::build_connect_footer() {
    auto* footer = new BoxRow(theme_, false);
    footer->setObjectName("connect-footer");
    QHBoxLayout* footer_layout = row(footer, L::rem(1));
    footer_layout->setContentsMargins(L::rem(1), L::rem(0.75) + L::kSwitchRow.separator, L::rem(1), L::rem(0.75));
    auto* lines = new QWidget(footer);
    QVBoxLayout* lines_layout = column(lines, L::rem(0.25));
    lines->setMinimumWidth(1);
    first_line = status_line(theme_, L::kSmallText, "first-line");
    status_text = make_label(QString(), L::kSmallText, Tone::Muted, 400, lines);
    status_text->setObjectName("status-text");
    status_text->setWordWrap(true);
    status_text->hide();
    notice = make_label(QString(), L::kSmallText, Tone::Muted, 400, lines);
    notice->setObjectName("notice");
    notice->setWordWrap(true);
    notice->hide();
    lines_layout->addWidget(first_line.widget);
    lines_layout->addWidget(status_text);
    lines_layout->addWidget(notice);
    footer_layout->addWidget(lines, 1);
    connect = new Button(theme_, ButtonVariant::Primary, ButtonSize::Medium, footer);
    connect->setObjectName("connect");
    connect->set_label("连接");
    connect->setFixedWidth(kButtonWidth);
    disconnect = new Button(theme_, ButtonVariant::Danger, ButtonSize::Medium, footer);
    disconnect->setObjectName("disconnect");
    disconnect->set_label("断开");
    disconnect->setFixedWidth(kButtonWidth);
    disconnect->hide();
    footer_layout->addWidget(connect, 0, Qt::AlignVCenter);
    footer_layout->addWidget(disconnect, 0, Qt::AlignVCenter);
    return footer;
}

bool DevicesPage::set_found_rows(const std::vector<DeviceRowModel>& rows) {
    if (rows == found_models && found.size() == rows.size()) return false;
    found_models = rows;
    rebuild(found_card, found, found_models, false);
    searching->setVisible(rows.empty());
    return true;
}

bool DevicesPage::set_recent_rows(const std::vector<DeviceRowModel>& rows) {
    if (rows == recent_models && recent.size() == rows.size()) return false;
    recent_models = rows;
    rebuild(recent_card, recent, recent_models, true);
    recent_section->setVisible(!rows.empty());
    return true;
}

void DevicesPage::rebuild(Box* card, std::vector<DeviceRow*>& rows, const std::vector<DeviceRowModel>& models,
                          bool forget) {
    for (DeviceRow* r : rows) {
        r->hide();
        r->deleteLater();
    }
    rows.clear();
    for (size_t i = 0; i < models.size(); ++i) {
        const DeviceRowModel& m = models[i];
        auto* row = new DeviceRow(theme_, qstr(m.id), card);
        auto* dot = new StatusDot(theme_, row);
        dot->setObjectName("row-dot");
        if (m.prominent)
            dot->set_color("success.background");
        else
            dot->set_color("muted.foreground", kRecentDotAlpha);
        row->row_layout()->addWidget(dot, 0, Qt::AlignVCenter);
        const ListRow entry = list_row(theme_, m.title, m.subtitle, m.tag, m.prominent);
        row->row_layout()->addWidget(entry.widget, 1);
        if (forget) row->row_layout()->addWidget(forget_button(i, models, row), 0, Qt::AlignVCenter);
        row->on_click = [this, i, &models] {
            if (i < models.size() && on_row_click) on_row_click(DeviceRowModel(models[i]));
        };
        card->layout()->addWidget(row);
        rows.push_back(row);
    }
}

Button* DevicesPage::forget_button(size_t index, const std::vector<DeviceRowModel>& models, QWidget* parent) {
    auto* x = new Button(theme_, ButtonVariant::Ghost, ButtonSize::XSmall, parent);
    x->setObjectName(QString("forget%1").arg(index));
    x->set_icon_path("icons/x.svg");
    x->setToolTip(qstr(kForgetTooltip));
    QObject::connect(x, &QAbstractButton::clicked, this, [this, index, &models] {
        if (index < models.size() && on_forget_click) on_forget_click(DeviceRowModel(models[index]));
    });
    return x;
}

void DevicesPage::select_rows(std::string_view address_text) {
    auto select = [&](std::vector<DeviceRow*>& rows, const std::vector<DeviceRowModel>& models) {
        for (size_t i = 0; i < rows.size() && i < models.size(); ++i)
            rows[i]->set_selected(row_selected(models[i], address_text));
    };
    select(found, found_models);
    select(recent, recent_models);
}

}  // namespace vesko::ui
