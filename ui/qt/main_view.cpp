#include "ui/qt/main_view.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QStyleHints>
#include <QVBoxLayout>
#include <QWindow>

#include <fmt/format.h>

#include "core/base/socket.h"
#include "platform/qt/x11_move_resize.h"
#include "ui/qt/appearance_choice.h"
#include "ui/qt/pages/about_page.h"
#include "ui/qt/pages/host_page.h"
#include "ui/qt/pages/settings_page.h"
#include "ui/state/connect_estimate.h"
#include "ui/state/display_select.h"
#include "ui/state/form_choices.h"
#include "ui/state/layout_metrics.h"
#include "ui/state/main_view_model.h"

namespace vesko::ui {

namespace L = layout;

namespace {

QPointer<MainView> g_main_view;

std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The title bar moves the window; a double click maximises or restores it. The move
// starts once the pointer has moved with the button held: a move the window manager
// started at the press would take the pointer, and the second click of a double
// click would never arrive.
class TitleBar : public QWidget {
public:
    explicit TitleBar(QWidget* parent) : QWidget(parent) {
        setObjectName("title-bar");
        setAttribute(Qt::WA_StyledBackground);
        setFixedHeight(kTitleBarHeight);
    }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        press_at_.reset();
        if (e->button() == Qt::LeftButton) press_at_ = e->globalPosition();
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        if (!press_at_ || !e->buttons().testFlag(Qt::LeftButton) || window()->windowHandle() == nullptr) return;
        if ((e->globalPosition() - *press_at_).manhattanLength() < QGuiApplication::styleHints()->startDragDistance()) {
            return;
        }
        const QPointF from = *press_at_;
        press_at_.reset();
        start_window_manager_drag(*window()->windowHandle(), from, {});
    }
    void mouseReleaseEvent(QMouseEvent*) override { press_at_.reset(); }
    void mouseDoubleClickEvent(QMouseEvent* e) override {
        press_at_.reset();
        if (e->button() != Qt::LeftButton) return;
        if (window()->isMaximized())
            window()->showNormal();
        else
            window()->showMaximized();
    }

private:
    std::optional<QPointF> press_at_;  // a left press not yet turned into a move
};

}  // namespace

QString main_view_style_sheet(const Theme& t) {
    auto c = [&](std::string_view key) { return css_rgba(theme_color(t, key)); };
    // The pages' sheet first: transparent containers (the kit's widgets paint their own
    // backgrounds) and the label tones; then the frame and the toolkit's input widgets.
    QString s = page_style_sheet(t);
    s += "QWidget#main-view { background-color: " + c("background") + "; color: " + c("foreground") + "; }\n";
    s += "QWidget#title-bar { background-color: " + c("title_bar.background") + "; border-bottom: 1px solid " +
         c("title_bar.border") + "; }\n";
    s += "QWidget#sidebar { background-color: " + c("sidebar.background") + "; border: none; border-right: 1px solid " +
         c("sidebar.border") + "; }\n";
    s += "QWidget#status-bar { background-color: " + c("status_bar.background") +
         "; border: none; border-top: 1px solid " + c("status_bar.border") + "; }\n";
    s += "QScrollArea#content, QWidget#content-body { background-color: " + c("background") + "; border: none; }\n";
    const QString input = "background-color: " + c("background") + "; color: " + c("foreground") +
                          "; border: 1px solid " + c("input.border") +
                          "; border-radius: 6px; padding: 0 8px; min-height: 30px; selection-background-color: " +
                          c("selection.background") + "; selection-color: " + c("foreground") + ";";
    s += "QLineEdit { " + input + " }\n";
    s += "QLineEdit:focus, QComboBox:focus { border-color: " + c("ring") + "; }\n";
    s += "QLineEdit:disabled, QComboBox:disabled { color: " + c("muted.foreground") +
         "; background-color: " + c("muted.background") + "; }\n";
    s += "QComboBox { " + input + " }\n";
    s += "QComboBox::drop-down { border: none; width: 22px; }\n";
    s += "QComboBox::down-arrow { image: none; width: 0; height: 0; }\n";
    s += "QComboBox QAbstractItemView { background-color: " + c("popover.background") +
         "; color: " + c("popover.foreground") + "; border: 1px solid " + c("border") +
         "; selection-background-color: " + c("list.hover.background") + "; selection-color: " + c("foreground") +
         "; outline: none; }\n";
    s += "QComboBoxPrivateContainer { background-color: " + c("popover.background") + "; border: none; }\n";
    s += "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid " + c("input.border") +
         "; border-radius: 4px; background: " + c("background") + "; }\n";
    s += "QCheckBox::indicator:checked { background: " + c("primary.background") +
         "; border-color: " + c("primary.background") + "; }\n";
    s += "QCheckBox:disabled { color: " + c("muted.foreground") + "; }\n";
    s += "QCheckBox::indicator:checked:disabled { background: " + c("muted.foreground") +
         "; border-color: " + c("muted.foreground") + "; }\n";
    s += "QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }\n";
    s += "QScrollBar::handle:vertical { background: " + c("scrollbar.thumb.background") +
         "; border-radius: 4px; min-height: 24px; margin: 1px; }\n";
    s += "QScrollBar::handle:vertical:hover { background: " + c("scrollbar.thumb.hover.background") + "; }\n";
    s += "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }\n";
    s += "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }\n";
    return s;
}

MainView::MainView(AppHandle app, ThemeApplier& theme)
    : app_(std::move(app)), theme_(theme), theme_source_(theme_source(theme)) {
    setObjectName("main-view");
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_StyledBackground);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setWindowTitle(QString::fromUtf8(kMainTitle));
    setMinimumSize(L::kWindowMinSize.width, L::kWindowMinSize.height);
    resize(L::kWindowSize.width, L::kWindowSize.height);
    setMouseTracking(true);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    build_title_bar();
    build_body();
    build_status_bar();
    root->addWidget(title_bar_);
    auto* body = new QHBoxLayout();
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(sidebar_);
    body->addWidget(content_, 1);
    root->addLayout(body, 1);
    root->addWidget(status_bar_);

    // The form starts from the stored settings; the codec texts are fixed from here on.
    const AppState& s = app_->read();
    devices_->bitrate->setText(QString::number(custom_mbps_in_force(s.config.settings)));
    devices_->resolution->setCurrentIndex(static_cast<int>(resolution_row(s.config.settings.resolution)));
    for (std::string_view item : codec_items(s.hevc_support)) devices_->codec->addItem(qstr(item));
    devices_->codec->setCurrentIndex(static_cast<int>(codec_row(s.config.settings.codec)));
    wire_devices_page();

    // A window opened while a session runs must not take the session's earlier signals for
    // new ones: it would minimise itself at its first notify, undoing the user's open.
    last_session_events_ = s.session_events;
    observer_ = app_->observe([this](AppModel&) {
        on_app_state_changed();
        return true;
    });
    qApp->installEventFilter(this);

    if (!s.config.hosts.empty()) {
        const SavedHost first = s.config.hosts.front();
        fill_form_from_host(first.addr, first.port);
    }
    restyle();
}

MainView::~MainView() {
    observer_.reset();
    if (qApp) qApp->removeEventFilter(this);
}

void MainView::build_title_bar() {
    title_bar_ = new TitleBar(this);
    auto* bar = new QHBoxLayout(title_bar_);
    // The caption buttons keep a 9 px inset from the top and right edges.
    bar->setContentsMargins(12, 0, L::kCaptionButtonInset, 0);
    bar->setSpacing(0);
    auto* crumb = new QHBoxLayout();
    crumb->setSpacing(L::rem(0.375));
    auto* name = new QLabel("vesko", title_bar_);
    name->setObjectName("crumb-app");
    name->setFont(text_font(L::kSmallText, 600));
    QLabel* slash = make_label("/", L::kSmallText, Tone::Muted, 400, title_bar_);
    crumb_page_ = make_label(QString(), L::kSmallText, Tone::Muted, 400, title_bar_);
    crumb_page_->setObjectName("crumb-page");
    crumb->addWidget(name);
    crumb->addWidget(slash);
    crumb->addWidget(crumb_page_);
    bar->addLayout(crumb);
    bar->addStretch(1);
    appearance_ = new Button(theme_source_, ButtonVariant::Ghost, ButtonSize::XSmall, title_bar_);
    appearance_->setObjectName("appearance");
    appearance_->setFocusPolicy(Qt::NoFocus);
    QObject::connect(appearance_, &QAbstractButton::clicked, this,
                     [this] { set_appearance(appearance_entry(app_->read().config.ui.appearance).next); });
    bar->addWidget(appearance_, 0, Qt::AlignVCenter);
    bar->addSpacing(L::rem(0.5));
    auto* captions = new QVBoxLayout();
    captions->setContentsMargins(0, L::kCaptionButtonInset, 0, 0);
    auto* caption_row = new QHBoxLayout();
    caption_row->setSpacing(8);
    const char* ids[] = {"minimize", "maximize", "close"};
    const Caption kinds[] = {Caption::Minimise, Caption::Maximise, Caption::Close};
    for (size_t i = 0; i < captions_.size(); ++i) {
        captions_[i] = new CaptionButton(theme_source_, kinds[i], title_bar_);
        captions_[i]->setObjectName(ids[i]);
        caption_row->addWidget(captions_[i]);
    }
    captions->addLayout(caption_row);
    captions->addStretch(1);
    bar->addLayout(captions);
    QObject::connect(captions_[0], &QAbstractButton::clicked, this, [this] { showMinimized(); });
    QObject::connect(captions_[1], &QAbstractButton::clicked, this, [this] {
        if (isMaximized())
            showNormal();
        else
            showMaximized();
    });
    QObject::connect(captions_[2], &QAbstractButton::clicked, this, [this] { close(); });
}

void MainView::build_body() {
    sidebar_ = new QFrame(this);
    sidebar_->setObjectName("sidebar");
    sidebar_->setFixedWidth(L::kSidebarWidth);
    auto* side = new QVBoxLayout(sidebar_);
    // The 1 px right border is inside the 184 px; the style sheet's border adds to the margin.
    side->setContentsMargins(L::kSidebarPadding, L::kSidebarPadding, L::kSidebarPadding - 1, L::kSidebarPadding);
    side->setSpacing(L::kSidebarGap);
    for (size_t i = 0; i < kPages.size(); ++i) {
        nav_[i] = new NavButton(theme_source_, qstr(kPages[i].nav_id), kPages[i].icon, kPages[i].label, sidebar_);
        QObject::connect(nav_[i], &QAbstractButton::clicked, this, [this, i] {
            app_->update([i](AppState& s, AppContext& cx) {
                s.page = static_cast<Page>(i);
                cx.notify();
            });
        });
        side->addWidget(nav_[i]);
    }
    side->addStretch(1);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("content");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget();
    body->setObjectName("content-body");
    body->setAttribute(Qt::WA_StyledBackground);
    auto* centre = new QHBoxLayout(body);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->setSpacing(0);
    column_ = new QWidget(body);
    column_->setObjectName("content-column");
    column_->setMaximumWidth(L::kContentMaxWidth);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* col = new QVBoxLayout(column_);
    col->setContentsMargins(L::kContentPaddingSide, L::kContentPaddingTop, L::kContentPaddingSide,
                            L::kContentPaddingBottom);
    col->setSpacing(0);
    centre->addStretch(1);
    centre->addWidget(column_, 100);
    centre->addStretch(1);

    pages_box_ = new QWidget(column_);
    pages_box_->setObjectName("pages");
    auto* stack = new QVBoxLayout(pages_box_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    devices_ = new DevicesPage(theme_source_, pages_box_);
    pages_[0] = devices_;
    host_page_ = new HostPage(app_, theme_source_, pages_box_);
    settings_page_ = new SettingsPage(
        app_, theme_source_, [this](Appearance value) { set_appearance(value); }, pages_box_);
    about_page_ = new AboutPage(app_, theme_source_, pages_box_);
    pages_[1] = host_page_;
    pages_[2] = settings_page_;
    pages_[3] = about_page_;
    for (QWidget* p : pages_) {
        stack->addWidget(p);
        p->hide();
    }
    col->addWidget(pages_box_);
    col->addStretch(1);
    scroll->setWidget(body);
    content_ = scroll;
}

void MainView::build_status_bar() {
    status_bar_ = new QFrame(this);
    status_bar_->setObjectName("status-bar");
    status_bar_->setFixedHeight(L::kStatusBarHeight);
    auto* row = new QHBoxLayout(status_bar_);
    row->setContentsMargins(L::kStatusBarPadding, 0, L::kStatusBarPadding, 0);
    row->setSpacing(L::kStatusBarGap);
    host_line_ = status_line(theme_source_, L::kStatusBarText, "status-host", Tone::Muted);
    session_line_ = status_line(theme_source_, L::kStatusBarText, "status-session", Tone::Muted);
    version_ = make_label(qstr(kVersionText), L::kStatusBarText, Tone::Muted, 400, status_bar_);
    version_->setObjectName("version");
    for (const StatusLine& line : {host_line_, session_line_}) {
        line.widget->hide();
        row->addWidget(line.widget);
    }
    row->addStretch(1);
    row->addWidget(version_);
}

template <class F>
void MainView::update_and_save(F&& change) {
    app_->update([&](AppState& s, AppContext& cx) {
        change(s);
        s.save();
        cx.notify();
    });
}

void MainView::wire_devices_page() {
    DevicesPage* d = devices_;
    QObject::connect(d->address, &QLineEdit::textEdited, this, [this] { refresh_display_select(); });
    QObject::connect(d->address, &QLineEdit::returnPressed, this, [this] { submit_connect(); });
    QObject::connect(d->password, &QLineEdit::returnPressed, this, [this] { submit_connect(); });
    QObject::connect(d->bitrate, &QLineEdit::textEdited, this, [this](const QString& text) {
        const auto mbps = custom_mbps_from_text(text.toStdString());
        if (mbps) update_and_save([&](AppState& s) { s.config.settings.custom_mbps = *mbps; });
    });
    // While typing the box keeps what was typed (1 on the way to 15); once the edit ends it
    // shows the value in force, which a number out of range or unreadable text is not.
    QObject::connect(d->bitrate, &QLineEdit::editingFinished, this, [this, d] {
        d->bitrate->setText(QString::number(custom_mbps_in_force(app_->read().config.settings)));
    });
    // Only a confirmed choice counts: a selection set by the view itself runs no handler.
    QObject::connect(d->resolution, &QComboBox::activated, this, [this](int row) {
        const auto r = resolution_from_item(devices_->resolution->itemText(row).toStdString());
        if (r) update_and_save([&](AppState& s) { s.config.settings.resolution = *r; });
    });
    QObject::connect(d->codec, &QComboBox::activated, this, [this](int row) {
        const auto c = codec_from_item(devices_->codec->itemText(row).toStdString());
        if (c) update_and_save([&](AppState& s) { s.config.settings.codec = *c; });
    });
    QObject::connect(d->display, &QComboBox::activated, this, [this](int row) {
        if (row < 0 || static_cast<size_t>(row) >= display_ids_.size()) return;
        const uint32_t id = display_ids_[static_cast<size_t>(row)];
        app_->update([id](AppState& s, AppContext& cx) {
            s.display_id = id;
            cx.notify();
        });
    });
    QObject::connect(d->remember, &QCheckBox::clicked, this, [this](bool on) {
        app_->update([on](AppState& s, AppContext& cx) {
            s.remember_password = on;
            cx.notify();
        });
    });
    d->fps->on_choose = [this](int i) {
        if (auto fps = fps_for_chip(static_cast<size_t>(i)))
            update_and_save([&](AppState& s) { s.config.settings.fps = *fps; });
    };
    d->quality->on_choose = [this](int i) {
        if (auto q = quality_for_chip(static_cast<size_t>(i)))
            update_and_save([&](AppState& s) { s.config.settings.quality = *q; });
    };
    QObject::connect(d->connect, &QAbstractButton::clicked, this, [this] { submit_connect(); });
    QObject::connect(d->disconnect, &QAbstractButton::clicked, this, [this] {
        // The session's end arrives later as its own event; nothing to show before it.
        const AppState& s = app_->read();
        if (s.session && s.session->stop) s.session->stop->store(true);
    });
    QObject::connect(d->refresh, &QAbstractButton::clicked, this,
                     [this] { app_->read().rescan_requested->store(true); });
    d->on_row_click = [this](const DeviceRowModel& row) {
        if (app_->read().session) return;
        fill_form_from_host(row.address, row.port);
    };
    d->on_forget_click = [this](const DeviceRowModel& row) {
        app_->update([&row](AppState& s, AppContext& cx) {
            s.forget_host(row.address, row.port, cx);
            cx.notify();
        });
    };
}

const Theme& MainView::theme() const { return theme_in_force(theme_); }

std::optional<std::pair<std::string, uint16_t>> MainView::parsed_address() const {
    return parse_host_port(devices_->address->text().toStdString());
}

void MainView::fill_form_from_host(std::string_view address, uint16_t port) {
    const std::string text = port == kDefaultControlPort ? std::string(address) : fmt::format("{}:{}", address, port);
    std::optional<SavedHost> saved;
    if (const SavedHost* h = find_saved_host(app_->read().config.hosts, address, port)) saved = *h;
    devices_->address->setText(qstr(text));
    devices_->password->setText(saved ? qstr(saved->password) : QString());
    app_->update([&saved](AppState& s, AppContext& cx) { s.choose_saved_host(saved ? &*saved : nullptr, cx); });
    refresh_display_select();
}

void MainView::refresh_display_select() {
    const DisplaySelectPlan plan =
        plan_display_select(app_->read(), devices_->address->text().toStdString(), display_ids_);
    if (plan.items) {
        devices_->display->clear();
        for (const std::string& item : *plan.items) devices_->display->addItem(qstr(item));
        display_ids_ = plan.ids;
    }
    // The row shown follows the chosen id also when the list stayed: connect uses the id.
    const int row = plan.selected ? static_cast<int>(*plan.selected) : -1;
    if (devices_->display->currentIndex() != row) devices_->display->setCurrentIndex(row);
    if (plan.store_display_id) {
        app_->update([id = plan.chosen_id](AppState& s, AppContext&) { s.display_id = id; });
    }
    render();
}

void MainView::submit_connect() {
    const std::string address = devices_->address->text().toStdString();
    const std::string password = devices_->password->text().toStdString();
    app_->update([&](AppState& s, AppContext& cx) {
        s.connect(address, password, cx);
        cx.notify();
    });
}

void MainView::set_appearance(Appearance value) {
    ui::set_appearance(app_, theme_, value);
    restyle();
}

void MainView::on_app_state_changed() {
    const AppState& s = app_->read();
    std::optional<std::pair<std::string, uint16_t>> fill;
    if (!s.session && trimmed(devices_->address->text().toStdString()).empty() && !s.devices.empty()) {
        const DiscoveredDevice& first = s.devices.front();
        const bool one_host = std::all_of(s.devices.begin(), s.devices.end(), [&](const DiscoveredDevice& d) {
            return d.name == first.name && d.tcp_port == first.tcp_port;
        });
        if (one_host) fill = std::pair{ipv4_text(first.ip), first.tcp_port};
    }
    if (fill)
        fill_form_from_host(fill->first, fill->second);
    else
        refresh_display_select();

    const AppState& now = app_->read();
    if (now.session_events != last_session_events_) {
        last_session_events_ = now.session_events;
        const bool connected = now.session && now.session->connected && now.session->connected->load();
        if (now.config.ui.hide_during_session && connected && !window_hidden_) {
            window_hidden_ = true;
            showMinimized();
        } else if (window_hidden_ && !connected) {
            window_hidden_ = false;
            bring_back();
        }
    }
    render();
}

void MainView::bring_back() {
    const Qt::WindowStates shown = isMinimized() ? shown_state_ : windowState() & ~Qt::WindowActive;
    setWindowState(shown | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void MainView::restyle() {
    apply_style_sheet(this, main_view_style_sheet(theme()));
    // The new sheet repolishes and repaints every widget below; the kit's widgets look the
    // new theme's colours up as they paint.
    render();
}

void MainView::render() {
    if (rendering_) return;
    rendering_ = true;
    const AppState& s = app_->read();
    render_frame(s);
    render_devices(s);
    host_page_->render();
    settings_page_->render();
    about_page_->render();
    rendering_ = false;
}

namespace {

void show_status_line(const StatusLine& line, const std::optional<StatusLineModel>& model) {
    line.widget->setVisible(model.has_value());
    if (!model) return;
    set_text(line.text, model->text);
    switch (model->dot) {
        case DotColor::Success: line.dot->set_color("success.background"); break;
        case DotColor::Ring: line.dot->set_color("ring"); break;
        case DotColor::Muted: line.dot->set_color("muted.foreground", kStatusBarMutedAlpha); break;
    }
}

}  // namespace

void MainView::render_frame(const AppState& s) {
    const auto page = static_cast<size_t>(s.page) < kPages.size() ? static_cast<size_t>(s.page) : 0;
    set_text(crumb_page_, kPages[page].label);
    appearance_->set_icon_path(appearance_entry(s.config.ui.appearance).icon);
    appearance_->setToolTip(qstr(appearance_tooltip(s.config.ui.appearance)));
    for (size_t i = 0; i < nav_.size(); ++i) nav_[i]->set_selected(i == page);
    for (size_t i = 0; i < pages_.size(); ++i) {
        if (pages_[i]->isVisibleTo(pages_box_) != (i == page)) pages_[i]->setVisible(i == page);
    }
    const StatusBarModel bar = status_bar_model(s);
    show_status_line(host_line_, bar.hosting);
    show_status_line(session_line_, bar.session);
}

void MainView::render_devices(const AppState& s) {
    DevicesPage* d = devices_;
    const std::string address_text = d->address->text().toStdString();

    const RefreshButtonModel refresh = refresh_button_model(s);
    d->refresh->set_label(qstr(refresh.label));
    d->refresh->set_loading(refresh.loading);
    d->refresh->setEnabled(refresh.enabled);
    d->set_found_rows(found_rows(s));
    d->set_recent_rows(recent_rows(s));
    d->select_rows(address_text);

    const ConnectPanelModel m = connect_panel_model(s, address_text, !display_ids_.empty());
    const bool on = m.form_enabled;
    for (QWidget* w : std::initializer_list<QWidget*>{d->address, d->password, d->remember, d->display, d->resolution,
                                                      d->bitrate, d->codec})
        if (w->isEnabled() != on) w->setEnabled(on);
    if (d->remember->isChecked() != s.remember_password) d->remember->setChecked(s.remember_password);
    if (d->display_field->isVisibleTo(d->panel) != m.show_display_row) d->display_field->setVisible(m.show_display_row);
    if (d->bitrate_field->isVisibleTo(d->panel) != m.show_bitrate_row) d->bitrate_field->setVisible(m.show_bitrate_row);
    // The selects follow the settings a session may have changed; setCurrentIndex runs no handler.
    const int res_row = static_cast<int>(resolution_row(s.config.settings.resolution));
    if (d->resolution->currentIndex() != res_row) d->resolution->setCurrentIndex(res_row);
    const int codec_row_now = static_cast<int>(codec_row(s.config.settings.codec));
    if (d->codec->currentIndex() != codec_row_now) d->codec->setCurrentIndex(codec_row_now);

    auto chip_index = [](std::optional<size_t> chip) { return chip ? static_cast<int>(*chip) : -1; };
    d->fps->set_selected(chip_index(m.fps_chip));
    d->quality->set_selected(chip_index(m.quality_chip));
    d->fps->set_active(on);
    d->quality->set_active(on);

    for (size_t i = 0; i < d->hints.size(); ++i) {
        const bool shown = i < m.estimate.hints.size();
        if (shown) set_text(d->hints[i], m.estimate.hints[i]);
        if (d->hints[i]->isVisibleTo(d->panel) != shown) d->hints[i]->setVisible(shown);
    }

    set_text(d->first_line.text, m.first_line);
    d->first_line.dot->set_color(m.state == PanelState::Connected ? "success.background" : "ring");
    d->first_line.dot->setVisible(m.state != PanelState::Idle);
    set_tone(d->first_line.text, m.state == PanelState::Idle ? Tone::Muted : Tone::Default);
    d->status_text->setVisible(m.status_line.has_value());
    if (m.status_line) set_text(d->status_text, *m.status_line);
    d->notice->setVisible(m.notice.has_value());
    if (m.notice) {
        set_text(d->notice, *m.notice);
        set_tone(d->notice, m.notice_is_error ? Tone::Danger : Tone::Muted);
    }
    const bool idle = m.button_id == "connect";
    if (d->connect->isVisibleTo(d->panel) != idle) d->connect->setVisible(idle);
    if (d->disconnect->isVisibleTo(d->panel) == idle) d->disconnect->setVisible(!idle);
    if (!idle) d->disconnect->set_label(qstr(m.button_label));
}

void MainView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && captions_[1])
        captions_[1]->set_kind(isMaximized() ? Caption::Restore : Caption::Maximise);
    if (event->type() == QEvent::WindowStateChange) note_shown_state(static_cast<QWindowStateChangeEvent*>(event));
    QWidget::changeEvent(event);
}

Qt::Edges MainView::resize_edges_at(const QWidget& widget, QPointF at) const {
    if (isMaximized() || windowHandle() == nullptr) return {};
    // From the widget's own place in the window, which Qt always knows; its idea of the
    // window's place on the screen can lag the window manager's.
    const QPoint p = widget.mapTo(this, at.toPoint());
    Qt::Edges edges;
    if (p.x() < kResizeBorder) edges |= Qt::LeftEdge;
    if (p.x() >= width() - kResizeBorder) edges |= Qt::RightEdge;
    if (p.y() < kResizeBorder) edges |= Qt::TopEdge;
    if (p.y() >= height() - kResizeBorder) edges |= Qt::BottomEdge;
    return edges;
}

void MainView::show_resize_cursor(Qt::Edges edges) {
    // Over the edges the pointer shape is the window's, whatever widget lies there.
    if (!edges) {
        if (resize_cursor_shown_) QGuiApplication::restoreOverrideCursor();
        resize_cursor_shown_ = false;
        return;
    }
    if (resize_cursor_shown_) {
        QGuiApplication::changeOverrideCursor(resize_cursor_for(edges));
    } else {
        QGuiApplication::setOverrideCursor(resize_cursor_for(edges));
        resize_cursor_shown_ = true;
    }
}

void MainView::note_shown_state(const QWindowStateChangeEvent* event) {
    // A change out of minimised, even to a passing state, says nothing of the state before.
    if ((event->oldState() & Qt::WindowMinimized) || isMinimized()) return;
    shown_state_ = windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen);
}

bool MainView::eventFilter(QObject* watched, QEvent* event) {
    const bool ours = watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == this;
    if (!ours) return QWidget::eventFilter(watched, event);
    const auto& widget = *static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Leave && watched == this) show_resize_cursor({});
    if (event->type() == QEvent::MouseMove) {
        const auto* e = static_cast<QMouseEvent*>(event);
        show_resize_cursor(e->buttons() == Qt::NoButton ? resize_edges_at(widget, e->position()) : Qt::Edges{});
    }
    // No platform frame: a press near the window's edge asks the window manager to resize.
    if (event->type() == QEvent::MouseButtonPress) {
        auto* e = static_cast<QMouseEvent*>(event);
        const Qt::Edges edges = resize_edges_at(widget, e->position());
        if (e->button() == Qt::LeftButton && edges) {
            show_resize_cursor({});
            if (start_window_manager_drag(*windowHandle(), e->globalPosition(), edges)) return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MainView::closeEvent(QCloseEvent* event) {
    observer_.reset();
    event->accept();
    AppHandle app = app_;
    app->update([](AppState& s, AppContext& cx) { s.on_main_window_closed(cx); });
}

void open_main_window(const AppHandle& app, ThemeApplier& theme) {
    if (g_main_view) {
        g_main_view->bring_back();
        return;
    }
    g_main_view = new MainView(app, theme);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        g_main_view->move(area.center() - QPoint(L::kWindowSize.width / 2, L::kWindowSize.height / 2));
    }
    g_main_view->show();
}

MainView* main_view() { return g_main_view.data(); }

}  // namespace vesko::ui
