#include "viewer/qt/session_window.h"

#include <condition_variable>
#include <mutex>

#include <QApplication>

#include "core/log/logs.h"
#include "core/viewer/media_receive.h"
#include "platform/crash.h"
#include "viewer/audio/audio_render.h"
#include "viewer/qt/gui_thread.h"
#include "viewer/qt/session_widget.h"
#include "viewer/session/watchdog.h"

namespace vesko {

namespace {

// Set by the view's close on the GUI thread; waited for by the session thread.
class CloseSignal {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_; });
    }

private:
    std::mutex mutex_;  // guards closed_
    std::condition_variable changed_;
    bool closed_ = false;
};

// What "render" says of its presenter, waited for by the session thread; the first word counts.
class PresenterGate {
public:
    void report(Status status) {
        {
            std::lock_guard lock(mutex_);
            if (outcome_) return;
            outcome_ = std::move(status);
        }
        changed_.notify_all();
    }
    Status wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return outcome_.has_value(); });
        return *outcome_;
    }

private:
    std::mutex mutex_;  // guards outcome_
    std::condition_variable changed_;
    std::optional<Status> outcome_;
};

// The session's worker threads, joined in the order watchdog, render, audio.
struct Workers {
    Thread watchdog;
    Thread render;
    Thread audio;

    void join_all() {
        if (watchdog.joinable()) watchdog.join();
        if (render.joinable()) render.join();
        if (audio.joinable()) audio.join();
    }
};

}  // namespace

SessionWindowServices default_session_window_services() {
    SessionWindowServices services;
    services.audio = [](std::shared_ptr<ViewerShared> shared) { audio_render_loop(*shared); };
    services.watchdog = [](std::shared_ptr<ViewerShared> shared) {
        // A stuck render thread ends the session the way its own fatal error would.
        watchdog_loop(
            system_time(), shared->stop, WatchdogStamps{&udp_rx_heartbeat, &render_stamp(), &ui_stamp()},
            [&shared] { shared->mailbox.post(ViewMessage::Liveness); }, [](std::string_view line) { trace(line); },
            [&shared](std::string message) {
                shared->set_end_message(std::move(message));
                shared->mailbox.post(ViewMessage::RenderFailed);
            });
    };
    services.spawn = [](std::string_view name, ThreadPriority priority, std::function<void()> body) {
        return spawn_thread(name, priority, std::move(body));
    };
    return services;
}

Result<WindowOutcome> run_session_window(SessionParams params, ViewerSession session, SessionHandles handles,
                                         const SessionWindowServices& services) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return fail("the session window needs a QApplication");
    }
    if (on_gui_thread_now()) return fail("the session window cannot run on the GUI thread");

    crash_state().session_tid.store(current_tid());
    render_stamp().store(0);
    ui_stamp().store(0);
    auto shared = std::make_shared<ViewerShared>(params.settings.vsync);
    auto [render_tx, render_rx] = make_channel<RenderStream>();
    trace("window_create_start");

    CloseSignal closed;
    SessionWidget* view = nullptr;
    auto built = run_on_gui_thread([&]() -> Result<VideoSurface> {
        view = new SessionWidget(shared, [&closed] { closed.notify(); });
        return view->create(std::move(params), std::move(session), handles, std::move(render_tx));
    });
    if (!built) return fail("the session window: the GUI loop has stopped");
    Result<VideoSurface> surface = std::move(*built);

    // The teardown every way out takes: the view closes (stopping the workers), the
    // window half runs on the GUI thread, the workers are joined here, then the
    // widgets and the video window go.
    Workers workers;
    auto teardown = [&](bool close_view) {
        // A GUI loop that has stopped gives no window half; the workers are stopped all the same.
        std::optional<WindowOutcome> outcome = run_on_gui_thread([&] {
                                                   if (close_view) view->destroy_now();
                                                   return view->close_session_window();
                                               }).value_or(std::nullopt);
        shared->stop.store(1);
        workers.join_all();
        run_on_gui_thread([&] { delete view; });
        return outcome;
    };

    if (!surface) {
        teardown(true);
        return fail(std::move(surface.error()));
    }

    auto presenter = std::make_shared<PresenterGate>();
    auto render_input = std::make_shared<RenderThreadInput>(
        RenderThreadInput{std::move(render_rx), std::move(*surface), shared,
                          [presenter](Status outcome) { presenter->report(std::move(outcome)); }});
    auto render = services.spawn("render", ThreadPriority::Highest, [body = services.render, render_input, presenter] {
        body(std::move(*render_input));
        // A body that ends without a word on its presenter leaves nobody waiting.
        presenter->report(fail("the render thread ended without a presenter"));
    });
    if (!render) {
        render_input.reset();
        teardown(true);
        return fail(std::move(render.error()).context("start the render thread"));
    }
    workers.render = std::move(*render);
    // The presenter is part of the window: without one the session fails to start, as
    // a window that cannot be built does, before it counts as connected or shows.
    if (Status ready = presenter->wait(); !ready) {
        teardown(true);
        return fail(std::move(ready.error()).context("build the video presenter"));
    }
    if (!run_on_gui_thread([&] { view->show_session(); })) {
        teardown(true);
        return fail("the session window: the GUI loop has stopped");
    }
    auto audio =
        services.spawn("audio", ThreadPriority::TimeCritical, [body = services.audio, shared] { body(shared); });
    if (!audio) {
        // The started render thread is stopped and joined too: it draws into the video
        // window, which the teardown deletes.
        teardown(true);
        return fail(std::move(audio.error()).context("start the audio thread"));
    }
    workers.audio = std::move(*audio);
    if (auto watchdog =
            services.spawn("watchdog", ThreadPriority::Normal, [body = services.watchdog, shared] { body(shared); })) {
        workers.watchdog = std::move(*watchdog);
    }

    closed.wait();
    std::optional<WindowOutcome> outcome = teardown(false);
    if (!outcome) return fail("the session window ended without its state");
    return std::move(*outcome);
}

}  // namespace vesko
