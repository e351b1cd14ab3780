#include "ui/qt/qt_executor.h"

#include <QMetaObject>
#include <QTimer>

namespace vesko::ui {

void QtExecutor::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (!target_) return;
    QMetaObject::invokeMethod(target_.data(), std::move(task), Qt::QueuedConnection);
}

void QtExecutor::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (!target_) return;
    QTimer::singleShot(delay, target_.data(), std::move(task));
}

void QtExecutor::close() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
}

}  // namespace vesko::ui
