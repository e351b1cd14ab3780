#include "ui/qt/run_ui.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QClipboard>
#include <QFont>
#include <QGuiApplication>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "core/log/fatal_exit.h"
#include "ui/qt/main_view.h"
#include "ui/qt/qt_executor.h"
#include "ui/qt/reopen_server.h"
#include "ui/qt/theme_applier.h"
#include "ui/qt/tray.h"
#include "ui/state/reopen_request.h"
#include "ui/state/startup.h"

namespace vesko::ui {

namespace {

// Qt ends the process with an abort when it cannot reach the display; a missing display is
// a plain fatal error here, with its text on standard error.
void require_display() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') fatal_exit("no X display: DISPLAY is not set");
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display, &screen);
    const int error = xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (error != 0) fatal_exit(fmt::format("xcb_connect: cannot open display {}", display));
}

// The session windows need X11 whatever the desktop prefers.
void choose_x11_platform() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    if (qgetenv("QT_QPA_PLATFORM") == "xcb") require_display();
}

// The application lives on in the tray when its last window closes.
void set_application_defaults() {
    QApplication::setApplicationName("vesko");
    QApplication::setQuitOnLastWindowClosed(false);
    QFont font("Noto Sans CJK SC");
    font.setPixelSize(14);
    QApplication::setFont(font);
}

// A reopen that comes before the application is up is marked pending, and the window
// shown once it is.
std::unique_ptr<ReopenServer> listen_for_reopen(const std::string& path, AppWeak& weak_app, ThemeApplier& theme,
                                                bool& reopen_pending) {
    return ReopenServer::listen(path, [&weak_app, &theme, &reopen_pending] {
        if (auto a = weak_app.lock()) {
            open_main_window(a, theme);
        } else {
            reopen_pending = true;
        }
    });
}

UiHooks ui_hooks(AppWeak& weak_app, ThemeApplier& theme) {
    UiHooks hooks;
    hooks.open_main_window = [&weak_app, &theme] {
        if (auto app = weak_app.lock()) open_main_window(app, theme);
    };
    hooks.quit = [] { QCoreApplication::quit(); };
    hooks.set_clipboard = [](const std::string& text) {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    };
    return hooks;
}

StartupSteps startup_steps(AppWeak& weak_app, ThemeApplier& theme, std::unique_ptr<Tray>& tray) {
    StartupSteps steps;
    steps.install_theme = [&theme] { return theme.install(); };
    steps.apply_appearance = [&theme](Appearance appearance) { theme.apply(appearance); };
    steps.open_main_window = [&weak_app, &theme](const AppHandle& app) {
        weak_app = app;
        open_main_window(app, theme);
    };
    steps.install_tray = [&tray, &weak_app](const AppHandle& app) {
        weak_app = app;
        tray = Tray::install(app);
        return tray != nullptr;
    };
    return steps;
}

// Threads still running post into nothing from here on; AppState stays alive for them
// (the host backend and the flags they share) until the process ends.
void end_after_quit(QtExecutor& executor, std::unique_ptr<ReopenServer>& reopen, std::unique_ptr<Tray>& tray,
                    AppHandle app) {
    executor.close();
    reopen.reset();
    tray.reset();
    // A session that did not hand back within the quit wait still has its thread on the
    // session window, which runs its window half on this thread through Qt: tearing Qt down
    // under it would let it return from calls never made and use widgets already gone. The
    // quit has saved what there is to save; the process ends here, as its threads do.
    if (app->read().session) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (MainView* w = main_view()) delete w;
    static std::vector<AppHandle>* kept = new std::vector<AppHandle>();
    kept->push_back(std::move(app));
}

}  // namespace

void run_ui(AppServices services, StartOptions options) {
    RunUiOptions ui_options;
    ui_options.deps = system_app_deps();
    run_ui_with(std::move(services), std::move(options), std::move(ui_options));
}

void run_ui_with(AppServices services, StartOptions options, RunUiOptions ui_options) {
    const std::optional<std::string> reopen_path = reopen_socket_path();
    const bool plain_start = !options.auto_connect && !options.background;
    if (plain_start && reopen_path && send_reopen(*reopen_path)) return;

    choose_x11_platform();
    static int argc = 1;
    static char arg0[] = "vesko";
    static char* argv[] = {arg0, nullptr};
    QApplication qapp(argc, argv);
    set_application_defaults();

    auto executor = std::make_shared<QtExecutor>(&qapp);
    ui_options.deps.executor = executor;
    ThemeApplier theme;
    std::unique_ptr<Tray> tray;
    AppWeak weak_app;

    // Listening starts before the window and the tray exist, so that a start during this
    // one's start-up hands over too.
    bool reopen_pending = false;
    std::unique_ptr<ReopenServer> reopen;
    if (reopen_path) {
        reopen = listen_for_reopen(*reopen_path, weak_app, theme, reopen_pending);
        // Another start got there between our first try and now.
        if (!reopen && plain_start && send_reopen(*reopen_path)) return;
    }
    UiHooks hooks = ui_hooks(weak_app, theme);
    theme.on_applied = [] {
        if (MainView* w = main_view()) w->restyle();
    };

    StartupSteps steps = startup_steps(weak_app, theme, tray);
    AppHandle app =
        on_app_launched(std::move(services), std::move(options), std::move(ui_options.deps), std::move(hooks), steps);
    weak_app = app;
    if (reopen_pending) open_main_window(app, theme);
    if (ui_options.on_started) ui_options.on_started(app);

    QApplication::exec();
    end_after_quit(*executor, reopen, tray, std::move(app));
}

}  // namespace vesko::ui
