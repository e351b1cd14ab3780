// Clipboard sync: the host's "host-clipboard" thread sends each text copied on this desktop
// to the viewer and puts the viewer's texts on this desktop's clipboard, without sending the
// viewer its own text back. The text routines it reads and writes with (platform/clipboard_text.h)
// are the viewer's session window's too.
//
// How a host session uses it:
//   at the start, when the viewer asked for clipboard sync:
//       auto clipboard = start_clipboard_sync(
//           [control](std::string_view text) { /* ClipboardText{text} as message type 10
//                                                  with send_control_message; errors ignored */ });
//   for each ClipboardText the control loop accepts:   clipboard->queue_peer_text(text);
//   in the teardown:                                    clipboard->close_clipboard_window();
// The thread ends after close_clipboard_window, also when that comes before the thread has
// opened the clipboard.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "platform/clipboard.h"
#include "platform/clipboard_text.h"

namespace vesko {

// Local texts longer than this (UTF-8 bytes) are not sent to the viewer.
inline constexpr size_t kHostClipboardSendLimit = 921'600;
// Hands a local text to the viewer: a ClipboardText on the session's control connection.
using ClipboardSend = std::function<void(std::string_view text)>;
// Opens the desktop's clipboard; runs on the "host-clipboard" thread.
using ClipboardOpen = std::function<Result<std::shared_ptr<Clipboard>>()>;

// One per session, shared by the session and its "host-clipboard" thread.
class ClipboardShared {
public:
    // Session side. Keeps text (UTF-8, possibly empty) as the one pending text, replacing an
    // older one not yet written, and wakes the thread to write it.
    void queue_peer_text(std::string text);
    // Session side, from its teardown: makes the thread end. Later calls do nothing.
    void close_clipboard_window();

private:
    friend void clipboard_thread_main(std::shared_ptr<ClipboardShared> shared, ClipboardSend send, ClipboardOpen open);

    std::optional<std::string> take_pending_text();
    // Makes the thread's clipboard reachable for wakes; false when the session has closed
    // already, and then the thread ends.
    bool publish_window(std::shared_ptr<Clipboard> clipboard);
    void withdraw_window();
    bool closed() const { return closed_.load(); }

    std::mutex pending_mutex_;  // guards pending_text_ only; never held while the clipboard is used
    std::optional<std::string> pending_text_;
    std::shared_ptr<Clipboard> window() const;

    // The thread's clipboard while its loop runs; empty before and after. closed_ is set
    // before the close looks here and read again after the thread publishes, so whichever
    // comes second sees the other. A mutex, not std::atomic<std::shared_ptr>: GCC 12's
    // load lets its internal lock go with relaxed order, so a load's read of the pointer
    // is not ordered before a later store's write.
    mutable std::mutex window_mutex_;  // guards window_ only; never held while the clipboard is used
    std::shared_ptr<Clipboard> window_;
    std::atomic<bool> closed_{false};
};

// The body of "host-clipboard".
void clipboard_thread_main(std::shared_ptr<ClipboardShared> shared, ClipboardSend send, ClipboardOpen open);

// Starts "host-clipboard" (detached) on the clipboard that open gives. When the thread
// cannot be started, the state is returned all the same and nothing is ever synchronised.
std::shared_ptr<ClipboardShared> start_clipboard_sync(ClipboardSend send, ClipboardOpen open);
// The same on the desktop clipboard of X display x_display (empty: the DISPLAY variable).
std::shared_ptr<ClipboardShared> start_clipboard_sync(ClipboardSend send, const std::string& x_display = {});

}  // namespace vesko
