// Running work on the GUI thread, which owns every window, from the "session"
// thread, and waiting for it.
//
// The call gives nothing back when the work cannot run there: there is no application,
// Qt refused to queue the call, or the GUI loop has stopped (the application is
// quitting or gone) before the work began. Work that has begun is always waited for;
// work that has not begun by then never runs, so it may refer to the caller's locals.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace vesko {

inline bool on_gui_thread_now() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

namespace gui_thread_detail {

// One queued call's progress, shared by the waiting thread and the queued functor.
struct Call {
    enum class Stage { Queued, Running, Finished, Abandoned };
    Stage stage = Stage::Queued;
};

// Every call's stage and the loop's end go under this one lock, so that one wait sees both.
struct Calls {
    std::mutex mutex;  // guards every Call's stage and loop_stopped
    std::condition_variable changed;
    bool loop_stopped = false;
    QCoreApplication* watched = nullptr;  // the application whose end is watched
};

inline Calls& calls() {
    static Calls c;
    return c;
}

// Watches app's loop: its aboutToQuit marks every waiting call as one that will not run.
// A new application (tests make several) starts with a running loop.
inline void watch_loop(QCoreApplication* app) {
    Calls& c = calls();
    {
        std::lock_guard lock(c.mutex);
        if (c.watched == app) return;
        c.watched = app;
        c.loop_stopped = false;
    }
    QObject::connect(
        app, &QCoreApplication::aboutToQuit, app,
        [app] {
            Calls& shared = calls();
            {
                std::lock_guard lock(shared.mutex);
                if (shared.watched == app) shared.loop_stopped = true;
            }
            shared.changed.notify_all();
        },
        Qt::DirectConnection);
}

// Set when the functor goes without having run (the application dropped its queue).
struct AbandonOnDrop {
    std::shared_ptr<Call> call;
    explicit AbandonOnDrop(std::shared_ptr<Call> c) : call(std::move(c)) {}
    AbandonOnDrop(AbandonOnDrop&& other) noexcept : call(std::move(other.call)) {}
    AbandonOnDrop(const AbandonOnDrop&) = delete;
    AbandonOnDrop& operator=(const AbandonOnDrop&) = delete;
    AbandonOnDrop& operator=(AbandonOnDrop&&) = delete;
    ~AbandonOnDrop() {
        if (!call) return;  // moved from
        Calls& c = calls();
        {
            std::lock_guard lock(c.mutex);
            if (call->stage == Call::Stage::Queued) call->stage = Call::Stage::Abandoned;
        }
        c.changed.notify_all();
    }
};

// Runs body on the GUI thread unless the call was given up first; true when it ran.
template <class Body>
bool run_queued(Body&& body) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    watch_loop(app);
    Calls& c = calls();
    auto call = std::make_shared<Call>();
    const bool queued = QMetaObject::invokeMethod(
        app,
        [call, drop = AbandonOnDrop(call), &body] {
            Calls& shared = calls();
            {
                std::lock_guard lock(shared.mutex);
                if (call->stage != Call::Stage::Queued) return;
                call->stage = Call::Stage::Running;
            }
            body();
            {
                std::lock_guard lock(shared.mutex);
                call->stage = Call::Stage::Finished;
            }
            shared.changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(c.mutex);
    if (!queued) {
        call->stage = Call::Stage::Abandoned;
        return false;
    }
    c.changed.wait(lock, [&] {
        return call->stage == Call::Stage::Finished || call->stage == Call::Stage::Abandoned ||
               (call->stage == Call::Stage::Queued && c.loop_stopped);
    });
    if (call->stage == Call::Stage::Queued) call->stage = Call::Stage::Abandoned;
    return call->stage == Call::Stage::Finished;
}

}  // namespace gui_thread_detail

// What run_on_gui_thread gives for fn: its result, or std::monostate for a void fn.
template <class F>
using GuiResult =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;

template <class F>
std::optional<GuiResult<F>> run_on_gui_thread(F&& fn) {
    using R = std::invoke_result_t<F&>;
    std::optional<GuiResult<F>> out;
    auto body = [&] {
        if constexpr (std::is_void_v<R>) {
            fn();
            out.emplace();
        } else {
            out.emplace(fn());
        }
    };
    if (on_gui_thread_now()) {
        body();
        return out;
    }
    if (!gui_thread_detail::run_queued(body)) return std::nullopt;
    return out;
}

}  // namespace vesko
