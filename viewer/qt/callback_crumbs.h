// The crash log's breadcrumbs for the session window's Qt callbacks: which native window a
// callback ran for and what it was handling.
#pragma once

#include <cstdint>

#include <QEvent>
#include <QWidget>

#include "platform/crash.h"

namespace vesko {

// The widget's native window id as a breadcrumb records it (0 while it has none).
inline uintptr_t native_id(const QWidget& widget) { return static_cast<uintptr_t>(widget.internalWinId()); }

// Holds the breadcrumb while callback `id` of `window` handles one Qt event.
inline CallbackScope event_crumb(uint32_t id, uintptr_t window, const QEvent& event) {
    return CallbackScope(id, window, static_cast<uint32_t>(event.type()), 0, 0);
}

// Holds the breadcrumb while callback `id` of `window` handles a timeout of the timer it numbers `timer`.
inline CallbackScope timer_crumb(uint32_t id, uintptr_t window, uintptr_t timer) {
    return CallbackScope(id, window, kCrumbTimer, timer, 0);
}

}  // namespace vesko
