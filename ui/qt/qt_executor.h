// The UI executor on Qt's event loop: posts from any thread become queued calls on the GUI
// thread; timers are single-shot QTimers. After close() nothing more is queued, so threads
// that outlive the application post into nothing.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include <QObject>
#include <QPointer>

#include "ui/state/app_state.h"

namespace vesko::ui {

class QtExecutor final : public UiExecutor {
public:
    explicit QtExecutor(QObject* target) : target_(target) {}
    void post(std::function<void()> task) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    void close();

private:
    std::mutex mutex_;  // guards target_ against close() while another thread posts
    QPointer<QObject> target_;
};

}  // namespace vesko::ui
