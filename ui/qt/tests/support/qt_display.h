// One private X display per test process, a QApplication on it, and optionally a tray host
// (trayer) on it. Started on first use from the test's main thread; lives until exit.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <QApplication>

#include "platform/testing/process_runner.h"
#include "platform/testing/test_servers.h"
#include "ui/qt/tests/support/x11_probe.h"

namespace vesko::ui::testing {

struct QtDisplay {
    std::optional<vesko::testing::XvfbServer> xvfb;
    std::optional<vesko::testing::ChildProcess> trayer;
    std::unique_ptr<QApplication> app;
    std::string error;

    // The display, with a tray host when tray is set, and a QApplication on it unless the
    // test makes its own; the error says why not. The first call decides (the screen size
    // too: scaled windows need more room than the usual 1280 x 800).
    static QtDisplay& get(bool tray, bool with_app = true, int width = 1280, int height = 800) {
        static QtDisplay* d = [tray, with_app, width, height] {
            auto* made = new QtDisplay();
            auto x = vesko::testing::XvfbServer::start(width, height);
            if (!x) {
                made->error = x.error().full();
                return made;
            }
            made->xvfb.emplace(std::move(*x));
            setenv("DISPLAY", made->xvfb->display().c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
            if (tray) {
                made->trayer.emplace(
                    vesko::testing::ChildProcess::start({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                                         "request", "--height", "32", "--SetDockType", "true"},
                                                        {{"DISPLAY", made->xvfb->display()}}));
                // The object outlives every test (Qt objects die late); its tray host must not.
                std::atexit([] { QtDisplay::get(true, false).trayer->terminate(); });
                XProbe probe(made->xvfb->display());
                if (!wait_for([&] { return probe.tray_host_running(); }, std::chrono::seconds(10))) {
                    made->error = "trayer did not take the tray selection";
                    return made;
                }
            }
            if (!with_app) return made;
            static int argc = 1;
            static char arg0[] = "ui_qt_test";
            static char* argv[] = {arg0, nullptr};
            made->app = std::make_unique<QApplication>(argc, argv);
            QApplication::setQuitOnLastWindowClosed(false);
            return made;
        }();
        return *d;
    }
};

// Runs Qt's event loop (timers, queued calls, X events) until done holds or timeout passes.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Runs Qt's event loop for a while.
inline void pump(int ms) {
    pump_until([] { return false; }, std::chrono::milliseconds(ms));
}

}  // namespace vesko::ui::testing
