#include "ui/qt/devices_page.h"

#include <cmath>

#include <QHBoxLayout>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/qt/icons.h"
#include "ui/state/form_choices.h"
#include "ui/state/layout_metrics.h"

namespace vesko::ui {

namespace L = layout;

namespace {

constexpr int kIconSize = 14;
constexpr int kControlWidth = 330;
constexpr int kPasswordWidth = 210;
constexpr int kBitrateWidth = 90;
constexpr int kButtonWidth = 112;

}  // namespace

// --- RefreshButton

RefreshButton::RefreshButton(QWidget* parent) : QPushButton(parent) {
    setObjectName("refresh");
    setProperty("role", "small");
    spin_.setInterval(50);
    QObject::connect(&spin_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        draw_icon();
    });
}

void RefreshButton::set_loading(bool loading) {
    if (loading == loading_) return;
    loading_ = loading;
    if (loading)
        spin_.start();
    else
        spin_.stop();
    draw_icon();
}

void RefreshButton::set_icon_color(const QColor& color) {
    if (color == color_ && !icon().isNull()) return;
    color_ = color;
    draw_icon();
}

void RefreshButton::draw_icon() {
    const qreal dpr = devicePixelRatioF();
    if (!loading_) {
        setIcon(QIcon(icon_pixmap("icons/refresh-cw.svg", color_, kIconSize, dpr)));
    } else {
        // While a round runs the icon is a turning arc.
        const int device = static_cast<int>(std::lround(kIconSize * dpr));
        QPixmap pm(device, device);
        pm.setDevicePixelRatio(dpr);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(color_, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(1.5, 1.5, kIconSize - 3, kIconSize - 3), -angle_ * 16, 270 * 16);
        p.end();
        setIcon(QIcon(pm));
    }
    setIconSize(QSize(kIconSize, kIconSize));
}

// --- DevicesPage

DevicesPage::DevicesPage(QWidget* parent) : QWidget(parent) {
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
    refresh = new RefreshButton();
    refresh->setText("刷新");
    lan_layout->addWidget(section_header(kLanTitle, kLanSubtitle, refresh));
    found_card = make_card("found-card", lan);
    searching = make_small_label(kSearchingText, "searching", found_card);
    searching->setWordWrap(true);
    searching->setContentsMargins(L::rem(0.75), L::rem(0.5), L::rem(0.75), L::rem(0.5));
    found_card->layout()->addWidget(searching);
    lan_layout->addWidget(found_card);
    return lan;
}

QWidget* DevicesPage::build_recent_section() {
    recent_section = new QWidget(this);
    QVBoxLayout* recent_layout = column(recent_section, L::rem(0.5));
    recent_section->setObjectName("recent-section");
    recent_layout->addWidget(section_label(kRecentLabel));
    recent_card = make_card("recent-card", recent_section);
    recent_layout->addWidget(recent_card);
    recent_section->hide();
    return recent_section;
}

// The panel is a card of its own with a form and a footer.
QWidget* DevicesPage::build_connect_section() {
    auto* connect_section = new QWidget(this);
    QVBoxLayout* connect_layout = column(connect_section, L::rem(0.5));
    connect_layout->addWidget(section_label(kConnectLabel));
    panel = new QFrame(connect_section);
    panel->setObjectName("connect-panel");
    panel->setProperty("role", "panel");
    QVBoxLayout* panel_layout = column(panel, 0);
    connect_layout->addWidget(panel);
    panel_layout->addWidget(build_connect_form());
    panel_layout->addWidget(build_connect_footer());
    return connect_section;
}

QWidget* DevicesPage::build_connect_form() {
    auto* form = new QWidget(panel);
    form->setObjectName("connect-form");
    QVBoxLayout* form_layout = column(form, L::rem(0.75));
    form_layout->setContentsMargins(L::rem(1), L::rem(1), L::rem(1), L::rem(1));
    add_address_and_password(form, form_layout);
    add_stream_choices(form, form_layout);
    for (size_t i = 0; i < hints.size(); ++i) {
        hints[i] = make_small_label("", QString("hint%1").arg(i), form);
        hints[i]->setProperty("role", "warning");
        hints[i]->setWordWrap(true);
        hints[i]->hide();
        form_layout->addWidget(hints[i]);
    }
    return form;
}

void DevicesPage::add_address_and_password(QWidget* form, QVBoxLayout* form_layout) {
    address = new QLineEdit();
    address->setObjectName("address");
    address->setPlaceholderText("被控端 IP，例如 192.168.1.20");
    address->setFixedWidth(kControlWidth);
    form_layout->addWidget(make_labeled_field("地址", address, form));

    auto* pw_row = new QWidget();
    QHBoxLayout* pw_layout = row(pw_row, L::rem(1));
    password = new QLineEdit(pw_row);
    password->setObjectName("password");
    password->setPlaceholderText("被控端显示的密码");
    password->setEchoMode(QLineEdit::Password);
    password->setFixedWidth(kPasswordWidth);
    remember = new CheckBox("记住密码", "remember", pw_row);
    remember->setFont(text_font(L::kSmallText));
    pw_layout->addWidget(password);
    pw_layout->addWidget(remember);
    form_layout->addWidget(make_labeled_field("密码", pw_row, form));
}

void DevicesPage::add_stream_choices(QWidget* form, QVBoxLayout* form_layout) {
    display = new Select("display");
    display->setFixedWidth(kControlWidth);
    display_field = make_labeled_field("显示器", display, form);
    display_field->setObjectName("display-field");
    display_field->hide();
    form_layout->addWidget(display_field);

    resolution = new Select("resolution");
    resolution->setFixedWidth(kControlWidth);
    for (std::string_view item : kResolutionItems) resolution->addItem(qstr(item));
    form_layout->addWidget(make_labeled_field("分辨率", resolution, form));

    std::vector<std::string_view> fps_labels = {"30", "60", "90", "120", "144"};
    fps = new ChipRow("fps", fps_labels);
    form_layout->addWidget(make_labeled_field("帧率", fps, form));
    std::vector<std::string_view> quality_labels = {"流畅", "高清", "超清", "原画", "自定义"};
    quality = new ChipRow("quality", quality_labels);
    form_layout->addWidget(make_labeled_field("画质", quality, form));

    auto* br_row = new QWidget();
    QHBoxLayout* br_layout = row(br_row, L::rem(0.5));
    bitrate = new QLineEdit(br_row);
    bitrate->setObjectName("bitrate");
    bitrate->setFixedWidth(kBitrateWidth);
    br_layout->addWidget(bitrate);
    br_layout->addWidget(make_small_label("Mbit/s（2–400）", "", br_row));
    bitrate_field = make_labeled_field("码率", br_row, form);
    bitrate_field->setObjectName("bitrate-field");
    bitrate_field->hide();
    form_layout->addWidget(bitrate_field);

    codec = new Select("codec");
    codec->setFixedWidth(kControlWidth);
    form_layout->addWidget(make_labeled_field("编码", codec, form));
}

// The status lines at the left, the connect and disconnect buttons at the right.
QWidget* DevicesPage::build_connect_footer() {
    auto* footer = new QFrame(panel);
    footer->setObjectName("connect-footer");
    QHBoxLayout* footer_layout = row(footer, L::rem(1));
    footer_layout->setContentsMargins(L::rem(1), L::rem(0.75), L::rem(1), L::rem(0.75));
    auto* lines = new QWidget(footer);
    QVBoxLayout* lines_layout = column(lines, L::rem(0.25));
    lines->setMinimumWidth(1);
    first_line = new DotLine("first-line", lines);
    first_line->label()->setFont(text_font(L::kSmallText));
    first_line->label()->setProperty("role", "muted");
    status_text = make_small_label("", "status-text", lines);
    status_text->setWordWrap(true);
    status_text->hide();
    notice = make_small_label("", "notice", lines);
    notice->setWordWrap(true);
    notice->hide();
    lines_layout->addWidget(first_line);
    lines_layout->addWidget(status_text);
    lines_layout->addWidget(notice);
    footer_layout->addWidget(lines, 1);
    connect = new QPushButton("连接", footer);
    connect->setObjectName("connect");
    connect->setFixedWidth(kButtonWidth);
    disconnect = new QPushButton("断开", footer);
    disconnect->setObjectName("disconnect");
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

void DevicesPage::rebuild(QFrame* card, std::vector<DeviceRow*>& rows, const std::vector<DeviceRowModel>& models,
                          bool forget) {
    for (DeviceRow* r : rows) {
        r->hide();
        r->deleteLater();
    }
    rows.clear();
    for (size_t i = 0; i < models.size(); ++i) {
        const DeviceRowModel& m = models[i];
        auto* row = new DeviceRow(qstr(m.id), card);
        auto* dot = new StatusDot(row);
        dot->setObjectName("row-dot");
        row->row_layout()->addWidget(dot, 0, Qt::AlignVCenter);
        const ListRow entry = make_list_row(m.title, m.subtitle, m.tag, m.prominent, row);
        row->row_layout()->addWidget(entry.widget, 1);
        if (forget) {
            auto* x = new QToolButton(row);
            x->setObjectName(QString("forget%1").arg(i));
            x->setToolTip(qstr(kForgetTooltip));
            x->setAutoRaise(true);
            x->setCursor(Qt::PointingHandCursor);
            x->setFixedSize(20, 20);
            QObject::connect(x, &QToolButton::clicked, this, [this, i, &models] {
                if (i < models.size() && on_forget_click) on_forget_click(DeviceRowModel(models[i]));
            });
            row->row_layout()->addWidget(x, 0, Qt::AlignVCenter);
        }
        row->on_click = [this, i, &models] {
            if (i < models.size() && on_row_click) on_row_click(DeviceRowModel(models[i]));
        };
        static_cast<QVBoxLayout*>(card->layout())->addWidget(row);
        rows.push_back(row);
    }
}

void DevicesPage::style_rows(const Theme& theme, std::string_view address_text) {
    const DeviceRow::Colors colors{theme_color(theme, "list.active.background"),
                                   theme_color(theme, "list.hover.background")};
    const QColor online_dot = theme_color(theme, "success.background");
    const QColor offline_dot = theme_color(theme, "muted.foreground", kRecentDotAlpha);
    auto style = [&](std::vector<DeviceRow*>& rows, const std::vector<DeviceRowModel>& models) {
        for (size_t i = 0; i < rows.size() && i < models.size(); ++i) {
            rows[i]->set_state(row_selected(models[i], address_text), colors);
            if (auto* d = rows[i]->findChild<StatusDot*>("row-dot"))
                d->set_color(models[i].prominent ? online_dot : offline_dot);
            if (auto* x = rows[i]->findChild<QToolButton*>()) {
                // Drawn again only when its colour or pixel ratio changed: a render runs at every keystroke.
                const QColor color = theme_color(theme, "muted.foreground");
                const QString key = color.name(QColor::HexArgb) + QString::number(x->devicePixelRatioF());
                if (x->property("icon-key").toString() != key || x->icon().isNull()) {
                    x->setIcon(QIcon(icon_pixmap("icons/x.svg", color, 12, x->devicePixelRatioF())));
                    x->setIconSize(QSize(12, 12));
                    x->setProperty("icon-key", key);
                }
            }
        }
    };
    style(found, found_models);
    style(recent, recent_models);
}

}  // namespace vesko::ui
