#include "ui/qt/pages/host_page.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QLayoutItem>

#include <fmt/format.h>

#include "ui/state/layout_metrics.h"

namespace vesko::ui {

namespace {

constexpr std::string_view kHostTitle = "本机";
constexpr std::string_view kHostSubtitle = "让其他设备控制这台电脑";
constexpr std::string_view kSwitchTitle = "允许其他设备控制这台电脑";
constexpr std::string_view kSwitchDescription = "对方在 vesko 的设备列表里会看到这台电脑，输入下面的密码即可连接。";
constexpr std::string_view kPermissionNote =
    "权限给的是启动 vesko 的程序：从终端启动时是「终端」。改了屏幕录制权限要重新打开 vesko 才生效。";
constexpr int kPasswordMinWidth = 90;
constexpr double kDimmedDot = 0.6;

void clear_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

}  // namespace

HostPage::HostPage(AppHandle app, ThemeSource theme, QWidget* parent)
    : ThemedPage(std::move(theme), parent), app_(std::move(app)) {
    setObjectName("host-page");
    has_backend_ = app_->read().host_backend != nullptr;
    auto* page = column(this, has_backend_ ? layout::rem(1.25) : layout::rem(0.75));
    page->addWidget(section_header(kHostTitle, kHostSubtitle));
    if (!has_backend_) {
        QLabel* text = make_label(qstr(kNoHostBackendText), layout::kRemPx, Tone::Muted);
        text->setObjectName("host-unavailable");
        text->setWordWrap(true);
        page->addWidget(text);
    } else {
        build_hosting(page);
        build_connection(page);
        build_permissions(page);
        QLabel* firewall = make_label(qstr(kFirewallNote), layout::kSmallText, Tone::Muted);
        firewall->setObjectName("firewall-note");
        firewall->setWordWrap(true);
        page->addWidget(firewall);
    }
    page->addStretch(1);
    render();
}

void HostPage::build_hosting(QVBoxLayout* page) {
    Box* card = make_box(theme_);
    card->setObjectName("hosting-card");
    enabled_ = new ToggleSwitch(theme_);
    enabled_->setObjectName("host-enabled");
    QObject::connect(enabled_, &QAbstractButton::clicked, this, [this](bool on) { on_host_enabled_click(on); });
    add_box_row(card, switch_row(theme_, kSwitchTitle, kSwitchDescription, enabled_, true).row);

    // The status area under the switch: a 1 px top border, 1 rem by 0.75 rem padding.
    auto* area = new BoxRow(theme_, false);
    area->setObjectName("host-status");
    auto* lines = column(area, layout::rem(0.25));
    lines->setContentsMargins(layout::rem(1.0), layout::rem(0.75) + 1, layout::rem(1.0), layout::rem(0.75));
    auto* first = new QWidget(area);
    auto* first_row = row(first, layout::rem(0.75));
    status_ = status_line(theme_, layout::kSmallText);
    status_.text->setObjectName("host-status-text");
    first_row->addWidget(status_.widget, 0, Qt::AlignVCenter);
    disconnect_ = new Button(theme_, ButtonVariant::Danger, ButtonSize::XSmall);
    disconnect_->setObjectName("host-disconnect");
    disconnect_->set_label("断开");
    QObject::connect(disconnect_, &QAbstractButton::clicked, this, [this] { on_host_disconnect_click(); });
    first_row->addWidget(disconnect_, 0, Qt::AlignVCenter);
    first_row->addStretch(1);
    lines->addWidget(first);
    error_ = make_label(QString(), layout::kSmallText, Tone::Danger);
    error_->setObjectName("host-error");
    error_->setWordWrap(true);
    lines->addWidget(error_);
    add_box_row(card, area);
    page->addWidget(card);
}

void HostPage::build_connection(QVBoxLayout* page) {
    Box* card = make_box(theme_);
    card->setObjectName("connection-card");

    device_name_ = make_label(QString(), layout::kRemPx);
    device_name_->setObjectName("device-name");
    add_box_row(card, info_row(theme_, "设备名", device_name_, true));

    addresses_ = new QWidget();
    addresses_->setObjectName("addresses");
    column(addresses_, layout::rem(0.25));
    add_box_row(card, info_row(theme_, "地址", addresses_, false));

    ports_ = make_label(QString(), layout::kSmallText);
    ports_->setObjectName("ports");
    add_box_row(card, info_row(theme_, "端口", ports_, false));

    auto* pw = new QWidget();
    auto* pw_row = row(pw, layout::rem(0.25));
    password_ = new QLabel();
    password_->setObjectName("password");
    password_->setFont(mono_font(layout::rem_text(1.125)));
    password_->setTextFormat(Qt::PlainText);
    password_->setMinimumWidth(kPasswordMinWidth);
    password_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pw_row->addWidget(password_, 0, Qt::AlignVCenter);
    auto make = [&](const char* id, std::string_view icon, const char* label, auto on_click) {
        auto* b = new Button(theme_, ButtonVariant::Secondary, ButtonSize::Small);
        b->setObjectName(id);
        b->set_icon_path(icon);
        b->set_label(QString::fromUtf8(label));
        QObject::connect(b, &QAbstractButton::clicked, this, on_click);
        pw_row->addWidget(b, 0, Qt::AlignVCenter);
        return b;
    };
    pw_show_ = make("pw-show", "icons/eye.svg", "显示", [this] { on_pw_show_click(); });
    pw_copy_ = make("pw-copy", "icons/copy.svg", "复制地址和密码", [this] { on_pw_copy_click(); });
    pw_new_ = make("pw-new", "icons/refresh-cw.svg", "更换密码", [this] { on_pw_new_click(); });
    pw_row->addStretch(1);
    add_box_row(card, info_row(theme_, "密码", pw, false));

    page->addWidget(section(section_label("连接信息"), card));
}

void HostPage::build_permissions(QVBoxLayout* page) {
    permissions_ = new QWidget();
    permissions_->setObjectName("permissions");
    auto* col = column(permissions_, layout::rem(0.5));
    col->addWidget(section_label("系统权限"));
    permission_box_ = make_box(theme_);
    col->addWidget(permission_box_);
    QLabel* note = make_label(qstr(kPermissionNote), layout::kSmallText, Tone::Muted);
    note->setWordWrap(true);
    col->addWidget(note);
    permissions_->hide();
    page->addWidget(permissions_);
}

void HostPage::render() {
    if (!has_backend_) {
        restyle();
        return;
    }
    const AppState& s = app_->read();
    const HostPageModel m = host_page_model(s, password_visible_);
    restyle();
    if (m.status == HostStatus::Off)
        status_.dot->set_color("muted.foreground", kDimmedDot);
    else
        status_.dot->set_color("success.background");

    enabled_->setChecked(m.switch_on);
    status_.text->setText(QString::fromStdString(m.status_text));
    disconnect_->setVisible(m.show_disconnect);
    error_->setText(m.error ? QString::fromStdString(*m.error) : QString());
    error_->setVisible(m.error.has_value());

    device_name_->setText(QString::fromStdString(m.device_name));
    render_addresses(m.addresses);
    ports_->setText(QString::fromStdString(m.ports_text));
    password_->setText(QString::fromStdString(m.password_text));
    pw_show_->set_icon_path(m.show_icon);
    pw_show_->set_label(qstr(m.show_label));

    // The backend answers a fresh list at every call; only a changed one is rebuilt.
    render_permissions(s.host_backend->permissions());
}

void HostPage::render_addresses(const std::vector<HostAddressRow>& rows) {
    if (shown_addresses_ == rows) return;
    shown_addresses_ = rows;
    QLayout* col = addresses_->layout();
    clear_layout(col);
    if (rows.empty()) {
        QLabel* none = make_label(qstr(kNoNetwork), layout::kRemPx);
        none->setObjectName("address-none");
        col->addWidget(none);
        return;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        auto* line = new QWidget();
        line->setObjectName(QString("address%1").arg(i));
        auto* r = row(line, layout::rem(0.5));
        QLabel* text = new QLabel(QString::fromStdString(rows[i].text));
        text->setObjectName("address-text");
        text->setFont(mono_font(layout::kSmallText));
        text->setTextFormat(Qt::PlainText);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        r->addWidget(text, 0, Qt::AlignVCenter);
        if (!rows[i].tag.empty()) {
            auto* tag = new Tag(theme_, qstr(rows[i].tag));
            tag->setObjectName("address-tag");
            r->addWidget(tag, 0, Qt::AlignVCenter);
        }
        r->addStretch(1);
        col->addWidget(line);
    }
}

void HostPage::render_permissions(const std::vector<PermissionItem>& items) {
    std::vector<std::tuple<std::string, std::string, bool>> key;
    key.reserve(items.size());
    for (const PermissionItem& p : items) key.emplace_back(p.title, p.detail, p.granted);
    if (shown_permissions_ == key) return;
    shown_permissions_ = std::move(key);
    clear_layout(permission_box_->layout());
    permissions_->setVisible(!items.empty());
    for (size_t i = 0; i < items.size(); ++i) {
        const PermissionItem& item = items[i];
        QWidget* control = nullptr;
        if (item.granted) {
            control = make_label("✓ 已允许", layout::kSmallText, Tone::Success);
        } else {
            auto* open = new Button(theme_, ButtonVariant::Default, ButtonSize::Small);
            open->setObjectName(QString("perm-open%1").arg(i));
            open->set_label("打开系统设置");
            QObject::connect(open, &QAbstractButton::clicked, this, [this, i] { on_perm_open_click(i); });
            control = open;
        }
        const std::string detail = item.granted ? std::string() : fmt::format("未允许：{}", item.detail);
        SwitchRow r = switch_row(theme_, item.title, detail, control, i == 0);
        r.row->setObjectName(QString("permission%1").arg(i));
        add_box_row(permission_box_, r.row);
    }
}

// ---- handlers

void HostPage::on_host_enabled_click(bool on) {
    app_->update([on](AppState& s, AppContext& cx) { s.set_host_enabled(on, cx); });
    render();  // a refused change leaves the switch where the state has it
}

void HostPage::on_host_disconnect_click() {
    app_->update([](AppState& s, AppContext&) {
        if (s.host_backend) s.host_backend->disconnect();
    });
}

void HostPage::on_pw_show_click() {
    password_visible_ = !password_visible_;
    render();
}

void HostPage::on_pw_copy_click() {
    QGuiApplication::clipboard()->setText(QString::fromStdString(app_->read().share_text()));
}

void HostPage::on_pw_new_click() {
    password_visible_ = true;
    app_->update([](AppState& s, AppContext& cx) { s.renew_password(cx); });
    render();
}

void HostPage::on_perm_open_click(size_t index) {
    app_->update([index](AppState& s, AppContext&) {
        if (s.host_backend) s.host_backend->open_permission_settings(index);
    });
}

}  // namespace vesko::ui
