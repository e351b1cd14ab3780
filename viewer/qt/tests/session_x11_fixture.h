// What the Xvfb tests of the session window share: the viewer's own display
// (started by the test program's main), the real host as a process on a display of
// its own (else the host would capture the viewer's windows), window look-ups,
// screenshots and running a session on a "session" thread while the test's thread
// runs the GUI events.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <xcb/xcb.h>

#include "core/services/app_services.h"
#include "platform/testing/host_process.h"
#include "platform/testing/process_runner.h"
#include "platform/testing/test_network.h"
#include "platform/testing/test_servers.h"
#include "viewer/qt/session_widget.h"
#include "viewer/qt/viewer_app.h"
#include "viewer/session/session_runner.h"

namespace session_x11 {

using namespace std::chrono_literals;
using vesko::testing::ChildProcess;
using vesko::testing::eventually;

inline std::optional<vesko::testing::XvfbServer> viewer_display;  // this process's display, started by main

inline std::filesystem::path screenshot_dir() {
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

// The session's own threads still running in this process (GL drivers and Qt keep threads of their own).
inline std::vector<std::string> session_threads() {
    static const std::set<std::string> ours = {"session", "render", "audio",  "watchdog", "connect",
                                               "events",  "tcp-tx", "tcp-rx", "udp-rx"};
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name = vesko::testing::read_file(e.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        if (ours.count(name) != 0) left.push_back(name);
    }
    return left;
}

inline std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += n + " ";
    return out;
}

// Runs the GUI thread's events until predicate holds or timeout passes.
inline bool pump_until(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(2ms);
    }
    return predicate();
}

struct XWindowInfo {
    xcb_window_t id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    std::string title;
    bool viewable = false;
};

inline std::string property_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom, xcb_atom_t type) {
    auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, type, 0, 4096), nullptr);
    if (reply == nullptr) return {};
    std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                     static_cast<size_t>(xcb_get_property_value_length(reply)));
    free(reply);
    return text;
}

inline xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// The top-level windows of a display whose WM_CLASS instance is `wm_class`.
inline std::vector<XWindowInfo> find_windows(const std::string& display, const std::string& wm_class) {
    std::vector<XWindowInfo> found;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return found;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
    const xcb_atom_t net_name = intern(c, "_NET_WM_NAME");
    std::vector<xcb_window_t> parents{root};
    while (!parents.empty()) {
        const xcb_window_t parent = parents.back();
        parents.pop_back();
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
        if (tree == nullptr) continue;
        const xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            parents.push_back(kids[i]);
            const std::string cls = property_text(c, kids[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
            if (cls.substr(0, cls.find('\0')) != wm_class) continue;
            XWindowInfo info;
            info.id = kids[i];
            if (auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), nullptr)) {
                info.x = g->x;
                info.y = g->y;
                info.width = g->width;
                info.height = g->height;
                free(g);
            }
            if (auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr)) {
                info.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
                free(a);
            }
            info.title = property_text(c, kids[i], net_name, utf8);
            found.push_back(info);
        }
        free(tree);
    }
    xcb_disconnect(c);
    return found;
}

inline std::optional<XWindowInfo> viewable_window(const std::string& display, const std::string& wm_class) {
    for (const auto& w : find_windows(display, wm_class)) {
        if (w.viewable) return w;
    }
    return std::nullopt;
}

// Waits until the server has carried out every request sent so far. The X server drops a
// client whose socket has hung up without reading what is still queued on it, so requests
// flushed just before a disconnect are lost whenever the server runs late (a busy machine).
inline void finish_requests(xcb_connection_t* c) {
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Asks the window to close as a window manager would (ICCCM 4.2.8.1, WM_DELETE_WINDOW).
inline void send_delete_window(const std::string& display, xcb_window_t window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = intern(c, "WM_PROTOCOLS");
    ev.data.data32[0] = intern(c, "WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    finish_requests(c);
    xcb_disconnect(c);
}

// A PNG of a window's area of the display, through the viewer's own screen.
inline void save_screenshot(const XWindowInfo& w, const std::string& name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QPixmap shot = screen->grabWindow(0, w.x, w.y, w.width, w.height);
    EXPECT_TRUE(shot.save(QString::fromStdString((screenshot_dir() / name).string()), "PNG"));
}

using vesko::testing::DesktopPainter;

class HostProcess {
public:
    const std::string& display() const { return xvfb_->display(); }
    // The host on a private display of width x height, named name.
    void start(int width = 1280, int height = 720, const std::string& name = "e2e-host") {
        auto server = vesko::testing::XvfbServer::start(width, height);
        ASSERT_TRUE(server) << server.error().full();
        xvfb_.emplace(std::move(*server));
        char dir[] = "/tmp/vesko-sw-host-XXXXXX";
        appdata_ = ::mkdtemp(dir);
        vesko::testing::start_listening_host(host_, port_, {xvfb_->display(), appdata_, name, {}});
    }
    void stop() {
        host_.reset();
        xvfb_.reset();
        if (!appdata_.empty()) std::filesystem::remove_all(appdata_);
    }
    std::string log() const { return vesko::testing::read_file(appdata_ + "/vesko/host.log"); }
    uint16_t port() const { return port_; }

private:
    std::optional<vesko::testing::XvfbServer> xvfb_;
    std::optional<ChildProcess> host_;
    std::string appdata_;
    uint16_t port_ = 0;
};

class SessionX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host_ = new HostProcess;
        host_->start();
    }
    static void TearDownTestSuite() {
        host_->stop();
        delete host_;
    }
    void SetUp() override {
        char dir[] = "/tmp/vesko-sw-viewer-XXXXXX";
        appdata_ = ::mkdtemp(dir);
        ::setenv("APPDATA", appdata_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(appdata_); }

    vesko::SessionParams params(std::string password = "246810") const {
        vesko::SessionParams p;
        p.host = "127.0.0.1";
        p.port = host_->port();
        p.password = std::move(password);
        p.settings.codec = vesko::Codec::H264;
        p.native_size = vesko::DisplaySize{1280, 720};
        return p;
    }
    std::string client_log() const { return vesko::testing::read_file(appdata_ + "/vesko/client.log"); }

    // run_session on a "session" thread while this (the GUI) thread runs the events.
    struct Running {
        std::atomic<bool> done{false};
        vesko::SessionResult result;
        vesko::SessionHandles handles;
        std::atomic<int> sink_calls{0};
        std::thread thread;
    };
    std::unique_ptr<Running> start_session(vesko::SessionParams p) {
        auto run = std::make_unique<Running>();
        *run->handles.event_sink = [r = run.get()] { r->sink_calls.fetch_add(1); };
        run->thread = std::thread([r = run.get(), p = std::move(p)]() mutable {
            const auto run_session = vesko::make_run_session();
            r->result = (*run_session)(std::move(p), r->handles);
            r->done.store(true);
        });
        return run;
    }

    // The session's view among the top-level widgets while it shows; null while none does.
    static vesko::SessionWidget* shown_view() {
        vesko::SessionWidget* view = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* v = dynamic_cast<vesko::SessionWidget*>(w); v != nullptr && v->isVisible()) view = v;
        }
        return view;
    }
    // The session's view once it shows with a connection attached; null after the timeout.
    static vesko::SessionWidget* attached_view(std::chrono::milliseconds timeout = 20s) {
        vesko::SessionWidget* view = nullptr;
        pump_until(
            [&] {
                view = shown_view();
                return view != nullptr && view->window() != nullptr && view->window()->attached &&
                       !view->window()->connecting;
            },
            timeout);
        return view != nullptr && view->window() != nullptr && view->window()->attached ? view : nullptr;
    }

    inline static HostProcess* host_ = nullptr;
    std::string appdata_;
};

// A grey desktop, so the black view stands out in the display's screenshot.
inline void paint_desktop_grey(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) == 0) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const uint32_t grey = 0x808080;
        xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &grey);
        xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
        finish_requests(c);
    }
    xcb_disconnect(c);
}

// The main of a test program: its own Xvfb display, the Qt viewer installed, a QApplication.
inline int run_session_x11_tests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto server = vesko::testing::XvfbServer::start(1920, 1080);
    if (!server) {
        fprintf(stderr, "Xvfb: %s\n", server.error().full().c_str());
        return 1;
    }
    viewer_display.emplace(std::move(*server));
    paint_desktop_grey(viewer_display->display());
    ::setenv("DISPLAY", viewer_display->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    vesko::install_viewer_ui();
    int code = 0;
    {
        QApplication app(argc, argv);
        code = RUN_ALL_TESTS();
    }
    viewer_display.reset();
    return code;
}

}  // namespace session_x11
