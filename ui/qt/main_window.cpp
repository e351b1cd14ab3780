#include "ui/qt/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <fmt/format.h>

namespace vesko::ui {

namespace {

QPointer<MainWindow> g_main_window;

}  // namespace

std::string main_status_line(const AppState& s) {
    std::string line;
    if (s.session) {
        line = fmt::format("正在控制 {}", s.session->host);
    } else if (s.host_peer) {
        line = fmt::format("被控中 · {}", *s.host_peer);
    } else if (s.host_running) {
        line = "正在等待连接";
    } else {
        line = s.scanning ? "正在搜索局域网设备…" : fmt::format("找到 {} 台设备", s.devices.size());
    }
    if (s.session_notice) line += fmt::format("  ·  {}", *s.session_notice);
    if (s.host_error) line += fmt::format("  ·  {}", *s.host_error);
    return line;
}

MainWindow::MainWindow(AppHandle app) : app_(std::move(app)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromUtf8(kMainTitle));
    setMinimumSize(kMainMinWidth, kMainMinHeight);
    resize(kMainWidth, kMainHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    title_ = new QLabel(QString::fromStdString(fmt::format("vesko · {}", app_->read().device_name)), this);
    title_->setObjectName("title");
    QFont big = title_->font();
    big.setPixelSize(22);
    title_->setFont(big);
    status_ = new QLabel(this);
    status_->setObjectName("status");
    layout->addWidget(title_);
    layout->addWidget(status_);
    layout->addStretch(1);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(kMainWidth / 2, kMainHeight / 2));
    }
    restyle();
    render(app_->read());
    observer_ = app_->observe([this](AppEntity& e) {
        render(e.read());
        return true;
    });
}

void MainWindow::restyle() {
    // The palette carries the theme; the status line takes its muted text colour (the
    // application's style sheet would override a palette colour, so it is a sheet here too).
    status_->setStyleSheet(QString("color: %1;").arg(QApplication::palette().color(QPalette::PlaceholderText).name()));
}

void MainWindow::render(const AppState& state) { status_->setText(QString::fromStdString(main_status_line(state))); }

void MainWindow::closeEvent(QCloseEvent* event) {
    observer_.reset();
    event->accept();
    AppHandle app = app_;
    app->update([](AppState& s, AppContext& cx) { s.on_main_window_closed(cx); });
}

void open_main_window(const AppHandle& app) {
    if (g_main_window) {
        g_main_window->showNormal();
        g_main_window->raise();
        g_main_window->activateWindow();
        return;
    }
    g_main_window = new MainWindow(app);
    g_main_window->show();
}

MainWindow* main_window() { return g_main_window.data(); }

}  // namespace vesko::ui
