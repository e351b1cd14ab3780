// Running work on the GUI thread from another thread, and what happens when it cannot run.
#include "viewer/qt/gui_thread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

namespace vesko {
namespace {

// fn's result from another thread; a call that never returns ends the test binary
// rather than hanging it.
template <class F>
auto from_another_thread(F fn) {
    auto result = std::async(std::launch::async, std::move(fn));
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        static auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "run_on_gui_thread never returned\n");
            std::_Exit(1);
        }
        QCoreApplication::processEvents();
    }
    return result.get();
}

TEST(RunOnGuiThread, WithoutAnApplicationNothingRuns) {
    bool ran = false;
    const auto out = from_another_thread([&] { return run_on_gui_thread([&] { ran = true; }); });
    EXPECT_FALSE(out);
    EXPECT_FALSE(ran);
}

TEST(RunOnGuiThread, RunsThereWhileTheLoopRunsAndGivesNothingOnceItStopped) {
    int argc = 1;
    char name[] = "gui_thread_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    std::optional<std::string> during;
    std::thread asker;
    QTimer::singleShot(0, &app, [&] {
        asker = std::thread([&] {
            during =
                run_on_gui_thread([] { return std::string(on_gui_thread_now() ? "on the GUI thread" : "elsewhere"); });
            QMetaObject::invokeMethod(
                &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        });
    });
    QCoreApplication::exec();
    asker.join();
    EXPECT_EQ(during, "on the GUI thread");

    // The loop has ended (the application quit); nothing will ever take the call.
    bool ran = false;
    auto after = std::async(std::launch::async, [&] {
        return run_on_gui_thread([&] {
            ran = true;
            return 1;
        });
    });
    if (after.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "run_on_gui_thread blocked after the GUI loop stopped\n");
        std::_Exit(1);
    }
    EXPECT_FALSE(after.get());
    EXPECT_FALSE(ran);
    // Nor does it run later, when the application's queue is handled once more.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vesko

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return RUN_ALL_TESTS();
}
