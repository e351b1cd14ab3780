#include "host/clipboard.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/base/thread.h"
#include "core/log/logs.h"

namespace vesko {

namespace {

// The thread wakes for every change and every viewer text; this only bounds a sleep that
// nothing interrupts.
constexpr std::chrono::milliseconds kIdleWait{5000};

void send_local_text(Clipboard& clipboard, const ClipboardSend& send) {
    const auto text = read_clipboard_text(clipboard);
    if (!text) {
        log_line(fmt::format("clipboard: read failed: {:#}", text.error()));
        return;
    }
    if (!*text || (*text)->empty() || (*text)->size() > kHostClipboardSendLimit) return;
    send(**text);
}

void write_peer_text(Clipboard& clipboard, std::string_view text, uint32_t& last_sequence) {
    auto sequence = write_clipboard_text(clipboard, text);
    if (!sequence) {
        log_line(fmt::format("clipboard: write failed: {:#}", sequence.error()));
        return;
    }
    last_sequence = *sequence;
}

}  // namespace

void ClipboardShared::queue_peer_text(std::string text) {
    {
        std::lock_guard lock(pending_mutex_);
        pending_text_ = std::move(text);
    }
    if (const auto clipboard = window()) clipboard->wake();
}

void ClipboardShared::close_clipboard_window() {
    closed_.store(true);
    std::shared_ptr<Clipboard> clipboard;
    {
        std::lock_guard lock(window_mutex_);
        clipboard = std::exchange(window_, nullptr);
    }
    if (clipboard) clipboard->wake();
}

std::optional<std::string> ClipboardShared::take_pending_text() {
    std::lock_guard lock(pending_mutex_);
    return std::exchange(pending_text_, std::nullopt);
}

std::shared_ptr<Clipboard> ClipboardShared::window() const {
    std::lock_guard lock(window_mutex_);
    return window_;
}

bool ClipboardShared::publish_window(std::shared_ptr<Clipboard> clipboard) {
    if (closed_.load()) return false;
    {
        std::lock_guard lock(window_mutex_);
        window_ = std::move(clipboard);
    }
    if (!closed_.load()) return true;
    withdraw_window();
    return false;
}

void ClipboardShared::withdraw_window() {
    std::lock_guard lock(window_mutex_);
    window_.reset();
}

void clipboard_thread_main(std::shared_ptr<ClipboardShared> shared, ClipboardSend send, ClipboardOpen open) {
    auto opened = open();
    if (!opened) {
        log_line_str("clipboard: no message window");
        return;
    }
    const std::shared_ptr<Clipboard> clipboard = std::move(*opened);
    // Taken before listening, so the text already on the clipboard is not sent. Each later
    // count is looked at once; the count a write of ours left behind stands for that write
    // and is not sent back.
    uint32_t last_sequence = clipboard->change_count();
    if (!shared->publish_window(clipboard)) return;

    while (!shared->closed()) {
        if (clipboard->change_count() != last_sequence) {
            last_sequence = clipboard->change_count();
            send_local_text(*clipboard, send);
        }
        if (auto text = shared->take_pending_text()) write_peer_text(*clipboard, *text, last_sequence);
        if (shared->closed()) break;
        clipboard->wait_for_change(last_sequence, kIdleWait);
    }
    shared->withdraw_window();
}

std::shared_ptr<ClipboardShared> start_clipboard_sync(ClipboardSend send, ClipboardOpen open) {
    auto shared = std::make_shared<ClipboardShared>();
    auto thread = spawn_thread("host-clipboard", ThreadPriority::Normal,
                               [shared, send = std::move(send), open = std::move(open)]() mutable {
                                   clipboard_thread_main(shared, std::move(send), std::move(open));
                               });
    if (thread) thread->detach();
    return shared;
}

std::shared_ptr<ClipboardShared> start_clipboard_sync(ClipboardSend send, const std::string& x_display) {
    return start_clipboard_sync(std::move(send), [x_display] { return open_desktop_clipboard(x_display); });
}

}  // namespace vesko
