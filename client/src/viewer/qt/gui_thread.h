// Running work on the GUI thread, which owns every window, from the "session"
// thread, and waiting for it. The GUI thread's event loop must be running.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace vesko {

inline bool on_gui_thread_now() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

template <class F>
auto run_on_gui_thread(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_gui_thread_now()) return fn();
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { fn(); }, Qt::BlockingQueuedConnection);
    } else {
        std::optional<R> out;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { out.emplace(fn()); }, Qt::BlockingQueuedConnection);
        return std::move(*out);
    }
}

}  // namespace vesko
